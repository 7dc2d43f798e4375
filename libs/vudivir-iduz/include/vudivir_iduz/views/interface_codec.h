// The pieces the host's interface records need on top of the platform's record codec
// (platform/codec/field_table.h): unions tagged by a key inside their own object (`kind`), integers
// the interface can hold exactly, floating-point figures that are written as null when they are not
// finite, and the check that runs before a record goes out.
//
// Interface records are read by the web interface as JavaScript numbers, so every integer it gets
// stays below 2^53 (`kInterfaceIntegerLimit`). Reading refuses a larger one with the codec's
// invalid-value text; writing cannot fail, so `encode_interface` walks the same field table first
// and names the first field that is out of range.
//
// A kind-tagged union is one JSON object: the tag key ("kind") names the variant, beside the
// variant's own fields; the tag may stand anywhere among the keys. The reader finds the tag, holds
// the other members, and then reads them as the chosen variant's record, so the variant's presence
// rules, unknown-key skipping and error texts are those of the record codec. The array form is the
// tag followed by the variant's fields in order. A body failure is reported at the end of the
// object (the held members have no place of their own in the text).
//
// Everything here keeps no state and runs on the caller's thread.
#pragma once

#include "platform/codec/field_table.h"
#include "vudivir_iduz/live_event.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace vudivir_iduz::views {

namespace codec = platform::codec;

// The largest integer the interface reads exactly: 2^53 - 1.
inline constexpr std::uint64_t kInterfaceIntegerLimit = (std::uint64_t {1} << 53) - 1;

// The expectation of the out-of-range texts: "invalid value: integer `9007199254740992`, expected
// an integer below 2^53".
inline constexpr std::string_view kInterfaceIntegerExpecting = "an integer below 2^53";

// An unsigned integer below 2^53.
struct InterfaceU64Codec {
    using Value = std::uint64_t;
    [[nodiscard]] codec::Status read(codec::JsonReader& reader, std::uint64_t& out) const;
    void write(codec::JsonWriter& writer, std::uint64_t value) const { writer.unsigned_integer(value); }
    [[nodiscard]] static bool exact(std::uint64_t value) { return value <= kInterfaceIntegerLimit; }
};

// A signed integer of magnitude below 2^53.
struct InterfaceI64Codec {
    using Value = std::int64_t;
    [[nodiscard]] codec::Status read(codec::JsonReader& reader, std::int64_t& out) const;
    void write(codec::JsonWriter& writer, std::int64_t value) const { writer.signed_integer(value); }
    [[nodiscard]] static bool exact(std::int64_t value)
    {
        return value <= static_cast<std::int64_t>(kInterfaceIntegerLimit) && value >= -static_cast<std::int64_t>(kInterfaceIntegerLimit);
    }
};

// A floating-point figure: any JSON number reads; a value that is not finite is written as null,
// and null reads back as not-a-number.
struct FiniteDoubleCodec {
    using Value = double;
    [[nodiscard]] codec::Status read(codec::JsonReader& reader, double& out) const;
    void write(codec::JsonWriter& writer, double value) const { writer.floating(value); }
};

// A record encoded by its owner (an escalation entry), placed as it is; read as any JSON value and
// kept as its canonical text. `encode_interface` refuses a text that is not one JSON value.
struct EncodedJsonCodec {
    using Value = live_event::EncodedJson;
    [[nodiscard]] codec::Status read(codec::JsonReader& reader, live_event::EncodedJson& out) const;
    void write(codec::JsonWriter& writer, const live_event::EncodedJson& value) const { writer.raw(value.text); }
    [[nodiscard]] static bool well_formed(const live_event::EncodedJson& value);
};

inline constexpr InterfaceU64Codec kInterfaceU64 {};
inline constexpr InterfaceI64Codec kInterfaceI64 {};
inline constexpr FiniteDoubleCodec kFiniteDouble {};
inline constexpr EncodedJsonCodec kEncodedJson {};

// ---------------------------------------------------------------------------------------------
// Kind-tagged unions: `Union` holds `std::variant<A0, A1, …> value`; each alternative is listed, in
// the same order, by `kind_alt(name, record<Ai>("struct variant Union::Ai", fields…))`.

template <typename Def>
struct KindAlt {
    using AltType = typename Def::RecordType;
    std::string_view name;
    Def body;
};

template <typename Def>
constexpr KindAlt<Def> kind_alt(std::string_view name, Def body)
{
    return {name, body};
}

namespace detail {

// The members held from a kind-tagged object (all but the tag, in arrival order, a repeated key
// kept repeated) as one object text, read afterwards as the chosen variant's record.
[[nodiscard]] std::string held_members_text(const std::vector<std::pair<std::string, codec::JsonValue>>& held);
// The held members' failure, placed where the outer reader stands.
[[nodiscard]] codec::CodecError relocate(const codec::JsonReader& outer, codec::CodecError inner);

template <typename Def, std::size_t... I>
codec::Status read_array_body(codec::JsonReader& reader, const Def& def, typename Def::RecordType& out, std::index_sequence<I...>)
{
    [[maybe_unused]] bool first = false; // the tag took the first element
    [[maybe_unused]] bool ended = false;
    codec::Status status;
    (void)((status = codec::detail::read_array_field(reader, std::get<I>(def.fields), I, def.expecting, Def::kFieldCount, first, ended, out))
                   .has_value()
            && ...);
    return status;
}

} // namespace detail

