#include "vudivir_iduz/session_commands/session_channel.h"

#include "vudivir_iduz/live_stream.h"

#include "platform/codec/field_table.h"
#include "zerudur_runtime/registry/registry.h"

#include <fmt/format.h>

#include <array>

namespace vudivir_iduz::session_commands {

namespace codec = platform::codec;
using zerudur_runtime::registry::RegistryErrorKind;
using zerudur_runtime::registry::StandUpErrorKind;

namespace {

constexpr std::array<std::string_view, 5> kChannelIpcCodeNames {"no_such_session", "closed", "frozen", "refused", "wake_failed"};

constexpr auto kChannelIpcErrorTable = codec::record<ChannelIpcError>(
    "struct ChannelIpcError",
    codec::required("code", &ChannelIpcError::code, codec::unit_enum<ChannelIpcCode>(kChannelIpcCodeNames)),
    codec::required("message", &ChannelIpcError::message, codec::kString));

// The display text of what made a wake fail: the failed resume's own text, else the registry's.
std::string wake_cause(const RegistryError& error)
{
    if (error.source)
        return error.source->to_string();
    return error.to_string();
}

// The five texts of one command family, each with the session id as its first placeholder.
struct RefusalTexts {
    std::string_view no_such_session;
    std::string_view closed;
    std::string_view frozen;
    std::string_view wake_failed; // the second placeholder is the cause
};

constexpr RefusalTexts kSubmitTexts {
    .no_such_session = "no standing session '{}' to submit to",
    .closed = "session '{}' is shutting down; submit rejected",
    .frozen = "session '{}' is frozen awaiting your ruling on an escalation — rule on it in the needs-you list to continue",
    .wake_failed = "session '{}' could not be resumed: {}",
};

constexpr RefusalTexts kStopTexts {
    .no_such_session = "no standing session '{}' to stop",
    .closed = "session '{}' is shutting down; nothing to stop",
    .frozen = "session '{}' is frozen awaiting your ruling; nothing to stop",
    .wake_failed = "session '{}' could not be resumed to stop: {}",
};

ChannelIpcError map_refusal(const RefusalTexts& texts, std::string_view session_id, const RegistryError& error)
{
    switch (error.kind) {
    case RegistryErrorKind::NoSuchSession:
        return {ChannelIpcCode::NoSuchSession, fmt::format(fmt::runtime(texts.no_such_session), session_id)};
    case RegistryErrorKind::Closed:
        return {ChannelIpcCode::Closed, fmt::format(fmt::runtime(texts.closed), session_id)};
    case RegistryErrorKind::Frozen:
        return {ChannelIpcCode::Frozen, fmt::format(fmt::runtime(texts.frozen), session_id)};
    case RegistryErrorKind::WakeFailed:
        return {ChannelIpcCode::WakeFailed, fmt::format(fmt::runtime(texts.wake_failed), session_id, wake_cause(error))};
    case RegistryErrorKind::Refused:
        break;
    }
    return {ChannelIpcCode::Refused, error.sentence.empty() ? error.to_string() : error.sentence};
}

} // namespace

std::string_view channel_ipc_code_name(ChannelIpcCode code)
{
    return kChannelIpcCodeNames[static_cast<std::size_t>(code)];
}

std::string encode_channel_ipc_error(const ChannelIpcError& error)
{
    std::string out;
    codec::JsonWriter writer(out);
    codec::write_record(writer, kChannelIpcErrorTable, error);
    return out;
}

ChannelIpcError submit_error_message(std::string_view session_id, const RegistryError& error)
{
    return map_refusal(kSubmitTexts, session_id, error);
}

ChannelIpcError stop_error_message(std::string_view session_id, const RegistryError& error)
{
    return map_refusal(kStopTexts, session_id, error);
}

ChannelIpcError registry_error_to_ipc(std::string_view session_id, std::string_view verb, const StandUpError& error)
{
    if (error.kind == StandUpErrorKind::NoSuchSession)
        return {ChannelIpcCode::NoSuchSession, fmt::format("no live or dormant session '{}' to {}", session_id, verb)};
    return {ChannelIpcCode::Refused, error.to_string()};
}

ChannelResult submit_to_session(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, std::string_view session_id,
                                IngressItem item)
{
    auto delivery = registry.deliver_operator_message(std::string(session_id), std::move(item));
    auto delivered = delivery.get();
    if (!delivered)
        return std::unexpected(submit_error_message(session_id, delivered.error()));
    return {};
}

ChannelResult submit_input_now(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, std::string_view session_id,
                               IngressItem item)
{
    auto delivered = registry.wake_session(session_id, std::move(item));
    if (!delivered)
        return std::unexpected(submit_error_message(session_id, delivered.error()));
    return {};
}

ChannelResult stop_session(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, std::string_view session_id)
{
    if (auto stopped = registry.stop_session(session_id); !stopped)
        return std::unexpected(stop_error_message(session_id, stopped.error()));
    return {};
}

ChannelResult despawn_session(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, std::string_view session_id)
{
    if (auto despawned = registry.despawn_subtree(session_id); !despawned)
        return std::unexpected(registry_error_to_ipc(session_id, "despawn", despawned.error()));
    return {};
}

IngressItem resume_prompt()
{
    using zerudur_events::schema::PromptSource;
    return zerudur_core::ingress::make_item(
        zerudur_core::ingress::MessageKind {},
        PromptSource {PromptSource::Zerudur {.reason = zerudur_events::schema::ZerudurReason::Resume, .accountable_agent = std::nullopt}},
        std::string(kResumePromptText));
}

std::string_view read_presence(const live_stream::LiveStream& live)
{
    return live.presence() == live_event::Presence::Present ? "present" : "absent";
}

} // namespace vudivir_iduz::session_commands
