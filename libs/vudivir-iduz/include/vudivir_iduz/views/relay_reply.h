// What a command run for the phone companion answers through the relay: whether it succeeded and
// one JSON value (objects in byte order of their keys). One rule for every command:
// - a success of nothing is null; a text, a flag or an integer is that JSON value; a record (or a
//   list of records) is the record's value form (views/view_codec.h), the same keys and values as
//   the window's reply;
// - an error that is a text is that JSON string; an error record is its object (`code`, `message`
//   and the record's other members);
// - a success or error record that cannot be encoded turns into a failure carrying
//   {"code":"internal","message":"failed to encode command outcome: <the encoding error>"}, never a
//   half-built value.
// The relay dispatcher calls `relay_outcome` with the command body's result. Pure; any thread.
#pragma once

#include "vudivir_iduz/commands/settings_save.h"
#include "vudivir_iduz/project_commands/command_errors.h"
#include "vudivir_iduz/views/view_codec.h"

#include "platform/codec/json_value.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vudivir_iduz::views {

inline constexpr std::string_view kEncodeOutcomeFailure = "failed to encode command outcome: ";

struct RelayOutcome {
    bool success = false;
    platform::codec::JsonValue value {};
    friend bool operator==(const RelayOutcome&, const RelayOutcome&) = default;
};

// A value of the outcome, or the encoding error's text.
using RelayValue = std::expected<platform::codec::JsonValue, std::string>;

[[nodiscard]] RelayValue relay_value(const std::string& text);
[[nodiscard]] RelayValue relay_value(bool flag);
[[nodiscard]] RelayValue relay_value(std::uint64_t number);
[[nodiscard]] RelayValue relay_value(std::int64_t number);
[[nodiscard]] RelayValue relay_value(const project_commands::ProjectIpcError& error);
[[nodiscard]] RelayValue relay_value(const project_commands::ConversationIpcError& error);
[[nodiscard]] RelayValue relay_value(const commands::SettingsSaveOutcome& outcome);
[[nodiscard]] RelayValue relay_value(const redozuv_ivadidad::SettingsIpcError& error);

// A record with a table in views/view_codec.h.
template <typename Record>
[[nodiscard]] RelayValue relay_value(const Record& record)
{
    auto value = encode_view_value(record);
    if (!value)
        return std::unexpected(value.error().to_string());
    return std::move(*value);
}

template <typename Element>
[[nodiscard]] RelayValue relay_value(const std::vector<Element>& elements)
{
    platform::codec::JsonValue::Array array;
    array.reserve(elements.size());
    for (const auto& element : elements) {
        auto value = relay_value(element);
        if (!value)
            return std::unexpected(std::move(value).error());
        array.push_back(std::move(*value));
    }
    return platform::codec::JsonValue(std::move(array));
}

// The failure that stands in for an outcome that could not be encoded.
[[nodiscard]] RelayOutcome encode_outcome_failure(std::string_view encoding_error);

template <typename T, typename E>
[[nodiscard]] RelayOutcome relay_outcome(const std::expected<T, E>& result)
{
    if (result.has_value()) {
        if constexpr (std::is_void_v<T>) {
            return {.success = true, .value = nullptr};
        } else {
            auto value = relay_value(*result);
            if (!value)
                return encode_outcome_failure(value.error());
            return {.success = true, .value = std::move(*value)};
        }
    }
    auto value = relay_value(result.error());
    if (!value)
        return encode_outcome_failure(value.error());
    return {.success = false, .value = std::move(*value)};
}

} // namespace vudivir_iduz::views