template <typename Union, typename... Alts>
struct KindTaggedCodec {
    using Value = Union;
    static constexpr std::size_t kCount = sizeof...(Alts);

    std::string_view tag_key;
    std::string_view expecting; // "internally tagged enum PauseTarget"
    std::tuple<Alts...> alternatives;
    std::array<std::string_view, kCount> names;

    [[nodiscard]] codec::Status read(codec::JsonReader& reader, Union& out) const
    {
        auto next = reader.peek_token();
        if (next == '{')
            return read_object(reader, out);
        if (next == '[')
            return read_array(reader, out);
        return std::unexpected(reader.unexpected_value(expecting));
    }

    void write(codec::JsonWriter& writer, const Union& value) const
    {
        write_alternative(writer, value, std::make_index_sequence<kCount> {});
    }

    // The key of the first integer field of the chosen variant that the interface could not read.
    template <typename Check>
    [[nodiscard]] std::optional<std::string_view> first_inexact(const Union& value, const Check& check) const
    {
        std::optional<std::string_view> found;
        visit_index(value.value.index(), [&]<std::size_t I>() {
            const auto& alternative = std::get<I>(alternatives);
            found = check.record(alternative.body, std::get<I>(value.value));
        });
        return found;
    }

private:
    template <typename F, std::size_t... I>
    static void visit_index_impl(std::size_t index, F&& body, std::index_sequence<I...>)
    {
        (void)((I == index ? (body.template operator()<I>(), true) : false) || ...);
    }
    template <typename F>
    static void visit_index(std::size_t index, F&& body)
    {
        visit_index_impl(index, std::forward<F>(body), std::make_index_sequence<kCount> {});
    }

    [[nodiscard]] std::expected<std::size_t, codec::CodecError> read_tag(codec::JsonReader& reader) const
    {
        std::string_view name = KV_TRY(reader.parse_identifier());
        for (std::size_t i = 0; i < kCount; ++i) {
            if (names[i] == name)
                return i;
        }
        return std::unexpected(reader.error(codec::CodecErrorKind::UnknownName, codec::unknown_variant_message(name, names), std::string(name)));
    }

    [[nodiscard]] codec::CodecError missing_tag(const codec::JsonReader& reader) const
    {
        return reader.error(codec::CodecErrorKind::MissingField, "missing field `" + std::string(tag_key) + "`", std::string(tag_key));
    }

    codec::Status read_object(codec::JsonReader& reader, Union& out) const
    {
        KV_TRY(reader.enter_nested());
        reader.advance();
        std::optional<std::size_t> tag;
        std::vector<std::pair<std::string, codec::JsonValue>> held;
        bool first = true;
        while (true) {
            bool has_key = KV_TRY(reader.has_next_key(first));
            if (!has_key)
                break;
            std::string key(KV_TRY(reader.parse_key()));
            if (key == tag_key) {
                if (tag)
                    return std::unexpected(reader.error(codec::CodecErrorKind::DuplicateField, "duplicate field `" + key + "`", key));
                KV_TRY(reader.parse_object_colon());
                tag = KV_TRY(read_tag(reader));
                continue;
            }
            KV_TRY(reader.parse_object_colon());
            codec::JsonValue value;
            KV_TRY(codec::kJsonValue.read(reader, value));
            held.emplace_back(std::move(key), std::move(value));
        }
        if (!tag)
            return std::unexpected(missing_tag(reader));
        reader.leave_nested();
        KV_TRY(reader.end_object());

        const std::string body_text = detail::held_members_text(held);
        codec::Status status;
        visit_index(*tag, [&]<std::size_t I>() {
            const auto& alternative = std::get<I>(alternatives);
            using Def = std::remove_cvref_t<decltype(alternative.body)>;
            typename Def::RecordType item {};
            // A variant without fields takes whatever else the object holds as unknown keys.
            if constexpr (Def::kFieldCount > 0) {
                codec::JsonReader body_reader(body_text);
                status = codec::read_record(body_reader, alternative.body, item);
            }
            if (status)
                out.value.template emplace<I>(std::move(item));
        });
        if (!status)
            return std::unexpected(detail::relocate(reader, std::move(status).error()));
        return {};
    }

