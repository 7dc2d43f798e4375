#include "vudivir_iduz/views/host_views.h"

#include <algorithm>

namespace vudivir_iduz::views {

namespace registry = zerudur_runtime::registry;
using live_event::ProjectPauseReason;

namespace {

live_event::PauseScope pause_scope_of(registry::BudgetCap cap)
{
    switch (cap) {
    case registry::BudgetCap::Project:
        return live_event::PauseScope::Project;
    case registry::BudgetCap::Global:
        return live_event::PauseScope::Global;
    case registry::BudgetCap::Box:
        return live_event::PauseScope::Device;
    }
    return live_event::PauseScope::Project;
}

live_event::MaintenanceOp maintenance_op_of(registry::MaintenanceOperation operation)
{
    return operation == registry::MaintenanceOperation::BoxUpdate ? live_event::MaintenanceOp::Update : live_event::MaintenanceOp::Export;
}

// Amounts are never negative on the wire; a negative one in the roster would be a bookkeeping fault.
std::uint64_t amount(std::int64_t usd_micros)
{
    return usd_micros < 0 ? 0 : static_cast<std::uint64_t>(usd_micros);
}

} // namespace

std::optional<ProjectPauseReason> project_pause_reason_of(const registry::HoldKind& hold, const registry::HoldRecord* record)
{
    switch (hold.kind) {
    case registry::HoldKind::Kind::OperatorPause:
        return ProjectPauseReason {ProjectPauseReason::Operator {}};
    case registry::HoldKind::Kind::Archived:
        return std::nullopt;
    case registry::HoldKind::Kind::Budget:
        return ProjectPauseReason {ProjectPauseReason::Budget {
            pause_scope_of(hold.cap), record ? amount(record->spent_usd_micros) : 0, record ? amount(record->cap_usd_micros) : 0}};
    case registry::HoldKind::Kind::OutOfCredits:
        return ProjectPauseReason {ProjectPauseReason::OutOfCredits {}};
    case registry::HoldKind::Kind::Maintenance:
        return ProjectPauseReason {ProjectPauseReason::Maintenance {maintenance_op_of(hold.operation)}};
    }
    return std::nullopt;
}

ProjectRuntimeState project_runtime_state(registry::StandardCoordinatorRegistry& coordinator, const zerudur_events::ProjectId& project)
{
    auto view = coordinator.project_view(project);
    if (!view)
        return {};
    ProjectRuntimeState state {.faulted = view->faulted, .fault = view->fault};
    if (!view->hold)
        return state;
    const registry::HoldRecord* record = nullptr;
    registry::PauseDecisionView pauses;
    if (view->hold->kind == registry::HoldKind::Kind::Budget) {
        // The amounts of the hold that covers the project: its own cap first, else the wider one
        // of the same kind.
        pauses = coordinator.pause_decision_view();
        const auto own = registry::PauseScope::of_project(project);
        for (const auto& [scope, hold_record] : pauses.budget_holds) {
            if (!(hold_record.kind == *view->hold))
                continue;
            if (scope == own) {
                record = &hold_record;
                break;
            }
            if (!record && (scope.kind != registry::PauseScope::Kind::Project))
                record = &hold_record;
        }
    }
    state.paused = project_pause_reason_of(*view->hold, record);
    return state;
}

live_event::ProjectView project_view_of(const state::ProjectSummary& entry, const ProjectRuntimeState& runtime)
{
    return live_event::ProjectView {
        .id = entry.id.value,
        .name = entry.name,
        .path = entry.path.string(),
        .lifecycle = std::string(state::project_status_name(entry.status)),
        .health = runtime.faulted ? "faulted" : "healthy",
        .fault = runtime.fault,
        .phase = std::nullopt,
        .last_active = entry.last_active_ms,
        .paused = runtime.paused,
    };
}

std::optional<std::string> current_project_phase(std::span<const ProjectPhaseEntry> phases, const zerudur_events::ProjectId& project)
{
    const ProjectPhaseEntry* latest = nullptr;
    for (const auto& entry : phases) {
        if (entry.project != project || entry.phase.empty())
            continue;
        if (!latest || entry.seq >= latest->seq)
            latest = &entry;
    }
    if (!latest)
        return std::nullopt;
    return latest->phase;
}

live_event::ProjectView project_view_with_phase(const state::ProjectSummary& entry, const ProjectRuntimeState& runtime,
                                                std::span<const ProjectPhaseEntry> phases)
{
    auto view = project_view_of(entry, runtime);
    view.phase = current_project_phase(phases, entry.id);
    return view;
}

live_event::ConversationView conversation_view_of(const state::ConversationEntry& entry)
{
    auto status = live_event::ConversationStatus::Pending;
    switch (entry.status) {
    case state::ConversationStatus::Pending:
        status = live_event::ConversationStatus::Pending;
        break;
    case state::ConversationStatus::Active:
        status = live_event::ConversationStatus::Active;
        break;
    case state::ConversationStatus::Archived:
        status = live_event::ConversationStatus::Archived;
        break;
    }
    return live_event::ConversationView {
        .id = entry.id.value,
        .title = entry.title,
        .created = entry.created_ms,
        .last_active = entry.last_active_ms,
        .status = status,
        .pinned = entry.pinned,
    };
}

live_event::PauseTarget pause_target_view(const registry::PauseScope& scope)
{
    using live_event::PauseTarget;
    const platform::Uuid project = scope.project ? scope.project->value : platform::Uuid {};
    switch (scope.kind) {
    case registry::PauseScope::Kind::Global:
        return PauseTarget {PauseTarget::Global {}};
    case registry::PauseScope::Kind::Project:
        return PauseTarget {PauseTarget::Project {project}};
    case registry::PauseScope::Kind::Workflow:
        return PauseTarget {PauseTarget::Workflow {project, scope.workflow.value_or(std::string {})}};
    case registry::PauseScope::Kind::Session:
        return PauseTarget {PauseTarget::Session {scope.session.value_or(std::string {})}};
    }
    return PauseTarget {PauseTarget::Global {}};
}

live_event::PauseStateView pause_state_view_of(const registry::PauseDecisionView& pauses, bool admission_denied)
{
    live_event::PauseStateView view {.admission_denied = admission_denied, .parked_by_maintenance = pauses.parked_by_maintenance};
    for (const auto& [scope, decision] : pauses.operator_decisions) {
        view.operator_decisions.push_back(live_event::OperatorPauseDecision {
            pause_target_view(scope), decision == registry::OperatorDecision::Paused ? live_event::PauseDecision::Paused : live_event::PauseDecision::Resumed});
    }
    for (const auto& [scope, hold] : pauses.budget_holds) {
        view.budget_holds.push_back(live_event::BudgetHold {pause_target_view(scope), pause_scope_of(hold.kind.cap), amount(hold.spent_usd_micros),
                                                            amount(hold.cap_usd_micros)});
    }
    for (const auto& [scope, hold] : pauses.out_of_credits)
        view.out_of_credits.push_back(pause_target_view(scope));
    for (const auto& [scope, hold] : pauses.maintenance_holds)
        view.maintenance_holds.push_back(live_event::MaintenanceHold {pause_target_view(scope), maintenance_op_of(hold.kind.operation)});
    return view;
}

std::string task_id_text(const zerudur_events::TaskId& task)
{
    return task.to_string();
}

} // namespace vudivir_iduz::views
