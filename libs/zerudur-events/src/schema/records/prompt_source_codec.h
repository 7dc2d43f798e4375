// Codecs of `PromptSource` and of the role vocabularies, shared by the run, session and escalation
// groups. The JSON names are the payload spellings; slugs never appear in JSON.
#pragma once

#include "schema/field_table.h"

#include "zerudur_events/schema/prompt_source.h"

namespace zerudur_events::schema::codec {

inline constexpr std::array<std::string_view, kSenderRoleCount> kSenderRoleNames {
    "Orchestrator", "Leader", "Planner", "Worker", "Operator", "Tav"
};

inline constexpr std::array<std::string_view, kZerudurReasonCount> kZerudurReasonNames {
    "Interrupt", "Mail", "ClaimGranted", "ClaimContended", "BackgroundComplete", "FinalReport", "Resume", "Observation",
    "CompactionDue", "ScheduledWakeup", "CronDue", "MonitorEvent", "WorkflowDrive", "EscalationNotice", "QuestionTimeout"
};

inline constexpr std::array<std::string_view, kAgentRoleCount> kAgentRoleNames {
    "Orchestrator", "Leader", "Designer", "Planner", "Implementer", "Auditor", "Inspector", "Tester", "Documenter",
    "UiDesigner", "Verifier", "PlanVerifierGaps", "PlanVerifierScopeCreep", "DesignVerifierGaps",
    "DesignVerifierScopeCreep", "Explorer", "AuditRunner", "CheapCoder", "Adjudicator", "WorkflowReviewer",
    "Researcher", "DesignReviewer", "PlanReviewerOverengineering", "PlanReviewerGaps", "PlanReviewerContracts",
    "PlanReviewerIndustryStandards", "PartyPooper", "Detective", "BugHunter", "Observer", "AllRounder"
};

inline constexpr auto kSenderRole = unit_enum<SenderRole>(kSenderRoleNames);
inline constexpr auto kZerudurReason = unit_enum<ZerudurReason>(kZerudurReasonNames);
inline constexpr auto kAgentRole = unit_enum<AgentRole>(kAgentRoleNames);

inline constexpr auto kPromptSource = tagged<PromptSource>(
    struct_alt<PromptSource::Operator>("Operator",
        record<PromptSource::Operator>("struct variant PromptSource::Operator",
            required("channel", &PromptSource::Operator::channel, kString))),
    struct_alt<PromptSource::Agent>("Agent",
        record<PromptSource::Agent>("struct variant PromptSource::Agent",
            required("handle", &PromptSource::Agent::handle, kString),
            required("role", &PromptSource::Agent::role, kSenderRole))),
    struct_alt<PromptSource::Zerudur>("Zerudur",
        record<PromptSource::Zerudur>("struct variant PromptSource::Zerudur",
            required("reason", &PromptSource::Zerudur::reason, kZerudurReason),
            optional("accountable_agent", &PromptSource::Zerudur::accountable_agent, kString))));

} // namespace zerudur_events::schema::codec
