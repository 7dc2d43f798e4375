#include "vudivir_iduz/views/relay_reply.h"

#include "platform/codec/field_table.h"

namespace vudivir_iduz::views {

namespace {

namespace codec = platform::codec;

// The record's value from its own text encoder (which writes only well-formed text).
RelayValue value_of(const std::string& text)
{
    auto value = codec::decode_whole_text(text, codec::kJsonValue);
    if (!value)
        return std::unexpected(value.error().to_string());
    return std::move(*value);
}

} // namespace

RelayValue relay_value(const std::string& text)
{
    return codec::JsonValue(text);
}

RelayValue relay_value(bool flag)
{
    return codec::JsonValue(flag);
}

RelayValue relay_value(std::uint64_t number)
{
    return codec::JsonValue(number);
}

RelayValue relay_value(std::int64_t number)
{
    return codec::JsonValue(number);
}

RelayValue relay_value(const project_commands::ProjectIpcError& error)
{
    return value_of(project_commands::encode_ipc_error(error));
}

RelayValue relay_value(const project_commands::ConversationIpcError& error)
{
    return value_of(project_commands::encode_ipc_error(error));
}

RelayValue relay_value(const commands::SettingsSaveOutcome& outcome)
{
    return value_of(commands::encode_settings_save_outcome(outcome));
}

RelayValue relay_value(const redozuv_ivadidad::SettingsIpcError& error)
{
    return value_of(commands::encode_settings_ipc_error(error));
}

RelayOutcome encode_outcome_failure(std::string_view encoding_error)
{
    codec::JsonValue::Object failure;
    failure.emplace("code", "internal");
    failure.emplace("message", std::string(kEncodeOutcomeFailure) + std::string(encoding_error));
    return {.success = false, .value = codec::JsonValue(std::move(failure))};
}

} // namespace vudivir_iduz::views
