#include "dovuzuz_uza/args/command_arguments.h"

namespace dovuzuz_uza::args {

std::string ArgumentError::message() const
{
    if (road == Road::Desktop) {
        std::string cause = failure == ArgumentFailure::Missing ? "command " + command + " missing required key " + key : decoder_message;
        return "invalid args `" + key + "` for command `" + command + "`: " + cause;
    }
    if (failure == ArgumentFailure::Missing)
        return "`" + command + "`: missing required argument `" + key + "`";
    return "`" + command + "`: argument `" + key + "`: " + decoder_message;
}

const JsonValue* CommandArguments::find(std::string_view key) const
{
    const auto* object = std::get_if<JsonValue::Object>(&m_arguments.value);
    if (object == nullptr)
        return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

ArgumentError CommandArguments::missing(std::string_view key) const
{
    return ArgumentError { .road = m_road, .failure = ArgumentFailure::Missing, .command = m_command, .key = std::string(key), .decoder_message = {} };
}

ArgumentError CommandArguments::invalid(std::string_view key, std::string decoder_message) const
{
    return ArgumentError {
        .road = m_road, .failure = ArgumentFailure::Invalid, .command = m_command, .key = std::string(key), .decoder_message = std::move(decoder_message)
    };
}

} // namespace dovuzuz_uza::args
