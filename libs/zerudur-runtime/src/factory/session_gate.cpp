#include "zerudur_runtime/factory/session_gate.h"

#include "zerudur_automode/classifier/safety_classifier.h"
#include "zerudur_router/router/router_model.h"

namespace zerudur_runtime::factory {

namespace gate = zerudur_automode::gate;

std::shared_ptr<zerudur_core::model::ModelCalls> automode_classifier_binding(std::shared_ptr<zerudur_router::router::Router> router,
                                                                                std::optional<zerudur_events::ProjectId> project)
{
    return std::make_shared<zerudur_router::router::RouterModel>(std::move(router), std::string(kClassifierModelKey), std::move(project),
                                                                 redozuv_ivadidad::ModelRole::AutoModeSafety, std::nullopt);
}

gate::Classification session_classification(std::string agent_instructions)
{
    return gate::Classification {
        .instructions = std::move(agent_instructions),
        .config = gate::ClassifierConfig {
            .stage1_time_budget = kClassifierStage1Timeout,
            .stage2_time_budget = kClassifierStage2Timeout,
            .stage1_max_output_tokens = kClassifierStage1Limit,
            .stage2_max_output_tokens = kClassifierStage2Limit,
            .attempt_budget = kClassifierAttemptBudget,
        },
    };
}

std::shared_ptr<zerudur_automode::action_gate::AutomodeActionGate> build_automode_gate(AutomodeGateParts parts)
{
    // The default rule configuration (no rules, mode `auto`) only stands until the parts' rule
    // source replaces it.
    gate::AutomodeGate components = gate::AutomodeGate::create(gate::RuleSet {})
                                        .with_rule_source(std::move(parts.rule_source))
                                        .with_mode_overrides(std::move(parts.mode_override_source))
                                        .with_registry_source(std::move(parts.live_sessions))
                                        .with_claim_check(std::move(parts.claim_view))
                                        .with_artifact_stores(std::move(parts.gate_service))
                                        .with_workflow_membership(std::move(parts.workflow_lookup))
                                        .with_classification(session_classification(std::move(parts.agent_instructions)));
    std::shared_ptr<zerudur_automode::classifier::ClassifierModel> classifier;
    if (parts.classifier)
        classifier = std::make_shared<zerudur_automode::classifier::SessionClassifierModel>(std::move(parts.classifier));
    return std::make_shared<zerudur_automode::action_gate::AutomodeActionGate>(std::move(components), std::move(classifier));
}

namespace {

// The holder a blocked claim names hears that `claimant` waits: through the contention notifier when
// the session has one, else delivered here.
void tell_holder(const SessionClaims& session, const claims::ClaimDecision& decision, std::string_view claimant)
{
    if (!decision.blocked || !decision.blocked->notify_holder)
        return;
    if (session.contention)
        session.contention->notify(*decision.blocked->notify_holder, decision.blocked->key, claimant);
    else if (session.notices)
        claims::deliver_claim_block(*session.notices, session.project, decision, claimant);
}

claims::LiveSet live_set_of(const std::vector<gate::RegistryMember>& members)
{
    claims::LiveSet live;
    for (const auto& member : members)
        live.insert(member.handle);
    return live;
}

} // namespace

gate::GateVerdict ClaimTableCheck::check_claims(const std::vector<std::string>& targets, std::string_view handle,
                                                const std::vector<gate::RegistryMember>& registry) const
{
    if (!m_claims.table)
        return gate::GateVerdict::allow();
    const auto decision = m_claims.table->claim(targets, handle, live_set_of(registry));
    if (decision.is_granted())
        return gate::GateVerdict::allow();
    tell_holder(m_claims, decision, handle);
    return {gate::verdict::Defer {.path = decision.blocked->key, .holder = decision.blocked->blocker}};
}

void SessionClaimsCallback::wait_for_file(std::string_view, std::string_view path)
{
    if (!m_claims.table || path.empty() || path == claims::kWholeWorktreeKey)
        return;
    const auto live = m_claims.live_sessions ? live_set_of(m_claims.live_sessions->snapshot()) : claims::LiveSet {};
    // Claiming queues the session behind whoever stands in the way (it is queued once, however
    // often it asks); a holder that has let go meanwhile means the file is the session's now.
    const auto decision = m_claims.table->claim({std::string(path)}, m_handle, live);
    if (!decision.is_granted()) {
        tell_holder(m_claims, decision, m_handle);
        return;
    }
    if (m_claims.notices)
        m_claims.notices->notify_file_freed(m_claims.project, m_handle, std::string(path)).wait();
}

} // namespace zerudur_runtime::factory
