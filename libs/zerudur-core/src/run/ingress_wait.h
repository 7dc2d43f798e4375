// The run loop's side of a session's inbound queue: waiting for the next input (with the synthetic
// "You have a new message" turn a raised wake flag produces), the idle wait of the session loop, and
// what happens to queued inputs when a run freezes or a waiting session hibernates.
//
// Runs on the session's own task, which alone reads the queue; deliveries from other tasks write to
// it at any time. The waits are biased: the queue's tokens are looked at before the channel, so a
// cancellation is seen even while items keep arriving, and an item leaves the queue only when it is
// returned.
#pragma once

#include "zerudur_core/ingress/notify.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_end.h"

#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace zerudur_core::run {

// Which wake flag produced the last synthetic item (`SessionIngress::last_notice`).
inline constexpr std::uint8_t kNoticeFromAttention = 0;
inline constexpr std::uint8_t kNoticeFromMail = 1;

// The next inbound item, or nothing when token a or b is cancelled or the channel is closed. With
// `honour_wake_flags` a raised wake flag yields the synthetic "You have a new message" turn.
[[nodiscard]] std::optional<ingress::IngressItem> next_item(ingress::SessionIngress& ingress, bool honour_wake_flags);

struct IdleItem {
    ingress::IngressItem item;
    // Made from a raised wake flag ("You have a new message"), not taken from the queue.
    bool synthesized = false;
};
// The queue yielded nothing: it closed, or token a or b was cancelled (the caller tells them apart).
struct IdleClosed {};
// The live background jobs changed.
struct IdleNotified {};
using IdleInput = std::variant<IdleItem, IdleClosed, IdleNotified>;

// The queue is polled before token a, so a cancelled token a ends the wait as `IdleClosed`: the
// caller then checks the run's cancel token before treating it as a park.
[[nodiscard]] IdleInput wait_for_idle_input(ingress::SessionIngress& ingress, bool honour_wake_flags, ingress::Notify* background_jobs);

// Writes queued turns (every message, whoever sent it, and every steer with text) into the log as
// `prompt.received`, the record a dormant session's delivery writes, so a resumed session finds each
// once; every other item is dropped with a warning. A turn whose append fails is not lost: it goes back to the front
// of the queue, in order, with its delivery waiter, for the next wake. Never fails.
void stash_inbound_items(std::optional<ingress::IngressItem> leading, std::vector<ingress::IngressItem> items, AgentSession& session,
                         ingress::SessionIngress& ingress);

// For an `AwaitingHuman` end: closes the queue's channel for good and stashes everything it held.
// Any other end: the leading item is dropped and the queue is left untouched.
[[nodiscard]] std::expected<void, RunError> stash_inputs_on_freeze(std::optional<ingress::IngressItem> leading, const RunEnd& end,
                                                                   ingress::SessionIngress& ingress, AgentSession& session);

// For a session that parks (hibernation, a pause, a stop): closes the queue's channel for good, as a
// freeze does, and stashes everything it held, so no delivery lands after the park took the queue.
[[nodiscard]] std::expected<void, RunError> stash_queued_inputs(std::optional<ingress::IngressItem> leading,
                                                                ingress::SessionIngress& ingress, AgentSession& session);

} // namespace zerudur_core::run
