#include "zerudur_core/run/steps/binding_switch.h"
#include "run/job_reader.h"

#include "platform/try.h"
#include "zerudur_core/model/endpoint_kind.h"
#include "zerudur_core/model/transcript.h"
#include "run/appends.h"
#include "zerudur_core/run/model_call/stop_race.h"
#include "zerudur_core/run/steps/frame_window_bands.h"
#include "run/turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;
using redozuv_ivadidad::EndpointKind;
using redozuv_ivadidad::WakeClear;
using redozuv_ivadidad::WakePin;
using redozuv_ivadidad::WakeSet;
using model::CompactionState;

namespace {

constexpr std::string_view kHandoffWithoutSummaryTemplate
    = "Model handoff without a summary: this session switched models at this boundary, but the outgoing model could not author its "
      "usual handoff ({}).";

std::expected<BindingSwitchSlots*, RunError> require_slots(AgentSession& session)
{
    BindingSwitchSlots* slots = find_binding_switch_slots(session);
    if (slots == nullptr)
        return std::unexpected(RunError::cannot_resume(kNoSwitchSlotsText));
    return slots;
}

// The session's own binding. The session model reports the binding its router entry holds (its own,
// else its role's), so an own binding shows as one that differs from the role's.
std::optional<ModelBinding> own_binding(model::BindingControl& control)
{
    auto held = control.router_binding();
    if (!held.has_value() || held == control.role_binding())
        return std::nullopt;
    return held;
}

void take_armed(AgentSession& session, BindingSwitchSlots& slots, std::optional<ArmedBindingSwitch>& into)
{
    into = std::exchange(slots.armed, std::nullopt);
    session.state.binding_switch_armed = false;
}

void arm(AgentSession& session, BindingSwitchSlots& slots, ArmedBindingSwitch armed)
{
    slots.armed.emplace(std::move(armed));
    session.state.binding_switch_armed = true;
}

void acknowledge(BindingSwitchSlots& slots, const std::optional<WakeBindingDirective>& change)
{
    if (change.has_value())
        slots.acknowledged_change = change;
}

// What a pending change asks for: a switch to the target, or nothing (the change was acknowledged at
// once because it does not concern a session with its own binding).
struct ChangeTarget {
    std::optional<ModelBinding> target;
};
std::optional<ChangeTarget> target_of_change(AgentSession& session, BindingSwitchSlots& slots, const WakeBindingDirective& change)
{
    if (std::holds_alternative<WakeClear>(change))
        return ChangeTarget {std::nullopt};
    if (const auto* set = std::get_if<WakeSet>(&change))
        return ChangeTarget {set->binding};
    if (own_binding(*session.components.binding).has_value()) {
        acknowledge(slots, change);
        return std::nullopt;
    }
    return ChangeTarget {std::get<WakePin>(change).binding};
}

// The binding that serves now: from the pending change when there is one, else the model's own.
std::optional<ModelBinding> serving_binding(AgentSession& session, const std::optional<WakeBindingDirective>& pending)
{
    if (pending.has_value())
        return resolve_model_binding(*session.components.binding, *pending);
    return session.components.binding->router_binding();
}

BindingStep report_binding_switch_outcome(std::optional<ingress::ReplySender>& requester, const BindingSwitchOutcome& outcome,
                                          std::string_view end_text)
{
    if (std::holds_alternative<BindingSwitched>(outcome)) {
        answer_requester(requester, std::nullopt);
        return StepContinue {};
    }
    if (const auto* refused = std::get_if<BindingRefused>(&outcome)) {
        answer_requester(requester, refused->text);
        return StepContinue {};
    }
    if (const auto* not_committed = std::get_if<BindingNotCommitted>(&outcome)) {
        answer_requester(requester, not_committed->text);
        return StepContinue {};
    }
    if (std::holds_alternative<BindingStopped>(outcome)) {
        answer_requester(requester, kStoppedBeforeBoundaryText);
        return StepStopped {};
    }
    answer_requester(requester, end_text);
    return std::get<RunEnd>(outcome);
}

platform::CancellationToken arm_handoff_stop(ingress::SessionIngress* ingress)
{
    if (ingress != nullptr)
        return ingress->arm_stop();
    // Without the inbound queue the operator's stop switch is out of reach; a fresh token stands in,
    // so the turn runs with a stop armed as every turn must.
    return platform::CancellationToken {};
}

} // namespace

