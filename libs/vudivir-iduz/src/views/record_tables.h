// The field tables of the interface records that command replies carry (escalation_record.h,
// ipc_errors.h, role_binding_views.h, spend_records.h) and of the live event records that are also
// command replies (the session list entry, the notification, the workflow route availability). One
// table per record, shared by the text encoder, the value form and the readers. Private to the crate.
#pragma once

#include "views/view_tables.h"

#include "vudivir_iduz/views/command_results.h"
#include "vudivir_iduz/views/escalation_record.h"
#include "vudivir_iduz/views/ipc_errors.h"
#include "vudivir_iduz/views/model_role_codec.h"
#include "vudivir_iduz/views/role_binding_views.h"
#include "vudivir_iduz/views/setup_views.h"
#include "vudivir_iduz/views/spend_records.h"
#include "vudivir_iduz/state/boot_notice.h"

namespace vudivir_iduz::views::tables {

namespace rv = redozuv_ivadidad;
namespace mc = redozuv_ivadidad::models_catalog;

// Enumeration names, in the order of their enumerations: never reorder.
inline constexpr std::array<std::string_view, 3> kEscalationKindNames {"held-action", "unresolved", "stalled"};
inline constexpr std::array<std::string_view, 8> kDesignNodeBadgeNames {
    "decided", "assumed", "needs-you", "changed", "unresolved-risk", "accepted-risk", "forming", "contradiction"};
inline constexpr std::array<std::string_view, 6> kSessionRoleNames {"tav", "orchestrator", "leader", "peer", "observer", "subagent"};
inline constexpr std::array<std::string_view, 4> kEscalationFloorNames {"operator", "orchestrator", "leader", "supervisor"};
inline constexpr std::array<std::string_view, 5> kLivenessNames {"live", "stale", "unknown", "faulted", "dormant"};
inline constexpr std::array<std::string_view, 9> kNotificationKindNames {
    "ask", "question", "workflow", "escalation", "design", "credit", "budget", "safety", "cloud"};
inline constexpr std::array<std::string_view, 3> kUpdaterCodeNames {"update_check_failed", "no_update_staged", "update_install_failed"};
inline constexpr std::array<std::string_view, 5> kMemoryCodeNames {"validation", "not_found", "rate_limited", "router", "internal"};
inline constexpr std::array<std::string_view, 5> kSessionModelCodeNames {"no_such_session", "validation", "delivery", "activation", "persistence"};
inline constexpr std::array<std::string_view, 5> kEndpointKindNames {"openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan"};
inline constexpr std::array<std::string_view, 3> kPermissionModeNames {"auto", "rules_only", "accept_all"};
inline constexpr std::array<std::string_view, 4> kPlanProviderNames {"openai", "xai", "kimi", "minimax"};
inline constexpr std::array<std::string_view, 4> kSpanUnitNames {"hour", "day", "month", "year"};

inline constexpr auto kSessionRole = unit_enum<le::SessionRoleKind>(kSessionRoleNames);
inline constexpr auto kEscalationFloor = unit_enum<le::EscalationFloor>(kEscalationFloorNames);
inline constexpr auto kEndpointKind = unit_enum<rv::EndpointKind>(kEndpointKindNames);
inline constexpr auto kPermissionMode = unit_enum<le::PermissionMode>(kPermissionModeNames);

// ---- Escalations and questions.

inline constexpr auto kEscalationContextTable = record<EscalationContext>("struct EscalationContext",
    required("label", &EscalationContext::label, kString),
    optional("detail", &EscalationContext::detail, kString),
    omitted_when_absent(optional("badge", &EscalationContext::badge, unit_enum<DesignNodeBadge>(kDesignNodeBadgeNames))));

inline constexpr auto kEscalationRecordTable = record<EscalationRecord>("struct EscalationEntryView",
    required("id", &EscalationRecord::id, kString),
    required("kind", &EscalationRecord::kind, unit_enum<EscalationKind>(kEscalationKindNames)),
    required("title", &EscalationRecord::title, kString),
    required("why", &EscalationRecord::why, kString),
    required("fromRole", &EscalationRecord::from_role, kSessionRole),
    omitted_when_absent(optional("fromSessionId", &EscalationRecord::from_session_id, kString)),
    omitted_when_absent(optional("projectId", &EscalationRecord::project_id, kString)),
    required("createdAt", &EscalationRecord::created_at, kInterfaceI64),
    required("context", &EscalationRecord::context, list(RecordCodec {&kEscalationContextTable})),
    omitted_when_absent(optional("heldCommand", &EscalationRecord::held_command, kString)));
inline constexpr RecordCodec kEscalationRecord {&kEscalationRecordTable};

inline constexpr auto kParkedEscalationTable = record<ParkedEscalation>("struct ParkedEscalation",
    required("floor", &ParkedEscalation::floor, kEscalationFloor),
    required("entry", &ParkedEscalation::entry, kEscalationRecord));

inline constexpr auto kOpenQuestionGroupTable = record<OpenQuestionGroup>("struct OpenQuestionGroup",
    required("sessionId", &OpenQuestionGroup::session_id, kString),
    omitted_when_absent(optional("project", &OpenQuestionGroup::project, kUuid)),
    required("questions", &OpenQuestionGroup::questions, list(kQuestion)));

// ---- The session list entry (also the `session` of `sessionSpawned`).

inline constexpr auto kInboxEntryTable = record<le::EscalationInboxEntry>("struct ParkedEscalation",
    required("floor", &le::EscalationInboxEntry::floor, kEscalationFloor),
    required("entry", &le::EscalationInboxEntry::entry, kEncodedJson));

inline constexpr auto kSessionListEntryTable = record<le::LiveSessionView>("struct SessionListEntry",
    required("sessionId", &le::LiveSessionView::session_id, kString),
    required("role", &le::LiveSessionView::role, kSessionRole),
    omitted_when_absent(optional("agentType", &le::LiveSessionView::agent_type, kString)),
    omitted_when_absent(optional("projectId", &le::LiveSessionView::project_id, kString)),
    omitted_when_absent(optional("parentId", &le::LiveSessionView::parent_id, kString)),
    required("name", &le::LiveSessionView::name, kString),
    required("liveness", &le::LiveSessionView::liveness, unit_enum<le::SessionLiveness>(kLivenessNames)),
    required("dormant", &le::LiveSessionView::dormant, kBool),
    required("parkedFailed", &le::LiveSessionView::parked_failed, kBool),
    required("turnActive", &le::LiveSessionView::turn_active, kBool),
    omitted_when_absent(optional("openPark", &le::LiveSessionView::open_park, RecordCodec {&kInboxEntryTable})),
    omitted_when_absent(optional("title", &le::LiveSessionView::title, kString)),
    required("archived", &le::LiveSessionView::archived, kBool));

// ---- Notifications.

// A session route's `view`: "designChanges" when set, the key left out otherwise.
struct DesignChangesViewCodec {
    using Value = bool;
    [[nodiscard]] Status read(JsonReader& reader, bool& out) const
    {
        static constexpr std::array<std::string_view, 1> kNames {"designChanges"};
        VariantHead head = KV_TRY(read_variant_head(reader, kNames));
        if (head.object_form) {
            KV_TRY(read_unit_content(reader));
            KV_TRY(close_variant_object(reader));
        }
        out = true;
        return {};
    }
    void write(JsonWriter& writer, bool) const { writer.string("designChanges"); }
};

using Route = le::NotificationRoute;
inline constexpr auto kNotificationRoute = kind_tagged<Route>("kind", "internally tagged enum NotificationRoute",
    kind_alt("session", record<Route::Session>("struct variant NotificationRoute::Session",
        required("sessionId", &Route::Session::session_id, kString),
        omitted_when(defaulted("view", &Route::Session::design_changes, DesignChangesViewCodec {}, +[] { return false; }),
            +[](const bool& set) { return !set; }))),
    kind_alt("escalation", record<Route::Escalation>("struct variant NotificationRoute::Escalation",
        required("escalationId", &Route::Escalation::escalation_id, kString))),
    kind_alt("spendLimits", record<Route::SpendLimits>("struct variant NotificationRoute::SpendLimits")),
    kind_alt("account", record<Route::Account>("struct variant NotificationRoute::Account")),
    kind_alt("credits", record<Route::Credits>("struct variant NotificationRoute::Credits")),
    kind_alt("models", record<Route::Models>("struct variant NotificationRoute::Models",
        required("role", &Route::Models::role, kString))),
    kind_alt("cloud", record<Route::Cloud>("struct variant NotificationRoute::Cloud")),
    kind_alt("cloudBox", record<Route::CloudBox>("struct variant NotificationRoute::CloudBox",
        required("logicalBoxId", &Route::CloudBox::logical_box_id, kString))),
    kind_alt("cloudProject", record<Route::CloudProject>("struct variant NotificationRoute::CloudProject",
        required("logicalBoxId", &Route::CloudProject::logical_box_id, kString),
        omitted_when_absent(optional("projectId", &Route::CloudProject::project_id, kUuid)))));

inline constexpr auto kNotificationTable = record<le::NotificationRecord>("struct NotificationEntry",
    required("id", &le::NotificationRecord::id, kInterfaceU64),
    required("kind", &le::NotificationRecord::kind, unit_enum<le::NotificationKind>(kNotificationKindNames)),
    required("title", &le::NotificationRecord::title, kString),
    required("body", &le::NotificationRecord::body, kString),
    omitted_when_absent(optional("project", &le::NotificationRecord::project, kString)),
    required("since", &le::NotificationRecord::since, kInterfaceI64),
    required("route", &le::NotificationRecord::route, kNotificationRoute));

inline constexpr auto kRouteAvailabilityTable = record<le::WorkflowRouteAvailabilityChanged>("struct WorkflowRouteAvailability",
    required("sessionId", &le::WorkflowRouteAvailabilityChanged::session_id, kString),
    required("projectId", &le::WorkflowRouteAvailabilityChanged::project_id, kUuid),
    required("workflowId", &le::WorkflowRouteAvailabilityChanged::workflow_id, kString),
    required("leaderSessionId", &le::WorkflowRouteAvailabilityChanged::leader_session_id, kString),
    required("generation", &le::WorkflowRouteAvailabilityChanged::generation, kInterfaceU64),
    required("available", &le::WorkflowRouteAvailabilityChanged::available, kBool));

// ---- Command error records.

inline constexpr auto kUpdaterErrorTable = record<UpdaterIpcError>("struct UpdaterIpcError",
    required("code", &UpdaterIpcError::code, unit_enum<UpdaterErrorCode>(kUpdaterCodeNames)),
    required("message", &UpdaterIpcError::message, kString));
inline constexpr auto kMemoryErrorTable = record<MemoryIpcError>("struct MemoryIpcError",
    required("code", &MemoryIpcError::code, unit_enum<MemoryErrorCode>(kMemoryCodeNames)),
    required("message", &MemoryIpcError::message, kString),
    omitted_when_absent(optional("retry_after_secs", &MemoryIpcError::retry_after_secs, kU32)));
inline constexpr auto kSessionModelErrorTable = record<SessionModelIpcError>("struct SessionModelIpcError",
    required("code", &SessionModelIpcError::code, unit_enum<SessionModelErrorCode>(kSessionModelCodeNames)),
    required("message", &SessionModelIpcError::message, kString));

// ---- Bindings, permission modes, role changes, plan models.

inline constexpr auto kModelBindingTable = record<rv::ModelBinding>("struct ModelBinding",
    required("model", &rv::ModelBinding::model, kString),
    required("upstream", &rv::ModelBinding::upstream, kString),
    omitted_when_absent(optional("effort", &rv::ModelBinding::effort, kString)),
    omitted_when(defaulted("kind", &rv::ModelBinding::kind, kEndpointKind, +[] { return rv::EndpointKind::Openrouter; }),
        +[](const rv::EndpointKind& kind) { return kind == rv::EndpointKind::Openrouter; }));
inline constexpr RecordCodec kModelBinding {&kModelBindingTable};

inline constexpr auto kRoleBindingViewTable = record<RoleBindingView>("struct RoleBindingView",
    required("role", &RoleBindingView::role, kModelRole),
    required("defaultBinding", &RoleBindingView::default_binding, kModelBinding),
    optional("overrideBinding", &RoleBindingView::override_binding, kModelBinding),
    required("effectiveBinding", &RoleBindingView::effective_binding, kModelBinding),
    required("contextTokens", &RoleBindingView::context_tokens, kU32),
    required("contextWindow", &RoleBindingView::context_window, kU32),
    required("compactionStatus", &RoleBindingView::compaction_status, kString));

inline constexpr auto kChatPostureTable = record<ChatPermissionPosture>("struct ChatPermissionPosture",
    required("mode", &ChatPermissionPosture::mode, kPermissionMode),
    required("subtree", &ChatPermissionPosture::subtree, kBool));
inline constexpr auto kPermissionModeViewTable = record<SessionPermissionModeView>("struct SessionPermissionModeView",
    required("effective", &SessionPermissionModeView::effective, kPermissionMode),
    optional("own", &SessionPermissionModeView::own, RecordCodec {&kChatPostureTable}),
    required("standing", &SessionPermissionModeView::standing, kPermissionMode),
    required("inherited", &SessionPermissionModeView::inherited, kBool));

inline constexpr auto kCatalogModelTable = record<mc::CatalogModel>("struct CatalogModelEntry",
    required("id", &mc::CatalogModel::id, kString),
    required("name", &mc::CatalogModel::name, kString),
    optional("context_length", &mc::CatalogModel::context_length, kInterfaceU64),
    optional("pricing_prompt", &mc::CatalogModel::pricing_prompt, kFiniteDouble),
    optional("pricing_completion", &mc::CatalogModel::pricing_completion, kFiniteDouble),
    required("supports_tools", &mc::CatalogModel::supports_tools, kBool),
    required("supports_reasoning", &mc::CatalogModel::supports_reasoning, kBool),
    required("reasoning_efforts", &mc::CatalogModel::reasoning_efforts, list(kString)),
    optional("default_effort", &mc::CatalogModel::default_effort, kString),
    required("reasoning_mandatory", &mc::CatalogModel::reasoning_mandatory, kBool),
    required("recommended_for", &mc::CatalogModel::recommended_for, list(kModelRole)),
    required("kind", &mc::CatalogModel::kind, kEndpointKind));
inline constexpr auto kPlanModelFailureTable = record<PlanModelFailure>("struct PlanModelFailure",
    required("provider", &PlanModelFailure::provider, unit_enum<le::PlanProvider>(kPlanProviderNames)),
    required("message", &PlanModelFailure::message, kString));
inline constexpr auto kPlanModelListTable = record<PlanModelList>("struct PlanModelList",
    required("models", &PlanModelList::models, list(RecordCodec {&kCatalogModelTable})),
    required("failures", &PlanModelList::failures, list(RecordCodec {&kPlanModelFailureTable})));

// ---- Spend analytics.

using Window = AnalyticsWindow;
inline constexpr auto kAnalyticsWindow = kind_tagged<Window>("kind", "internally tagged enum AnalyticsWindow",
    kind_alt("allTime", record<Window::AllTime>("struct variant AnalyticsWindow::AllTime")),
    kind_alt("today", record<Window::Today>("struct variant AnalyticsWindow::Today")),
    kind_alt("span", record<Window::Span>("struct variant AnalyticsWindow::Span",
        required("unit", &Window::Span::unit, unit_enum<SpanUnit>(kSpanUnitNames)),
        required("count", &Window::Span::count, kU32))));

inline constexpr auto kSpendTotalsTable = record<SpendTotals>("struct SpendTotals",
    required("usdMicros", &SpendTotals::usd_micros, kU64),
    required("planCreditsMicros", &SpendTotals::plan_credits_micros, kU64),
    required("tokens", &SpendTotals::tokens, kU64),
    required("calls", &SpendTotals::calls, kU64),
    required("unpricedCalls", &SpendTotals::unpriced_calls, kU64));
inline constexpr RecordCodec kSpendTotals {&kSpendTotalsTable};

inline constexpr auto kSubtreeSpendTable = record<SubtreeSpend>("struct SubtreeSpend",
    required("window", &SubtreeSpend::window, kAnalyticsWindow),
    required("own", &SubtreeSpend::own, kSpendTotals),
    required("subtree", &SubtreeSpend::subtree, kSpendTotals),
    required("subtreeAgents", &SubtreeSpend::subtree_agents, kU32),
    required("unreadableLogs", &SubtreeSpend::unreadable_logs, kU64));

inline constexpr auto kProjectSpendTable = record<ProjectSpend>("struct ProjectSpend",
    optional("projectId", &ProjectSpend::project_id, kUuid),
    required("name", &ProjectSpend::name, kString),
    required("usdMicros", &ProjectSpend::usd_micros, kU64),
    required("planCreditsMicros", &ProjectSpend::plan_credits_micros, kU64),
    required("tokens", &ProjectSpend::tokens, kU64),
    required("calls", &ProjectSpend::calls, kU64));
inline constexpr auto kModelSpendTable = record<ModelSpend>("struct ModelSpend",
    required("model", &ModelSpend::model, kString),
    required("usdMicros", &ModelSpend::usd_micros, kU64),
    required("planCreditsMicros", &ModelSpend::plan_credits_micros, kU64),
    required("calls", &ModelSpend::calls, kU64),
    required("tokens", &ModelSpend::tokens, kU64));
inline constexpr auto kRoleSpendTable = record<RoleSpend>("struct RoleSpend",
    required("role", &RoleSpend::role, kString),
    required("usdMicros", &RoleSpend::usd_micros, kU64),
    required("planCreditsMicros", &RoleSpend::plan_credits_micros, kU64),
    required("tokens", &RoleSpend::tokens, kU64),
    required("calls", &RoleSpend::calls, kU64));
inline constexpr auto kWorkflowSpendTable = record<WorkflowSpend>("struct WorkflowSpend",
    required("workflowId", &WorkflowSpend::workflow_id, kString),
    optional("projectId", &WorkflowSpend::project_id, kUuid),
    required("projectName", &WorkflowSpend::project_name, kString),
    required("usdMicros", &WorkflowSpend::usd_micros, kU64),
    required("planCreditsMicros", &WorkflowSpend::plan_credits_micros, kU64),
    required("tokens", &WorkflowSpend::tokens, kU64),
    required("calls", &WorkflowSpend::calls, kU64));
inline constexpr auto kDailySpendTable = record<DailySpend>("struct DailySpend",
    required("dayEpochMs", &DailySpend::day_epoch_ms, kI64),
    required("usdMicros", &DailySpend::usd_micros, kU64),
    required("planCreditsMicros", &DailySpend::plan_credits_micros, kU64),
    required("tokens", &DailySpend::tokens, kU64));

inline constexpr auto kSpendReportTable = record<SpendReport>("struct SpendReport",
    required("window", &SpendReport::window, kAnalyticsWindow),
    required("generatedAtEpochMs", &SpendReport::generated_at_epoch_ms, kI64),
    required("totalUsdMicros", &SpendReport::total_usd_micros, kU64),
    required("prevTotalUsdMicros", &SpendReport::prev_total_usd_micros, kU64),
    optional("deltaPct", &SpendReport::delta_pct, kFiniteDouble),
    required("totalCalls", &SpendReport::total_calls, kU64),
    required("totalTokens", &SpendReport::total_tokens, kU64),
    required("unpricedCalls", &SpendReport::unpriced_calls, kU64),
    required("totalPlanCreditsMicros", &SpendReport::total_plan_credits_micros, kU64),
    required("totalEstimatedUsdMicros", &SpendReport::total_estimated_usd_micros, kU64),
    required("activeProjects", &SpendReport::active_projects, kU32),
    required("byProject", &SpendReport::by_project, list(RecordCodec {&kProjectSpendTable})),
    required("byModel", &SpendReport::by_model, list(RecordCodec {&kModelSpendTable})),
    required("byRole", &SpendReport::by_role, list(RecordCodec {&kRoleSpendTable})),
    required("byFeature", &SpendReport::by_feature, list(RecordCodec {&kWorkflowSpendTable})),
    required("daily", &SpendReport::daily, list(RecordCodec {&kDailySpendTable})),
    required("unreadableLogs", &SpendReport::unreadable_logs, kU64));

// ---- Setup presets and model endpoints.

inline constexpr std::array<std::string_view, 5> kPresetIdNames {"minimum", "cheaper", "balanced", "better", "openai_plan"};
inline constexpr auto kPresetViewTable = record<PresetView>("struct PresetView",
    required("id", &PresetView::id, unit_enum<rv::PresetId>(kPresetIdNames)),
    required("name", &PresetView::name, kString),
    required("blurb", &PresetView::blurb, kString),
    required("is_default", &PresetView::is_default, kBool),
    required("bindings", &PresetView::bindings, role_map(kModelBinding)));
inline constexpr auto kDataPolicyTable = record<EndpointDataPolicy>("struct EndpointDataPolicy",
    required("training", &EndpointDataPolicy::training, kBool),
    required("retains_prompts", &EndpointDataPolicy::retains_prompts, kBool));
inline constexpr auto kEndpointViewTable = record<EndpointView>("struct EndpointView",
    required("tag", &EndpointView::tag, kString),
    required("provider_name", &EndpointView::provider_name, kString),
    required("context_length", &EndpointView::context_length, kU64),
    required("supports_tools", &EndpointView::supports_tools, kBool),
    required("supports_reasoning", &EndpointView::supports_reasoning, kBool),
    optional("pricing_prompt", &EndpointView::pricing_prompt, kFiniteDouble),
    optional("pricing_completion", &EndpointView::pricing_completion, kFiniteDouble),
    optional("max_completion_tokens", &EndpointView::max_completion_tokens, kU64),
    optional("data_policy", &EndpointView::data_policy, RecordCodec {&kDataPolicyTable}));

// ---- Results of the role-binding, design and update commands.

inline constexpr auto kRoleBindingSetResultTable = record<RoleBindingSetResult>("struct RoleBindingSetResult",
    required("session", &RoleBindingSetResult::session, RecordCodec {&kRoleBindingViewTable}),
    required("affectedChats", &RoleBindingSetResult::affected_chats, kInterfaceU64),
    required("deferredChats", &RoleBindingSetResult::deferred_chats, kInterfaceU64));

inline constexpr auto kDesignCommitStateTable = record<DesignCommitState>("struct DesignCommitState",
    omitted_when_absent(optional("current", &DesignCommitState::current, kBool)));
inline constexpr auto kDesignViewTable = record<DesignView>("struct DesignView",
    required("nodes", &DesignView::nodes, list(kDesignNode)),
    required("signable", &DesignView::signable, kBool),
    omitted_when_absent(optional("committed", &DesignView::committed, RecordCodec {&kDesignCommitStateTable})));

inline constexpr std::array<std::string_view, 3> kDesignChangeKindNames {"added", "removed", "changed"};
inline constexpr std::array<std::string_view, 11> kDesignNodeFieldNames {
    "title", "body", "why", "provenance", "status", "risk", "notes", "kind", "facet", "parent", "order"};
inline constexpr auto kDesignFieldChangeTable = record<DesignFieldChange>("struct DesignFieldChange",
    required("field", &DesignFieldChange::field, unit_enum<DesignNodeField>(kDesignNodeFieldNames)),
    omitted_when_absent(optional("before", &DesignFieldChange::before, kString)),
    omitted_when_absent(optional("after", &DesignFieldChange::after, kString)));
inline constexpr auto kDesignNodeChangeTable = record<DesignNodeChange>("struct DesignNodeChange",
    required("id", &DesignNodeChange::id, kString),
    required("change", &DesignNodeChange::change, unit_enum<DesignChangeKind>(kDesignChangeKindNames)),
    required("title", &DesignNodeChange::title, kString),
    required("body", &DesignNodeChange::body, kString),
    required("kind", &DesignNodeChange::kind, unit_enum<schema::DesignNodeKind>(kDesignNodeKindNames)),
    required("path", &DesignNodeChange::path, list(kString)),
    required("fields", &DesignNodeChange::fields, list(RecordCodec {&kDesignFieldChangeTable})));
inline constexpr auto kDesignChangeSetTable = record<DesignChangeSet>("struct DesignChangeSet",
    required("nodes", &DesignChangeSet::nodes, list(RecordCodec {&kDesignNodeChangeTable})));

inline constexpr auto kSignOffStage = tagged<SignOffStage>(
    unit_alt<SignOffStage::SignOff>("sign-off"),
    unit_alt<SignOffStage::Review>("review"),
    unit_alt<SignOffStage::ReviewInProgress>("review-in-progress"),
    unit_alt<SignOffStage::Reconnecting>("reconnecting"),
    newtype_alt<SignOffStage::RecoveryFailed>("recovery-failed", &SignOffStage::RecoveryFailed::reason, kString),
    unit_alt<SignOffStage::Unavailable>("unavailable"));

inline constexpr auto kUpdateCheckResultTable = record<UpdateCheckResult>("struct UpdateCheckResult",
    required("found", &UpdateCheckResult::found, kBool),
    optional("version", &UpdateCheckResult::version, kString),
    optional("notes", &UpdateCheckResult::notes, kString));

// ---- Boot notices: each dropped entry is its name under the key of its kind, then `why`.

using BootNotice = state::BootNotice;
using rv::LoadNote;
inline constexpr auto kDroppedRuleTable = record<LoadNote>("struct DroppedPermissionRule",
    required("rule", &LoadNote::subject, kString), required("why", &LoadNote::message, kString));
inline constexpr auto kDroppedSetupTable = record<LoadNote>("struct DroppedSavedSetup",
    required("setup", &LoadNote::subject, kString), required("why", &LoadNote::message, kString));
inline constexpr auto kDroppedServerTable = record<LoadNote>("struct DroppedMcpServer",
    required("server", &LoadNote::subject, kString), required("why", &LoadNote::message, kString));
inline constexpr auto kDroppedBindingTable = record<LoadNote>("struct DroppedRoleBinding",
    required("role", &LoadNote::subject, kString), required("why", &LoadNote::message, kString));

inline constexpr auto kBootNotice = kind_tagged<BootNotice>("kind", "internally tagged enum BootNotice",
    kind_alt("settingsReset", record<BootNotice::SettingsReset>("struct variant BootNotice::SettingsReset",
        required("backupPath", &BootNotice::SettingsReset::backup_path, kString),
        required("detail", &BootNotice::SettingsReset::detail, kString))),
    kind_alt("permissionRulesDropped", record<BootNotice::PermissionRulesDropped>("struct variant BootNotice::PermissionRulesDropped",
        required("rules", &BootNotice::PermissionRulesDropped::rules, list(RecordCodec {&kDroppedRuleTable})))),
    kind_alt("savedSetupsDropped", record<BootNotice::SavedSetupsDropped>("struct variant BootNotice::SavedSetupsDropped",
        required("setups", &BootNotice::SavedSetupsDropped::setups, list(RecordCodec {&kDroppedSetupTable})))),
    kind_alt("mcpServersDropped", record<BootNotice::McpServersDropped>("struct variant BootNotice::McpServersDropped",
        required("servers", &BootNotice::McpServersDropped::servers, list(RecordCodec {&kDroppedServerTable})))),
    kind_alt("roleBindingsDropped", record<BootNotice::RoleBindingsDropped>("struct variant BootNotice::RoleBindingsDropped",
        required("bindings", &BootNotice::RoleBindingsDropped::bindings, list(RecordCodec {&kDroppedBindingTable})))));

} // namespace vudivir_iduz::views::tables