    codec::Status read_array(codec::JsonReader& reader, Union& out) const
    {
        KV_TRY(reader.enter_nested());
        reader.advance();
        bool first = true;
        bool has_tag = KV_TRY(reader.has_next_element(first));
        if (!has_tag)
            return std::unexpected(missing_tag(reader));
        std::size_t tag = KV_TRY(read_tag(reader));
        codec::Status status;
        visit_index(tag, [&]<std::size_t I>() {
            const auto& alternative = std::get<I>(alternatives);
            using Def = std::remove_cvref_t<decltype(alternative.body)>;
            typename Def::RecordType item {};
            status = detail::read_array_body(reader, alternative.body, item, std::make_index_sequence<Def::kFieldCount> {});
            if (status)
                out.value.template emplace<I>(std::move(item));
        });
        KV_TRY(std::move(status));
        reader.leave_nested();
        return reader.end_array();
    }

    template <std::size_t I>
    void write_one(codec::JsonWriter& writer, const Union& value) const
    {
        const auto& alternative = std::get<I>(alternatives);
        const auto& item = std::get<I>(value.value);
        if (writer.array_form()) {
            writer.raw('[');
            writer.string(alternative.name);
            std::apply(
                [&](const auto&... field) {
                    ((writer.raw(','), field.codec.write(writer, item.*field.member)), ...);
                },
                alternative.body.fields);
            writer.raw(']');
            return;
        }
        writer.raw('{');
        writer.key(tag_key);
        writer.string(alternative.name);
        std::apply(
            [&](const auto&... field) {
                [[maybe_unused]] auto write_field = [&](const auto& one) {
                    const auto& member = item.*one.member;
                    if (one.omit_when && one.omit_when(member))
                        return;
                    writer.raw(',');
                    writer.key(one.key);
                    one.codec.write(writer, member);
                };
                (write_field(field), ...);
            },
            alternative.body.fields);
        writer.raw('}');
    }

    template <std::size_t... I>
    void write_alternative(codec::JsonWriter& writer, const Union& value, std::index_sequence<I...>) const
    {
        (void)((I == value.value.index() ? (write_one<I>(writer, value), true) : false) || ...);
    }
};

template <typename Union, typename... Alts>
constexpr KindTaggedCodec<Union, Alts...> kind_tagged(std::string_view tag_key, std::string_view expecting, Alts... alternatives)
{
    return {tag_key, expecting, std::tuple<Alts...> {alternatives...}, {alternatives.name...}};
}

// ---------------------------------------------------------------------------------------------
// The integer check before writing: walks a codec's table and answers the key of the first integer
// field (in write order) that is beyond what the interface reads exactly.

struct InexactIntegerCheck {
    // Set when the field found is an owner's encoded value that is not one JSON value.
    mutable bool malformed_nested = false;

    template <typename Codec, typename Value>
    [[nodiscard]] std::optional<std::string_view> value(const Codec& value_codec, const Value& item, std::string_view key) const
    {
        if constexpr (std::is_same_v<Codec, InterfaceU64Codec> || std::is_same_v<Codec, InterfaceI64Codec>) {
            if (!Codec::exact(item))
                return key;
            return std::nullopt;
        } else if constexpr (std::is_same_v<Codec, EncodedJsonCodec>) {
            if (Codec::well_formed(item))
                return std::nullopt;
            malformed_nested = true;
            return key;
        } else if constexpr (requires { value_codec.element; }) {
            for (const auto& element : item) {
                if (auto found = value(value_codec.element, element, key))
                    return found;
            }
            return std::nullopt;
        } else if constexpr (requires { value_codec.inner; }) {
            if (item)
                return value(value_codec.inner, *item, key);
            return std::nullopt;
        } else if constexpr (requires { value_codec.def; }) {
            return record(*value_codec.def, item);
        } else if constexpr (requires { value_codec.first_inexact(item, *this); }) {
            return value_codec.first_inexact(item, *this);
        } else {
            return std::nullopt;
        }
    }

    template <typename Def>
    [[nodiscard]] std::optional<std::string_view> record(const Def& def, const typename Def::RecordType& item) const
    {
        std::optional<std::string_view> found;
        std::apply(
            [&](const auto&... field) {
                [[maybe_unused]] auto check_field = [&](const auto& one) {
                    if (found)
                        return;
                    const auto& member = item.*one.member;
                    if (one.omit_when && one.omit_when(member))
                        return;
                    found = value(one.codec, member, one.key);
                };
                (check_field(field), ...);
            },
            def.fields);
        return found;
    }
};

// The record as compact JSON text, or the first field that cannot go out: an integer beyond 2^53 - 1
// ("integer exceeds cross-runtime safe range") or an owner's encoded value that is not JSON.
template <typename Codec>
[[nodiscard]] std::expected<std::string, live_event::LiveEncodeError> encode_interface(const typename Codec::Value& item, const Codec& value_codec)
{
    InexactIntegerCheck check;
    if (auto field = check.value(value_codec, item, std::string_view {})) {
        const auto kind = check.malformed_nested ? live_event::LiveEncodeErrorKind::MalformedNested : live_event::LiveEncodeErrorKind::IntegerTooLarge;
        return std::unexpected(live_event::LiveEncodeError {.kind = kind, .field = std::string(*field)});
    }
    return codec::encode_to_text(item, value_codec);
}

} // namespace vudivir_iduz::views
