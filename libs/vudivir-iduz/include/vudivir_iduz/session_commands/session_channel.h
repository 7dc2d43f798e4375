// The host side of the commands that act on one agent session by its text id: the operator's
// message (`submit_to_session`), a host-made input handed over at once (`submit_input_now`: rulings,
// compaction requests, binding nudges), the stop of a session's current run, the despawn of a
// session and its subtree, the resume prompt, and the operator's presence.
//
// The coordinator registry owns the sessions and does the delivery, stop and despawn; this module
// only chooses which registry operation each command uses and turns the registry's refusals into
// the `ChannelIpcError` the interface shows, quoting the session id exactly as the caller gave it.
//
// Every call blocks on the registry (a dormant session is resumed, a delivery may wait for a
// rebind) and holds no lock of its own: run it on a command thread, never under a lock.
#pragma once

#include "vudivir_iduz/live_event.h"

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_runtime/registry/errors.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zerudur_runtime::registry {
class StandardCoordinatorRegistry;
}
namespace vudivir_iduz::live_stream {
class LiveStream;
}

namespace vudivir_iduz::session_commands {

using zerudur_core::ingress::IngressItem;
using zerudur_runtime::registry::RegistryError;
using zerudur_runtime::registry::StandUpError;

// Wire names, in this order: "no_such_session", "closed", "frozen", "refused", "wake_failed".
enum class ChannelIpcCode : std::uint8_t { NoSuchSession, Closed, Frozen, Refused, WakeFailed };

struct ChannelIpcError {
    ChannelIpcCode code = ChannelIpcCode::Refused;
    std::string message {};
    friend bool operator==(const ChannelIpcError&, const ChannelIpcError&) = default;
};

[[nodiscard]] std::string_view channel_ipc_code_name(ChannelIpcCode code);
// `{"code":…,"message":…}` through the platform's record codec.
[[nodiscard]] std::string encode_channel_ipc_error(const ChannelIpcError& error);

using ChannelResult = std::expected<void, ChannelIpcError>;

// The refusal of a submit ("no standing session '{}' to submit to", …); `Refused` keeps the
// registry's own sentence.
[[nodiscard]] ChannelIpcError submit_error_message(std::string_view session_id, const RegistryError& error);
// The refusal of a stop ("no standing session '{}' to stop", …).
[[nodiscard]] ChannelIpcError stop_error_message(std::string_view session_id, const RegistryError& error);
// A lifecycle refusal (pause, archive, resume, unarchive, despawn): the not-found case becomes
// `no_such_session` with "no live or dormant session '{}' to {}", anything else `refused` with the
// refusal's display text.
[[nodiscard]] ChannelIpcError registry_error_to_ipc(std::string_view session_id, std::string_view verb, const StandUpError& error);

// The operator's message: the registry's operator delivery resolves the session (resuming a dormant
// one, lifting an archived team), records the message on the session's log and queues it.
[[nodiscard]] ChannelResult submit_to_session(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                              std::string_view session_id, IngressItem item);
// A host-made input: woken when dormant, handed over, done before this returns.
[[nodiscard]] ChannelResult submit_input_now(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                             std::string_view session_id, IngressItem item);
// Fires the stop switch of a live session's current run; a session that is not live is refused.
[[nodiscard]] ChannelResult stop_session(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, std::string_view session_id);
// Despawns the session and everything below it; their logs stay on disk.
[[nodiscard]] ChannelResult despawn_session(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                            std::string_view session_id);

inline constexpr std::string_view kResumePromptText
    = "Resume your task. Your last turn failed and produced no reply — pick up where you left off and continue.";
// The prompt `session_resume` and `project_resume` send a session whose last turn failed: from the
// zerudur with reason `resume`, no accountable agent, no attachments.
[[nodiscard]] IngressItem resume_prompt();

// "present" or "absent", as the hub holds the operator's presence.
[[nodiscard]] std::string_view read_presence(const live_stream::LiveStream& live);

} // namespace vudivir_iduz::session_commands