BindingSwitchSlots* find_binding_switch_slots(AgentSession& session)
{
    auto* holder = dynamic_cast<BindingSwitchSlotsHolder*>(session.components.steps.get());
    if (holder == nullptr)
        return nullptr;
    BindingSwitchSlots& slots = holder->binding_switch_slots();
    // The record's flag is the loop's word on whether a switch is armed: a switch it dropped (an
    // operator stop seen by the session loop) must neither keep the outgoing model serving nor leave
    // its requester waiting.
    if (slots.armed.has_value() && !session.state.binding_switch_armed) {
        std::optional<ArmedBindingSwitch> dropped = std::exchange(slots.armed, std::nullopt);
        answer_requester(dropped->requester, kStoppedBeforeBoundaryText);
    }
    return &slots;
}

std::optional<ModelBinding> select_active_model_binding(AgentSession& session)
{
    const BindingSwitchSlots* slots = find_binding_switch_slots(session);
    if (slots == nullptr)
        return std::nullopt;
    if (slots->handoff_binding.has_value())
        return slots->handoff_binding;
    if (slots->armed.has_value() && slots->armed->outgoing.has_value())
        return slots->armed->outgoing;
    return std::nullopt;
}

std::optional<ModelBinding> resolve_model_binding(model::BindingControl& control, const WakeBindingDirective& change)
{
    if (auto own = own_binding(control))
        return own;
    if (const auto* clear = std::get_if<WakeClear>(&change))
        return clear->outgoing;
    if (const auto* set = std::get_if<WakeSet>(&change))
        return set->outgoing;
    return std::get<WakePin>(change).binding;
}

std::optional<WakeBindingDirective> pending_binding_change(AgentSession& session)
{
    auto change = session.components.binding->wake_directive();
    if (!change.has_value())
        return std::nullopt;
    const BindingSwitchSlots* slots = find_binding_switch_slots(session);
    if (slots != nullptr && slots->acknowledged_change == change)
        return std::nullopt;
    return change;
}

void answer_requester(std::optional<ingress::ReplySender>& requester, std::optional<std::string_view> failure)
{
    if (!requester.has_value())
        return;
    ingress::IngressReply reply = failure.has_value() ? ingress::IngressReply(std::unexpected(std::string(*failure))) : ingress::IngressReply(std::string());
    // A requester that stopped listening is not an error.
    (void)std::move(*requester).send(std::move(reply));
    requester.reset();
}

std::expected<EventSeq, RunError> commit_binding_switch(const std::optional<ModelBinding>& target, AgentSession& session, std::uint32_t window)
{
    schema::SessionModelBindingChanged changed {};
    if (target.has_value()) {
        changed.model = target->model;
        changed.upstream = target->upstream;
        changed.effort = target->effort;
        changed.kind = model::stored_endpoint_kind(target->kind);
    }
    const EventSeq seq = KV_TRY(append_session_event(session, std::move(changed)));
    auto& calls = *session.components.model;
    session.components.binding->set_session_binding(target);
    calls.report_context_usage(session.state.context.used_tokens, window);
    if (!session.state.context.usage_changed)
        calls.report_compaction_state(CompactionState::None);
    return seq;
}

std::expected<void, RunError> commit_armed_binding_switch(AgentSession& session, std::uint32_t window)
{
    BindingSwitchSlots* slots = find_binding_switch_slots(session);
    if (slots == nullptr || !slots->armed.has_value())
        return {};
    std::optional<ArmedBindingSwitch> armed;
    take_armed(session, *slots, armed);
    KV_TRY(commit_binding_switch(armed->target, session, window));
    session.components.binding->refresh_binding();
    acknowledge(*slots, armed->pending_change);
    answer_requester(armed->requester, std::nullopt);
    return {};
}

