// The field tables of the host's interface records (view_codec.h, plan_usage.h,
// design_node_view.h): one table per record, shared by the encoder, both readers and the live
// event encoder, so the forms cannot drift apart. Private to the crate.
#pragma once

#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/views/design_node_view.h"
#include "vudivir_iduz/views/interface_codec.h"
#include "vudivir_iduz/views/plan_usage.h"

#include <array>
#include <string_view>

namespace vudivir_iduz::views::tables {

using namespace platform::codec;
using views::kind_alt;
using views::kind_tagged;
namespace le = live_event;
namespace schema = zerudur_events::schema;

// Enumeration names, in the order of their enumerations: never reorder.
inline constexpr std::array<std::string_view, 3> kPauseScopeNames {"project", "global", "device"};
inline constexpr std::array<std::string_view, 2> kMaintenanceOpNames {"export", "update"};
inline constexpr std::array<std::string_view, 2> kPauseDecisionNames {"paused", "resumed"};
inline constexpr std::array<std::string_view, 3> kConversationStatusNames {"pending", "active", "archived"};
inline constexpr std::array<std::string_view, 6> kDesignNodeKindNames {"design", "feature", "task", "aspect", "item", "surface"};
inline constexpr std::array<std::string_view, 3> kDesignFacetNames {"happy-path", "edge-cases", "rules"};
inline constexpr std::array<std::string_view, 4> kDesignProvenanceNames {"stated", "sensible-default", "assumed", "needs-your-call"};
inline constexpr std::array<std::string_view, 3> kDesignStatusNames {"draft", "confirmed", "changed"};

inline constexpr auto kPauseScope = unit_enum<le::PauseScope>(kPauseScopeNames);
inline constexpr auto kMaintenanceOp = unit_enum<le::MaintenanceOp>(kMaintenanceOpNames);
inline constexpr auto kPauseDecision = unit_enum<le::PauseDecision>(kPauseDecisionNames);
inline constexpr auto kConversationStatus = unit_enum<le::ConversationStatus>(kConversationStatusNames);

// ---- Pause vocabulary.

inline constexpr auto kPauseTarget = kind_tagged<le::PauseTarget>("kind", "internally tagged enum PauseTarget",
    kind_alt("global", record<le::PauseTarget::Global>("struct variant PauseTarget::Global")),
    kind_alt("project", record<le::PauseTarget::Project>("struct variant PauseTarget::Project",
        required("projectId", &le::PauseTarget::Project::project_id, kUuid))),
    kind_alt("workflow", record<le::PauseTarget::Workflow>("struct variant PauseTarget::Workflow",
        required("projectId", &le::PauseTarget::Workflow::project_id, kUuid),
        required("workflowId", &le::PauseTarget::Workflow::workflow_id, kString))),
    kind_alt("session", record<le::PauseTarget::Session>("struct variant PauseTarget::Session",
        required("sessionId", &le::PauseTarget::Session::session_id, kString))));

inline constexpr auto kProjectPauseReason = kind_tagged<le::ProjectPauseReason>("kind", "internally tagged enum ProjectPauseReason",
    kind_alt("operator", record<le::ProjectPauseReason::Operator>("struct variant ProjectPauseReason::Operator")),
    kind_alt("budget", record<le::ProjectPauseReason::Budget>("struct variant ProjectPauseReason::Budget",
        required("scope", &le::ProjectPauseReason::Budget::scope, kPauseScope),
        required("spentUsdMicros", &le::ProjectPauseReason::Budget::spent_usd_micros, kInterfaceU64),
        required("capUsdMicros", &le::ProjectPauseReason::Budget::cap_usd_micros, kInterfaceU64))),
    kind_alt("out_of_credits", record<le::ProjectPauseReason::OutOfCredits>("struct variant ProjectPauseReason::OutOfCredits")),
    kind_alt("maintenance", record<le::ProjectPauseReason::Maintenance>("struct variant ProjectPauseReason::Maintenance",
        required("op", &le::ProjectPauseReason::Maintenance::op, kMaintenanceOp))));

inline constexpr auto kOperatorDecisionTable = record<le::OperatorPauseDecision>("struct OperatorDecision",
    required("target", &le::OperatorPauseDecision::target, kPauseTarget),
    required("decision", &le::OperatorPauseDecision::decision, kPauseDecision));
inline constexpr RecordCodec kOperatorDecision {&kOperatorDecisionTable};

inline constexpr auto kBudgetHoldTable = record<le::BudgetHold>("struct BudgetHold",
    required("target", &le::BudgetHold::target, kPauseTarget),
    required("scope", &le::BudgetHold::scope, kPauseScope),
    required("spentUsdMicros", &le::BudgetHold::spent_usd_micros, kInterfaceU64),
    required("capUsdMicros", &le::BudgetHold::cap_usd_micros, kInterfaceU64));
inline constexpr RecordCodec kBudgetHold {&kBudgetHoldTable};

inline constexpr auto kMaintenanceHoldTable = record<le::MaintenanceHold>("struct MaintenanceHold",
    required("target", &le::MaintenanceHold::target, kPauseTarget),
    required("op", &le::MaintenanceHold::op, kMaintenanceOp));
inline constexpr RecordCodec kMaintenanceHold {&kMaintenanceHoldTable};

inline constexpr auto kPauseStateTable = record<le::PauseStateView>("struct PauseDecisionView",
    required("operatorDecisions", &le::PauseStateView::operator_decisions, list(kOperatorDecision)),
    required("budgetHolds", &le::PauseStateView::budget_holds, list(kBudgetHold)),
    required("outOfCredits", &le::PauseStateView::out_of_credits, list(kPauseTarget)),
    required("maintenanceHolds", &le::PauseStateView::maintenance_holds, list(kMaintenanceHold)),
    defaulted("admissionDenied", &le::PauseStateView::admission_denied, kBool, +[] { return false; }),
    required("parkedByMaintenance", &le::PauseStateView::parked_by_maintenance, kInterfaceU64));
inline constexpr RecordCodec kPauseState {&kPauseStateTable};

// ---- Projects and conversations.

inline constexpr auto kProjectViewTable = record<le::ProjectView>("struct ProjectView",
    required("id", &le::ProjectView::id, kUuid),
    required("name", &le::ProjectView::name, kString),
    required("path", &le::ProjectView::path, kString),
    required("lifecycle", &le::ProjectView::lifecycle, kString),
    required("health", &le::ProjectView::health, kString),
    optional("fault", &le::ProjectView::fault, kString),
    optional("phase", &le::ProjectView::phase, kString),
    required("lastActive", &le::ProjectView::last_active, kInterfaceU64),
    optional("paused", &le::ProjectView::paused, kProjectPauseReason));
inline constexpr RecordCodec kProjectView {&kProjectViewTable};

inline constexpr auto kConversationViewTable = record<le::ConversationView>("struct ConversationView",
    required("id", &le::ConversationView::id, kUuid),
    required("title", &le::ConversationView::title, kString),
    required("created", &le::ConversationView::created, kInterfaceU64),
    required("lastActive", &le::ConversationView::last_active, kInterfaceU64),
    required("status", &le::ConversationView::status, kConversationStatus),
    required("pinned", &le::ConversationView::pinned, kBool));
inline constexpr RecordCodec kConversationView {&kConversationViewTable};

// ---- Questions and answers.

inline constexpr auto kQuestionOptionTable = record<le::QuestionOption>("struct QuestionOption",
    required("label", &le::QuestionOption::label, kString),
    required("description", &le::QuestionOption::description, kString));
inline constexpr auto kQuestionTable = record<le::QuestionView>("struct UserQuestion",
    required("questionId", &le::QuestionView::question_id, kString),
    required("header", &le::QuestionView::header, kString),
    required("prompt", &le::QuestionView::prompt, kString),
    required("options", &le::QuestionView::options, list(RecordCodec {&kQuestionOptionTable})),
    required("multiSelect", &le::QuestionView::multi_select, kBool));
inline constexpr RecordCodec kQuestion {&kQuestionTable};
inline constexpr auto kAnswerTable = record<le::AnswerView>("struct UserAnswer",
    required("questionId", &le::AnswerView::question_id, kString),
    required("selected", &le::AnswerView::selected, list(kString)),
    optional("freeText", &le::AnswerView::free_text, kString));
inline constexpr RecordCodec kAnswer {&kAnswerTable};

// ---- Plan usage.

inline constexpr auto kPlanUsageWindowTable = record<PlanUsageWindow>("struct PlanUsageWindow",
    required("usedPercent", &PlanUsageWindow::used_percent, kFiniteDouble),
    optional("windowMinutes", &PlanUsageWindow::window_minutes, kInterfaceI64),
    optional("resetsAt", &PlanUsageWindow::resets_at, kInterfaceI64));
inline constexpr RecordCodec kPlanUsageWindow {&kPlanUsageWindowTable};
inline constexpr auto kPlanUsageFamilyTable = record<PlanUsageFamily>("struct PlanUsageFamily",
    required("label", &PlanUsageFamily::label, kString),
    required("limitReached", &PlanUsageFamily::limit_reached, kBool),
    optional("primary", &PlanUsageFamily::primary, kPlanUsageWindow),
    optional("secondary", &PlanUsageFamily::secondary, kPlanUsageWindow));
inline constexpr RecordCodec kPlanUsageFamily {&kPlanUsageFamilyTable};
inline constexpr auto kPlanCreditsTable = record<PlanCredits>("struct PlanCredits",
    required("hasCredits", &PlanCredits::has_credits, kBool),
    required("unlimited", &PlanCredits::unlimited, kBool),
    required("overageLimitReached", &PlanCredits::overage_limit_reached, kBool),
    optional("balance", &PlanCredits::balance, kFiniteDouble));
inline constexpr RecordCodec kPlanCredits {&kPlanCreditsTable};
inline constexpr auto kPlanUsageTable = record<PlanUsageView>("struct PlanUsageView",
    optional("planType", &PlanUsageView::plan_type, kString),
    required("allowed", &PlanUsageView::allowed, kBool),
    required("limitReached", &PlanUsageView::limit_reached, kBool),
    optional("limitReachedType", &PlanUsageView::limit_reached_type, kString),
    optional("primary", &PlanUsageView::primary, kPlanUsageWindow),
    optional("secondary", &PlanUsageView::secondary, kPlanUsageWindow),
    required("families", &PlanUsageView::families, list(kPlanUsageFamily)),
    required("credits", &PlanUsageView::credits, kPlanCredits));
inline constexpr RecordCodec kPlanUsage {&kPlanUsageTable};

// ---- Design nodes.

// A member of the event log's node, named as a member of the view that extends it.
template <typename Member>
constexpr Member DesignNodeView::*node_member(Member schema::DesignNode::*member)
{
    return member;
}

inline constexpr auto kDesignRiskTable = record<schema::Risk>("struct DesignRisk",
    required("description", &schema::Risk::description, kString),
    required("resolvable", &schema::Risk::resolvable, kBool),
    required("acknowledged", &schema::Risk::acknowledged, kBool));
inline constexpr auto kDesignNoteTable = record<schema::DesignNote>("struct DesignNote",
    required("seq", &schema::DesignNote::seq, kInterfaceI64),
    required("text", &schema::DesignNote::text, kString));
inline constexpr auto kDesignRollupTable = record<DesignRollupCounts>("struct DesignRollupCounts",
    required("needsYou", &DesignRollupCounts::needs_you, kU32),
    required("changed", &DesignRollupCounts::changed, kU32),
    required("assumed", &DesignRollupCounts::assumed, kU32));
inline constexpr auto kDesignNodeTable = record<DesignNodeView>("struct DesignNode",
    required("id", node_member(&schema::DesignNode::id), kString),
    optional("parent", node_member(&schema::DesignNode::parent), kString),
    required("kind", node_member(&schema::DesignNode::kind), unit_enum<schema::DesignNodeKind>(kDesignNodeKindNames)),
    optional("facet", node_member(&schema::DesignNode::facet), unit_enum<schema::DesignFacet>(kDesignFacetNames)),
    required("title", node_member(&schema::DesignNode::title), kString),
    required("body", node_member(&schema::DesignNode::body), kString),
    required("provenance", node_member(&schema::DesignNode::provenance), unit_enum<schema::DesignProvenance>(kDesignProvenanceNames)),
    required("status", node_member(&schema::DesignNode::status), unit_enum<schema::DesignNodeStatus>(kDesignStatusNames)),
    optional("why", node_member(&schema::DesignNode::why), kString),
    optional("risk", node_member(&schema::DesignNode::risk), RecordCodec {&kDesignRiskTable}),
    required("notes", node_member(&schema::DesignNode::notes), list(RecordCodec {&kDesignNoteTable})),
    required("order", node_member(&schema::DesignNode::order), kU32),
    required("rollup", &DesignNodeView::rollup, RecordCodec {&kDesignRollupTable}));
inline constexpr RecordCodec kDesignNode {&kDesignNodeTable};

} // namespace vudivir_iduz::views::tables
