// The production `RunSteps`: the one object session assembly installs in every session record so
// that the spine (bracket, session loop, turn, tool dispatch) reaches the steps it does not own.
//
// Each method is a thin forward to the free function of the step's own header (turn_boundary.h,
// read_before.h, turn_input.h, compaction.h, escalation.h, binding_switch.h), so every step can be
// tested without this class. The object holds the optional services a few steps need and the
// session's model-binding switch slots, so each session record gets its own; like every step it is
// used only on that session's task.
#pragma once

#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/steps/binding_switch.h"
#include "zerudur_core/run/steps/turn_boundary.h"

#include <memory>

namespace zerudur_core::run::steps {

class StandardRunSteps final : public RunSteps, public BindingSwitchSlotsHolder {
public:
    // `design_write_backs` applies the operator's design-canvas edits; without it such an edit is
    // dropped and its requester sees its reply channel closed.
    explicit StandardRunSteps(std::shared_ptr<DesignWriteBackApplier> design_write_backs = nullptr);
    StandardRunSteps(const StandardRunSteps&) = delete;
    StandardRunSteps& operator=(const StandardRunSteps&) = delete;
    ~StandardRunSteps() override;

    [[nodiscard]] std::expected<BindingStep, RunError> activate_pending_binding_change(AgentSession& session, const TurnArgs& args,
                                                                                     const platform::CancellationToken& cancel,
                                                                                     ingress::SessionIngress& ingress) override;
    [[nodiscard]] std::expected<BindingStep, RunError> activate_armed_binding_switch(AgentSession& session, const TurnArgs& args,
                                                                                   const platform::CancellationToken& cancel,
                                                                                   ingress::SessionIngress& ingress) override;
    [[nodiscard]] std::expected<BindingStep, RunError> switch_model_binding(AgentSession& session, ingress::IngressItem item,
                                                                          const TurnArgs& args, const platform::CancellationToken& cancel,
                                                                          ingress::SessionIngress& ingress) override;
    [[nodiscard]] std::expected<BindingStep, RunError> compact_on_request(AgentSession& session, const TurnArgs& args,
                                                                        const platform::CancellationToken& cancel,
                                                                        ingress::SessionIngress& ingress) override;
    [[nodiscard]] std::expected<void, RunError> apply_design_write_back(AgentSession& session, ingress::IngressItem item) override;
    [[nodiscard]] std::expected<RulingOutcome, RunError> apply_escalation_ruling(AgentSession& session,
                                                                               const platform::CancellationToken& cancel,
                                                                               const platform::CancellationToken& stop, ingress::IngressItem& item) override;
    [[nodiscard]] std::expected<void, RunError> resume_pending_handoff(AgentSession& session) override;
    [[nodiscard]] std::expected<bool, RunError> perform_compaction(AgentSession& session, std::string handoff_text,
                                                                 const platform::CancellationToken& stop) override;
    [[nodiscard]] std::expected<BoundaryStep, RunError> turn_boundary(AgentSession& session, ingress::SessionIngress* ingress,
                                                                    const TurnArgs& args, const platform::CancellationToken& cancel,
                                                                    const platform::CancellationToken& stop) override;
    [[nodiscard]] std::expected<void, RunError> count_down_handoff_budget(AgentSession& session) override;
    [[nodiscard]] std::expected<OverflowStep, RunError> on_context_overflow(AgentSession& session,
                                                                          const model_call::ModelCallFailure& failure,
                                                                          std::uint32_t& overflow_retries,
                                                                          const platform::CancellationToken& cancel,
                                                                          const platform::CancellationToken& stop) override;
    [[nodiscard]] std::expected<ReadBeforeVerdict, RunError> check_read_before(AgentSession& session,
                                                                             const vaziror_ururu::PermissionSubject& subject,
                                                                             const platform::CancellationToken& stop) override;
    [[nodiscard]] std::expected<ToolFlow, RunError> file_escalation(AgentSession& session, EventSeq tool_use_seq,
                                                                  HumanEscalation escalation, std::optional<gate::ApprovalRank> floor,
                                                                  Parking parking) override;
    [[nodiscard]] std::expected<ToolFlow, RunError> post_questions(AgentSession& session, EventSeq tool_use_seq,
                                                                 const vaziror_ururu::ToolCallError& posed) override;

    [[nodiscard]] BindingSwitchSlots& binding_switch_slots() override { return m_binding_switch_slots; }

private:
    std::shared_ptr<DesignWriteBackApplier> m_design_write_backs;
    BindingSwitchSlots m_binding_switch_slots;
};

} // namespace zerudur_core::run::steps