void abandon_pending_binding_switch(AgentSession& session)
{
    session.state.context.boundary_requested = false;
    BindingSwitchSlots* slots = find_binding_switch_slots(session);
    if (slots == nullptr) {
        session.state.binding_switch_armed = false;
        return;
    }
    std::optional<ArmedBindingSwitch> armed;
    take_armed(session, *slots, armed);
    if (armed.has_value())
        answer_requester(armed->requester, kStoppedBeforeBoundaryText);
}

std::expected<HandoffNeed, RunError> scan_for_handoff_need(AgentSession& session, const std::optional<ModelBinding>& target,
                                                           const std::optional<ModelBinding>& current, const platform::CancellationToken& stop)
{
    const std::optional<ModelBinding> compared = target.has_value() ? target : session.components.binding->role_binding();
    if (!compared.has_value() || !current.has_value() || compared->same_target(*current))
        return HandoffNeed::NotNeeded;

    const auto& components = session.components;
    auto scanned = model_call::observe_blocking_step(
        *components.blocking_pool, stop, kProjectionScanPanicText,
        [log_path = components.writer.path(), system_text = components.base_system_text, handle = components.session_handle]() -> std::expected<bool, RunError> {
            return read_with_own_reader(log_path, [&](zerudur_events::reader::EventReader& log) -> std::expected<bool, RunError> {
                auto max = log.max_seq();
                if (!max.has_value())
                    return std::unexpected(RunError::from_event_log(std::move(max).error()));
                auto messages = model::project_messages_up_to(log, system_text, handle, max->value_or(0));
                if (!messages.has_value()) {
                    return std::unexpected(RunError::from_projection(std::move(messages).error()));
                }
                // Tool calls and reasoning records are in the outgoing model's own format; only it can
                // carry them on.
                return std::ranges::any_of(*messages, [](const model::ChatMessage& message) {
                    return message.role == model::ChatRole::Assistant && (message.reasoning_details.has_value() || !message.tool_calls.empty());
                });
            });
        });
    if (!scanned.has_value())
        return HandoffNeed::Stopped;
    const bool needed = KV_TRY(std::move(*scanned));
    return needed ? HandoffNeed::Needed : HandoffNeed::NotNeeded;
}

std::expected<HandoffTurnOutcome, RunError> run_handoff_turn(std::optional<ModelBinding> outgoing, AgentSession& session, const TurnArgs& args,
                                                             const platform::CancellationToken& cancel, ingress::SessionIngress* ingress)
{
    auto& calls = *session.components.model;
    auto& control = *session.components.binding;
    auto& context = session.state.context;
    if (context.used_tokens == 0) {
        calls.report_compaction_state(CompactionState::None);
        return HandoffCommitted {};
    }
    BindingSwitchSlots* slots = KV_TRY(require_slots(session));

    const std::uint64_t compactions_before = context.compaction_count;
    context.boundary_requested = true;
    context.end_turn_after_boundary = true;
    slots->handoff_binding = std::move(outgoing);

    const platform::CancellationToken stop = arm_handoff_stop(ingress);
    control.refresh_binding();
    calls.report_compaction_state(CompactionState::Pending);

    auto flow = run_turn(session, cancel, args, ingress, stop);

    slots->handoff_binding.reset();
    context.end_turn_after_boundary = false;
    control.clear_cached_binding();

    if (!flow.has_value()) {
        calls.report_compaction_state(CompactionState::NoBoundary);
        return std::unexpected(std::move(flow).error());
    }
    if (flow->is<TurnFlow::Yielded>()) {
        if (context.compaction_count > compactions_before)
            return HandoffCommitted {};
        calls.report_compaction_state(CompactionState::NoBoundary);
        return BindingNotCommitted {std::string(kBoundaryNotCommittedText)};
    }
    if (auto* finished = std::get_if<TurnFlow::Finished>(&flow->value))
        return std::move(finished->end);
    if (auto* failed = std::get_if<TurnFlow::Failed>(&flow->value)) {
        calls.report_compaction_state(CompactionState::NoBoundary);
        return HandoffModelFailed {std::move(failed->reason)};
    }
    if (flow->is<TurnFlow::Escalated>() || flow->is<TurnFlow::QuestionPosed>()) {
        calls.report_compaction_state(CompactionState::NoBoundary);
        return BindingNotCommitted {std::string(kBoundaryNotCommittedText)};
    }
    context.boundary_requested = false;
    calls.report_compaction_state(CompactionState::Stopped);
    return BindingStopped {};
}

