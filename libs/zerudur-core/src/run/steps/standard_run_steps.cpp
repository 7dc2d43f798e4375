#include "zerudur_core/run/steps/standard_run_steps.h"

#include "zerudur_core/run/steps/binding_switch.h"
#include "zerudur_core/run/steps/compaction.h"
#include "zerudur_core/run/steps/escalation.h"
#include "run/steps/read_before.h"
#include "run/steps/turn_input.h"

#include <utility>

namespace zerudur_core::run::steps {

using ingress::BoundaryDrain;

// The composite boundary lives beside the class rather than with the processing in turn_boundary.cpp:
// it is the one part that needs the compaction and binding-switch steps linked in.
std::expected<BoundaryStep, RunError> turn_boundary(AgentSession& session, ingress::SessionIngress* ingress, const TurnArgs& args,
                                                    const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                                                    DesignWriteBackApplier* applier)
{
    auto& state = session.state;
    BoundaryDrain drain;
    if (ingress != nullptr)
        drain = ingress->drain_boundary_items();
    std::optional<ingress::HeldModelChange> model_change = std::exchange(drain.model_change, std::nullopt);
    // A compaction request taken by the drain is served by this turn's compaction step, the same way
    // as a model change's forced boundary; dropping it would lose the operator's request.
    if (model_change.has_value() || drain.compaction_requested) {
        state.context.boundary_requested = true;
        session.components.model->report_compaction_state(model::CompactionState::Pending);
    }

    auto hand_back = [&] {
        if (ingress != nullptr)
            ingress->restore_boundary_items(std::move(drain.entries), std::move(drain.interrupts));
    };

    const bool run_switch = model_change.has_value() || (!state.binding_switch_armed && pending_binding_change(session).has_value());
    if (run_switch && !KV_TRY(switch_binding_in_turn(session, std::move(model_change), stop))) {
        hand_back();
        return BoundaryPark {};
    }

    bool compacted = false;
    if (auto outcome = KV_TRY(run_compaction_step(session, stop))) {
        if (*outcome == CompactionOutcome::Stopped) {
            hand_back();
            return BoundaryPark {};
        }
        compacted = true;
        // The boundary ends the turn right away: what was drained waits for the next step.
        if (state.context.end_turn_after_boundary) {
            hand_back();
            return BoundaryContinue {.compacted = true, .end_turn = true};
        }
    }

    auto ended = KV_TRY(process_boundary_items(session, ingress, std::move(drain), args.run_id, cancel, stop, args.parking, applier));
    if (ended.has_value())
        return std::move(*ended);
    return BoundaryContinue {.compacted = compacted, .end_turn = false};
}

StandardRunSteps::StandardRunSteps(std::shared_ptr<DesignWriteBackApplier> design_write_backs)
    : m_design_write_backs(std::move(design_write_backs))
{
}

StandardRunSteps::~StandardRunSteps() = default;

std::expected<BindingStep, RunError> StandardRunSteps::activate_pending_binding_change(AgentSession& session, const TurnArgs& args,
                                                                                       const platform::CancellationToken& cancel,
                                                                                       ingress::SessionIngress& ingress)
{
    return steps::activate_pending_binding_change(session, args, cancel, &ingress);
}

std::expected<BindingStep, RunError> StandardRunSteps::activate_armed_binding_switch(AgentSession& session, const TurnArgs& args,
                                                                                     const platform::CancellationToken& cancel,
                                                                                     ingress::SessionIngress& ingress)
{
    return steps::activate_armed_binding_switch(session, args, cancel, &ingress);
}

std::expected<BindingStep, RunError> StandardRunSteps::switch_model_binding(AgentSession& session, ingress::IngressItem item,
                                                                            const TurnArgs& args, const platform::CancellationToken& cancel,
                                                                            ingress::SessionIngress& ingress)
{
    return steps::switch_model_binding(session, std::move(item), args, cancel, &ingress);
}

std::expected<BindingStep, RunError> StandardRunSteps::compact_on_request(AgentSession& session, const TurnArgs& args,
                                                                          const platform::CancellationToken& cancel,
                                                                          ingress::SessionIngress& ingress)
{
    return steps::compact_on_request(session, args, cancel, &ingress);
}

std::expected<void, RunError> StandardRunSteps::apply_design_write_back(AgentSession& session, ingress::IngressItem item)
{
    return steps::apply_design_write_back(session, std::move(item), m_design_write_backs.get());
}

std::expected<RulingOutcome, RunError> StandardRunSteps::apply_escalation_ruling(AgentSession& session, const platform::CancellationToken& cancel,
                                                                                 const platform::CancellationToken& stop, ingress::IngressItem& item)
{
    return steps::apply_escalation_ruling(session, cancel, stop, item);
}

std::expected<void, RunError> StandardRunSteps::resume_pending_handoff(AgentSession& session)
{
    return steps::resume_pending_handoff(session);
}

std::expected<bool, RunError> StandardRunSteps::perform_compaction(AgentSession& session, std::string handoff_text, const platform::CancellationToken& stop)
{
    return steps::perform_compaction(session, std::move(handoff_text), stop);
}

std::expected<BoundaryStep, RunError> StandardRunSteps::turn_boundary(AgentSession& session, ingress::SessionIngress* ingress,
                                                                      const TurnArgs& args, const platform::CancellationToken& cancel,
                                                                      const platform::CancellationToken& stop)
{
    return steps::turn_boundary(session, ingress, args, cancel, stop, m_design_write_backs.get());
}

std::expected<void, RunError> StandardRunSteps::count_down_handoff_budget(AgentSession& session)
{
    return steps::count_down_handoff_budget(session);
}

std::expected<OverflowStep, RunError> StandardRunSteps::on_context_overflow(AgentSession& session, const model_call::ModelCallFailure& failure,
                                                                            std::uint32_t& overflow_retries,
                                                                            const platform::CancellationToken& cancel, const platform::CancellationToken& stop)
{
    return steps::on_context_overflow(session, failure, overflow_retries, cancel, stop);
}

std::expected<ReadBeforeVerdict, RunError> StandardRunSteps::check_read_before(AgentSession& session,
                                                                               const vaziror_ururu::PermissionSubject& subject,
                                                                               const platform::CancellationToken& stop)
{
    return steps::check_read_before(session, subject, stop);
}

std::expected<ToolFlow, RunError> StandardRunSteps::file_escalation(AgentSession& session, EventSeq tool_use_seq, HumanEscalation escalation,
                                                                    std::optional<gate::ApprovalRank> floor, Parking parking)
{
    return steps::file_escalation(session, tool_use_seq, std::move(escalation), floor, parking);
}

std::expected<ToolFlow, RunError> StandardRunSteps::post_questions(AgentSession& session, EventSeq tool_use_seq,
                                                                   const vaziror_ururu::ToolCallError& posed)
{
    return steps::post_questions(session, tool_use_seq, posed);
}

} // namespace zerudur_core::run::steps
