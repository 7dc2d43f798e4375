// Reading the arguments of one interface command, on either road that carries them.
//
// The desktop window's command bridge and the phone's relay dispatch both hand a command one JSON
// object of arguments, parsed already: a key repeated in the request's text kept its last value, and
// members are visited in ascending byte order of their keys. A command reads its arguments in a fixed
// order and stops at the first failure; its body never runs on a refused argument. A required
// argument whose key is absent is missing; a present value, null included, goes to the decoder; an
// optional argument that is absent or null gives none.
//
// The two roads word the same failure differently, and both texts reach the operator unchanged:
//   desktop: "invalid args `key` for command `name`: " + the decoder's text, or for a missing key
//            "invalid args `key` for command `name`: command name missing required key key";
//   phone:   code "invalid_args", message "`name`: argument `key`: " + the decoder's text, or
//            "`name`: missing required argument `key`".
//
// Pure: nothing is kept between calls; the argument object is borrowed for the reader's life.
#pragma once

#include <platform/codec/value_decode.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovuzuz_uza::args {

using platform::codec::JsonValue;

enum class Road : std::uint8_t {
    Desktop, // the window's command bridge
    Phone,   // the relay dispatch of a paired device
};

enum class ArgumentFailure : std::uint8_t { Missing, Invalid };

struct ArgumentError {
    Road road = Road::Desktop;
    ArgumentFailure failure = ArgumentFailure::Missing;
    std::string command {};
    std::string key {};
    std::string decoder_message {}; // empty for a missing argument

    // The code of the phone road's failure outcome.
    static constexpr std::string_view kPhoneCode = "invalid_args";

    // The road's text, as the operator sees it.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

class CommandArguments {
public:
    // `arguments` is the request's argument object; any other value holds no argument at all.
    CommandArguments(Road road, std::string_view command, const JsonValue& arguments)
        : m_road(road)
        , m_command(command)
        , m_arguments(arguments)
    {
    }

    [[nodiscard]] Road road() const { return m_road; }
    [[nodiscard]] std::string_view command() const { return m_command; }
    // The argument's value, or null when the key is absent.
    [[nodiscard]] const JsonValue* find(std::string_view key) const;

    // An argument that must be present; null is decoded (and refused by most decoders).
    template <typename Codec>
    [[nodiscard]] std::expected<typename Codec::Value, ArgumentError> required(std::string_view key, const Codec& codec) const
    {
        const JsonValue* value = find(key);
        if (value == nullptr)
            return std::unexpected(missing(key));
        auto decoded = platform::codec::decode_value(*value, codec);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error().detail));
        return std::move(*decoded);
    }

    // An argument that may be absent or null; both give none.
    template <typename Codec>
    [[nodiscard]] std::expected<std::optional<typename Codec::Value>, ArgumentError> optional(std::string_view key, const Codec& codec) const
    {
        const JsonValue* value = find(key);
        if (value == nullptr || value->is_null())
            return std::optional<typename Codec::Value>();
        auto decoded = platform::codec::decode_value(*value, codec);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error().detail));
        return std::optional<typename Codec::Value>(std::move(*decoded));
    }

    [[nodiscard]] ArgumentError missing(std::string_view key) const;
    [[nodiscard]] ArgumentError invalid(std::string_view key, std::string decoder_message) const;

private:
    Road m_road;
    std::string m_command;
    const JsonValue& m_arguments;
};

} // namespace dovuzuz_uza::args