std::expected<HandoffTurnOutcome, RunError> run_handoff_turn(std::optional<ModelBinding> outgoing, AgentSession& session, const TurnArgs& args,
                                                             const platform::CancellationToken& cancel)
{
    return run_handoff_turn(std::move(outgoing), session, args, cancel, nullptr);
}

std::expected<bool, RunError> compact_without_handoff(AgentSession& session, std::string_view reason, const platform::CancellationToken& stop)
{
    const BindingSwitchSlots* slots = find_binding_switch_slots(session);
    if (slots == nullptr || !slots->armed.has_value()) {
        KV_TRY(flush_context_usage(session));
        return true;
    }
    std::string handoff = append_frame_bands_note(fmt::format(fmt::runtime(kHandoffWithoutSummaryTemplate), reason));
    // The boundary commits the armed switch as it is written.
    const bool compacted = KV_TRY(session.components.steps->perform_compaction(session, std::move(handoff), stop));
    KV_TRY(flush_context_usage(session));
    return compacted;
}

std::expected<BindingSwitchOutcome, RunError> decide_binding_switch(std::optional<ModelBinding> target, std::optional<ModelBinding> current,
                                                                   AgentSession& session, const TurnArgs& args,
                                                                   const platform::CancellationToken& cancel, ingress::SessionIngress* ingress)
{
    auto& context = session.state.context;
    const std::uint32_t window = context.window_override != 0 ? context.window_override
                                                              : session.components.model->context_window_for(target, std::stop_token {});
    if (window == 0)
        return BindingRefused {std::string(kWindowUnresolvedText)};

    HandoffNeed need = KV_TRY(scan_for_handoff_need(session, target, current, platform::CancellationToken::never()));
    if (need == HandoffNeed::Stopped)
        return std::unexpected(RunError::cannot_resume(kStoplessDecisionStoppedText));
    if (need == HandoffNeed::NotNeeded) {
        // The context would start at or past the incoming model's compaction threshold.
        const double ratio = std::min(context.compaction_ratio, 1.0);
        const bool over_threshold = context.compaction_ratio > 0.0 && static_cast<double>(context.used_tokens) >= ratio * static_cast<double>(window);
        if (!over_threshold) {
            KV_TRY(commit_binding_switch(target, session, window));
            return BindingSwitched {};
        }
    }

    BindingSwitchSlots* slots = KV_TRY(require_slots(session));
    arm(session, *slots, ArmedBindingSwitch {.target = target, .outgoing = current, .requester = std::nullopt, .pending_change = std::nullopt, .window = window});

    HandoffTurnOutcome handoff = KV_TRY(run_handoff_turn(current, session, args, cancel, ingress));
    if (std::holds_alternative<HandoffCommitted>(handoff)) {
        // A switch the boundary already committed is no longer armed; this commits one that is.
        KV_TRY(commit_armed_binding_switch(session, window));
        return BindingSwitched {};
    }
    if (const auto* failed = std::get_if<HandoffModelFailed>(&handoff)) {
        KV_TRY(compact_without_handoff(session, failed->reason, platform::CancellationToken::never()));
        return BindingSwitched {};
    }
    std::optional<ArmedBindingSwitch> dropped;
    take_armed(session, *slots, dropped);
    if (auto* not_committed = std::get_if<BindingNotCommitted>(&handoff))
        return std::move(*not_committed);
    if (std::holds_alternative<BindingStopped>(handoff))
        return BindingStopped {};
    return std::get<RunEnd>(std::move(handoff));
}

