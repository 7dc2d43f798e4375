#include "zerudur_runtime/task_observer/nudger.h"

#include "zerudur_core/model/chat_message.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/task_observer/context_reset_notice.h"

#include <fmt/format.h>

namespace zerudur_runtime::task_observer {

std::string delivered_nudge_text(zerudur_events::schema::ObserverVerdictKind kind, std::string_view body)
{
    return fmt::format("[observer · {}] {}\n\n{}", verdict_kind_text(kind), body, kNudgeDisclaimer);
}

NudgeAnswer deliver_observer_nudge(NudgeRequest request, const ObserverContext& context)
{
    return submit_observer_nudge(std::move(request), context).answer;
}

std::expected<vaziror_ururu::collab::NudgeReceipt, std::string> ObserverNudgePort::submit(vaziror_ururu::collab::NudgeRequest request) const
{
    auto outcome = submit_observer_nudge(NudgeRequest {.reason = std::move(request.diagnosis),
                                                       .body = std::move(request.body),
                                                       .target = std::move(request.target),
                                                       .interrupt = request.urgent,
                                                       .kind = request.kind},
                                         ObserverContext {.collaboration = m_collaboration, .actor_id = m_actor_id, .hubs = m_hubs.lock(), .writer = m_writer});
    if (auto* failed = std::get_if<nudge_answer::Failed>(&outcome.answer))
        return std::unexpected(std::move(failed->text));
    vaziror_ururu::collab::NudgeReceipt receipt {.nudge_id = static_cast<std::uint64_t>(outcome.verdict_seq)};
    if (auto* refused = std::get_if<nudge_answer::NotQueued>(&outcome.answer))
        receipt.refusal = std::move(refused->text);
    return receipt;
}

NudgeOutcome submit_observer_nudge(NudgeRequest request, const ObserverContext& context)
{
    auto seq = context.writer.append(zerudur_events::schema::ObserverVerdict {
                                         .task = context.collaboration,
                                         .target = request.target,
                                         .kind = request.kind,
                                         .reason = request.reason,
                                     },
                                     context.actor_id);
    if (!seq)
        return NudgeOutcome {.verdict_seq = 0, .answer = nudge_answer::Failed {"persisting the observer verdict failed: " + seq.error().to_string()}};
    const auto answered = [&](NudgeAnswer answer) { return NudgeOutcome {.verdict_seq = *seq, .answer = std::move(answer)}; };

    auto hub = context.hubs ? context.hubs->live_hub(context.collaboration) : nullptr;
    if (!hub)
        return answered(nudge_answer::NotQueued {
            "this collaboration is no longer watched (its live trajectory hub is gone) — the verdict was recorded but nothing was queued"});

    factory::QueuedNudge nudge {
        .messages = {zerudur_core::model::plain_message(zerudur_core::model::ChatRole::User, delivered_nudge_text(request.kind, request.body))},
        .verdict_seq = *seq,
        .interrupt = request.interrupt,
    };
    switch (hub->try_nudge(request.target, std::move(nudge))) {
    case NudgeSlotOutcome::Accepted:
        return answered(nudge_answer::Queued {});
    case NudgeSlotOutcome::NotWatched:
        return answered(nudge_answer::NotQueued {fmt::format("`{}` is not a watched session in this collaboration — the verdict was recorded but nothing was queued",
                                                             request.target)});
    case NudgeSlotOutcome::AlreadyNudged:
        return answered(nudge_answer::NotQueued {fmt::format(
            "you already nudged `{}` about the window you are reading — the verdict was recorded but nothing was queued. One nudge per "
            "target per window, carrying all your concerns about it; the slot re-opens when that session produces new output, which "
            "reaches you either as a trajectory update inside this turn or as your next observation",
            request.target)});
    case NudgeSlotOutcome::Cooldown:
        return answered(nudge_answer::NotQueued {
            "the target is inside its nudge cooldown (it has not streamed enough since the last nudge it received) — the verdict was "
            "recorded but nothing was queued; re-send once it has produced more output if the concern still stands"});
    }
    return answered(nudge_answer::Failed {"the hub answered an unknown admission"});
}

} // namespace zerudur_runtime::task_observer
