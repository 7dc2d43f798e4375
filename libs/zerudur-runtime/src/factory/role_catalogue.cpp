#include "zerudur_runtime/factory/role_catalogue.h"

#include "platform/try.h"

namespace zerudur_runtime::factory {

namespace {

using A = AgentRole;
using M = ModelRole;
using S = SenderRole;

// Several roles share a model role: the plan verifiers, the design verifiers and the plan reviewers.
constexpr std::array<RoleEntry, zerudur_events::schema::kAgentRoleCount> kCatalogue {{
    {A::Orchestrator, "orchestrator", M::Orchestrator, S::Orchestrator},
    {A::Leader, "leader", M::Leader, S::Leader},
    {A::Designer, "designer", M::Designer, S::Worker},
    {A::Planner, "planner", M::Planner, S::Planner},
    {A::Implementer, "implementer", M::Implementer, S::Worker},
    {A::Auditor, "auditor", M::Auditor, S::Worker},
    {A::Inspector, "inspector", M::Inspector, S::Worker},
    {A::Tester, "tester", M::Tester, S::Worker},
    {A::Documenter, "documenter", M::Documenter, S::Worker},
    {A::UiDesigner, "ui-designer", M::UiDesigner, S::Worker},
    {A::Verifier, "verifier", M::Verifier, S::Worker},
    {A::PlanVerifierGaps, "plan-verifier-gaps", M::PlanVerifier, S::Worker},
    {A::PlanVerifierScopeCreep, "plan-verifier-scope-creep", M::PlanVerifier, S::Worker},
    {A::DesignVerifierGaps, "design-verifier-gaps", M::DesignVerifier, S::Worker},
    {A::DesignVerifierScopeCreep, "design-verifier-scope-creep", M::DesignVerifier, S::Worker},
    {A::Explorer, "explorer", M::Explorer, S::Worker},
    {A::AuditRunner, "audit-runner", M::AuditRunner, S::Worker},
    {A::CheapCoder, "cheap-coder", M::CheapCoder, S::Worker},
    {A::Adjudicator, "adjudicator", M::Adjudicator, S::Worker},
    {A::WorkflowReviewer, "workflow-reviewer", M::WorkflowReviewer, S::Worker},
    {A::Researcher, "researcher", M::Researcher, S::Worker},
    {A::DesignReviewer, "design-reviewer", M::DesignReviewer, S::Worker},
    {A::PlanReviewerOverengineering, "plan-reviewer-overengineering", M::PlanReviewer, S::Worker},
    {A::PlanReviewerGaps, "plan-reviewer-gaps", M::PlanReviewer, S::Worker},
    {A::PlanReviewerContracts, "plan-reviewer-contracts", M::PlanReviewer, S::Worker},
    {A::PlanReviewerIndustryStandards, "plan-reviewer-industry-standards", M::PlanReviewer, S::Worker},
    {A::PartyPooper, "party-pooper", M::PartyPooper, S::Worker},
    {A::Detective, "detective", M::Detective, S::Worker},
    {A::BugHunter, "bug-hunter", M::BugHunter, S::Worker},
    {A::Observer, "observer", M::Observer, S::Worker},
    {A::AllRounder, "all-rounder", M::AllRounder, S::Worker},
}};

} // namespace

const std::array<RoleEntry, zerudur_events::schema::kAgentRoleCount>& role_catalogue()
{
    return kCatalogue;
}

const RoleEntry& role_entry(AgentRole role)
{
    const auto index = static_cast<std::size_t>(role);
    if (index >= kCatalogue.size())
        platform::panic("an AgentRole value is always one of the 31 built-in roles");
    return kCatalogue[index];
}

std::string RoleSpec::label() const
{
    if (agent_role < kCatalogue.size())
        return std::string(kCatalogue[agent_role].label);
    return custom_name ? *custom_name : std::string(kTavLabel);
}

RoleSpec role_prompt_and_label(const RolePrompts& prompts, AgentRole role, const platform::Uuid& session_id, bool one_shot)
{
    const auto& entry = role_entry(role);
    RoleSpec spec;
    spec.system_prompt = prompts.compose_role_prompt(entry.label, one_shot);
    spec.handle = make_session_handle(entry.label, session_id);
    spec.one_shot = one_shot;
    spec.sender_role = entry.sender_role;
    spec.model_role = entry.model_role;
    spec.agent_role = static_cast<std::uint8_t>(role);
    return spec;
}

RoleSpec tav_role_spec(const RolePrompts& prompts, const platform::Uuid& session_id)
{
    RoleSpec spec;
    spec.system_prompt = prompts.tav_system_prompt();
    spec.handle = make_session_handle(kTavLabel, session_id);
    spec.one_shot = false;
    spec.sender_role = SenderRole::Tav;
    spec.model_role = ModelRole::Tav;
    return spec;
}

RoleSpec custom_agent_role_spec(const RolePrompts& prompts, const CustomAgentDefinition& definition,
                                const platform::Uuid& session_id)
{
    RoleSpec spec;
    spec.system_prompt = prompts.one_shot_system_prompt(definition.body);
    spec.tool_allowlist = definition.tools;
    spec.handle = make_session_handle(definition.name, session_id);
    spec.custom_name = definition.name;
    spec.one_shot = true;
    spec.sender_role = SenderRole::Worker;
    spec.model_role = ModelRole::CustomAgent;
    return spec;
}

RoleSpec role_spec_for_session(const RolePrompts& prompts, const SessionRoleFields& fields, const platform::Uuid& session_id)
{
    auto spec = role_prompt_and_label(prompts, fields.agent_role, session_id, fields.one_shot);
    spec.observation_group = fields.observation_group;
    spec.parent_handle = fields.parent_handle;
    // An Orchestrator or a Leader is the workflow of its own team.
    if (fields.agent_role == AgentRole::Orchestrator || fields.agent_role == AgentRole::Leader)
        spec.workflow = spec.handle;
    else if (spec.observation_group)
        spec.workflow = spec.observation_group;
    else
        spec.workflow = spec.parent_handle;
    return spec;
}

} // namespace zerudur_runtime::factory