std::expected<BindingSwitchOutcome, RunError> decide_binding_switch(std::optional<ModelBinding> target, std::optional<ModelBinding> current,
                                                                   AgentSession& session, const TurnArgs& args,
                                                                   const platform::CancellationToken& cancel)
{
    return decide_binding_switch(std::move(target), std::move(current), session, args, cancel, nullptr);
}

std::expected<BindingStep, RunError> activate_pending_binding_change(AgentSession& session, const TurnArgs& args,
                                                                    const platform::CancellationToken& cancel, ingress::SessionIngress* ingress)
{
    if (session.state.awaiting_answer)
        return StepContinue {};
    const auto pending = pending_binding_change(session);
    if (!pending.has_value())
        return StepContinue {};
    BindingSwitchSlots* slots = KV_TRY(require_slots(session));
    const auto target = target_of_change(session, *slots, *pending);
    if (!target.has_value())
        return StepContinue {};

    const auto current = resolve_model_binding(*session.components.binding, *pending);
    BindingSwitchOutcome outcome = KV_TRY(decide_binding_switch(target->target, current, session, args, cancel, ingress));
    if (std::holds_alternative<BindingSwitched>(outcome)) {
        acknowledge(*slots, pending);
        return StepContinue {};
    }
    // A refused or uncommitted change stays pending, so the next boundary tries again; nobody waits
    // for an answer on this road.
    if (std::holds_alternative<BindingRefused>(outcome) || std::holds_alternative<BindingNotCommitted>(outcome))
        return StepContinue {};
    if (std::holds_alternative<BindingStopped>(outcome))
        return StepStopped {};
    return std::get<RunEnd>(std::move(outcome));
}

std::expected<BindingStep, RunError> activate_pending_binding_change(AgentSession& session, const TurnArgs& args,
                                                                    const platform::CancellationToken& cancel)
{
    return activate_pending_binding_change(session, args, cancel, nullptr);
}

std::expected<BindingStep, RunError> activate_armed_binding_switch(AgentSession& session, const TurnArgs& args,
                                                                  const platform::CancellationToken& cancel, ingress::SessionIngress* ingress)
{
    BindingSwitchSlots* slots = find_binding_switch_slots(session);
    if (session.state.awaiting_answer || slots == nullptr || !slots->armed.has_value())
        return StepContinue {};

    const std::optional<ModelBinding> outgoing = slots->armed->outgoing;
    HandoffTurnOutcome handoff = KV_TRY(run_handoff_turn(outgoing, session, args, cancel, ingress));
    if (std::holds_alternative<HandoffCommitted>(handoff)) {
        const std::uint32_t window = slots->armed.has_value() ? slots->armed->window : 0;
        KV_TRY(commit_armed_binding_switch(session, window));
        return StepContinue {};
    }
    if (const auto* failed = std::get_if<HandoffModelFailed>(&handoff)) {
        KV_TRY(compact_without_handoff(session, failed->reason, platform::CancellationToken::never()));
        return StepContinue {};
    }
    std::optional<ArmedBindingSwitch> dropped;
    take_armed(session, *slots, dropped);
    std::optional<ingress::ReplySender> requester = dropped.has_value() ? std::move(dropped->requester) : std::nullopt;
    BindingSwitchOutcome outcome = BindingStopped {};
    if (auto* not_committed = std::get_if<BindingNotCommitted>(&handoff))
        outcome = std::move(*not_committed);
    else if (auto* end = std::get_if<RunEnd>(&handoff))
        outcome = std::move(*end);
    return report_binding_switch_outcome(requester, outcome, kSessionEndedBeforeSwitchText);
}

