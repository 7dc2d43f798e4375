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

} // namespace zerudur_runtime::factory
