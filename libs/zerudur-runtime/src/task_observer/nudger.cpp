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
    auto seq = context.writer.append(zerudur_events::schema::ObserverVerdict {
                                         .task = context.collaboration,
                                         .target = request.target,
                                         .kind = request.kind,
                                         .reason = request.reason,
                                     },
                                     context.actor_id);
    if (!seq)
        return nudge_answer::Failed {"persisting the observer verdict failed: " + seq.error().to_string()};

    auto hub = context.hubs ? context.hubs->live_hub(context.collaboration) : nullptr;
    if (!hub)
        return nudge_answer::NotQueued {
            "this collaboration is no longer watched (its live trajectory hub is gone) — the verdict was recorded but nothing was queued"};

    factory::QueuedNudge nudge {
        .messages = {zerudur_core::model::plain_message(zerudur_core::model::ChatRole::User, delivered_nudge_text(request.kind, request.body))},
        .verdict_seq = *seq,
        .interrupt = request.interrupt,
    };
    switch (hub->try_nudge(request.target, std::move(nudge))) {
    case NudgeSlotOutcome::Accepted:
        return nudge_answer::Queued {};
    case NudgeSlotOutcome::NotWatched:
        return nudge_answer::NotQueued {fmt::format("`{}` is not a watched session in this collaboration — the verdict was recorded but nothing was queued",
                                                    request.target)};
    case NudgeSlotOutcome::AlreadyNudged:
        return nudge_answer::NotQueued {fmt::format(
            "you already nudged `{}` about the window you are reading — the verdict was recorded but nothing was queued. One nudge per "
            "target per window, carrying all your concerns about it; the slot re-opens when that session produces new output, which "
            "reaches you either as a trajectory update inside this turn or as your next observation",
            request.target)};
    case NudgeSlotOutcome::Cooldown:
        return nudge_answer::NotQueued {
            "the target is inside its nudge cooldown (it has not streamed enough since the last nudge it received) — the verdict was "
            "recorded but nothing was queued; re-send once it has produced more output if the concern still stands"};
    }
    return nudge_answer::Failed {"the hub answered an unknown admission"};
}

} // namespace zerudur_runtime::task_observer