std::expected<BindingStep, RunError> activate_armed_binding_switch(AgentSession& session, const TurnArgs& args,
                                                                  const platform::CancellationToken& cancel)
{
    return activate_armed_binding_switch(session, args, cancel, nullptr);
}

std::expected<BindingStep, RunError> switch_model_binding(AgentSession& session, ingress::IngressItem item, const TurnArgs& args,
                                                         const platform::CancellationToken& cancel, ingress::SessionIngress* ingress)
{
    const auto* change = std::get_if<ingress::ModelChangeKind>(&item.kind);
    if (change == nullptr)
        return std::unexpected(RunError::cannot_resume(kModelChangeWrongKindText));
    const auto pending = pending_binding_change(session);
    const auto current = serving_binding(session, pending);
    BindingSwitchOutcome outcome = KV_TRY(decide_binding_switch(change->binding, current, session, args, cancel, ingress));
    if (std::holds_alternative<BindingSwitched>(outcome) && pending.has_value()) {
        if (BindingSwitchSlots* slots = find_binding_switch_slots(session))
            acknowledge(*slots, pending);
    }
    return report_binding_switch_outcome(item.reply, outcome, kSessionEndedBeforeSwitchText);
}

std::expected<BindingStep, RunError> switch_model_binding(AgentSession& session, ingress::IngressItem item, const TurnArgs& args,
                                                         const platform::CancellationToken& cancel)
{
    return switch_model_binding(session, std::move(item), args, cancel, nullptr);
}

std::expected<bool, RunError> switch_binding_in_turn(AgentSession& session, std::optional<ingress::HeldModelChange> drained, const platform::CancellationToken& stop)
{
    BindingSwitchSlots* slots = KV_TRY(require_slots(session));
    // Without a new change an armed switch simply waits for its boundary.
    if (!drained.has_value() && slots->armed.has_value())
        return true;

    const auto pending = pending_binding_change(session);
    std::optional<ModelBinding> target;
    std::optional<ingress::ReplySender> requester;
    if (drained.has_value()) {
        target = std::move(drained->binding);
        requester = std::move(drained->reply);
    } else {
        if (!pending.has_value())
            return true;
        auto asked = target_of_change(session, *slots, *pending);
        if (!asked.has_value())
            return true;
        target = std::move(asked->target);
    }
    const auto current = serving_binding(session, pending);

    auto& calls = *session.components.model;
    const std::uint32_t override_window = session.state.context.window_override;
    const std::uint32_t window = override_window != 0 ? override_window : calls.context_window_for(target, stop.stop_token());
    if (stop.is_cancelled()) {
        answer_requester(requester, kStoppedBeforeResolvedText);
        return false;
    }
    if (window == 0) {
        answer_requester(requester, kWindowUnresolvedText);
        return true;
    }

    if (slots->armed.has_value()) {
        // The boundary it waits for is already forced; the outgoing binding stays what it was.
        ArmedBindingSwitch& armed = *slots->armed;
        answer_requester(armed.requester, ingress::kModelChangeSupersededText);
        armed.target = std::move(target);
        armed.window = window;
        armed.requester = std::move(requester);
        if (pending.has_value())
            armed.pending_change = pending;
        return true;
    }

    const HandoffNeed need = KV_TRY(scan_for_handoff_need(session, target, current, stop));
    if (need == HandoffNeed::Stopped) {
        answer_requester(requester, kStoppedBeforeAppliedText);
        return false;
    }
    if (need == HandoffNeed::NotNeeded) {
        KV_TRY(commit_binding_switch(target, session, window));
        session.components.binding->refresh_binding();
        acknowledge(*slots, pending);
        answer_requester(requester, std::nullopt);
        return true;
    }
    arm(session, *slots,
        ArmedBindingSwitch {.target = std::move(target), .outgoing = current, .requester = std::move(requester), .pending_change = pending, .window = window});
    session.state.context.boundary_requested = true;
    calls.report_compaction_state(CompactionState::Pending);
    return true;
}

} // namespace zerudur_core::run::steps
