// Scope pause and resume: the operator's pauses and the budget, credit and maintenance holds other
// parts of the host raise on the same scopes.
//
// Order matters for what survives a crash: an operator pause or resume is stored in the global
// decision log before the roster changes, so a crash after the write restores the decision at the
// next boot (and the owed-wake snapshot names whoever it had parked by then), while a crash before it
// changes nothing. Stopping sessions is only signalling: the roster lock is never held while a session
// parks, a log is written or a wake runs.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_runtime/registry/admission.h"
#include "zerudur_runtime/registry/owed_wakes.h"

namespace zerudur_runtime::registry {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::pause_resume";

struct ParkTarget {
    SessionHandle handle;
    zerudur_core::ingress::StopSwitch stop_switch;
    platform::CancellationToken park_token;
};

// The live sessions the scope covers that are not waiting for a ruling and still take input.
std::vector<ParkTarget> park_targets(const Roster& roster, const PauseScope& scope)
{
    std::vector<ParkTarget> targets;
    auto take = [&](const SessionHandle& handle, const LiveEntry& entry) {
        if (entry.summary.frozen == 0 && !entry.inbound_closed)
            targets.push_back({handle, entry.stop_switch, entry.park_token});
    };
    if (scope.kind == PauseScope::Kind::Session) {
        if (auto live = roster.live.find(*scope.session); live != roster.live.end())
            take(live->first, live->second);
        return targets;
    }
    std::set<SessionHandle> members;
    if (scope.kind == PauseScope::Kind::Workflow)
        members = workflow_members(roster, *scope.project, scope);
    for (const auto& [handle, entry] : roster.live) {
        const bool covered = scope.kind == PauseScope::Kind::Global
            || (scope.kind == PauseScope::Kind::Project && entry.summary.project == scope.project)
            || (scope.kind == PauseScope::Kind::Workflow && members.contains(handle));
        if (covered)
            take(handle, entry);
    }
    return targets;
}

std::optional<HoldRecord> maintenance_along(const Roster& roster, const PauseScope& scope)
{
    for (const auto& link : scope_chain(roster, scope)) {
        if (auto found = roster.maintenance_holds.find(link); found != roster.maintenance_holds.end())
            return found->second;
    }
    return std::nullopt;
}

} // namespace

std::expected<void, StandUpError> StandardCoordinatorRegistry::pause_scope(const PauseScope& scope, const HoldKind& hold)
{
    return pause_scope(scope, HoldRecord {.kind = hold});
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::pause_scope(const PauseScope& scope, HoldRecord hold)
{
    using Kind = HoldKind::Kind;
    if (hold.kind.kind == Kind::Archived)
        return std::unexpected(StandUpError::runtime("archive is not a pause — use archive_session, whose marker no scope resume can clear"));
    const bool operator_pause = hold.kind.kind == Kind::OperatorPause;
    const bool maintenance = hold.kind.kind == Kind::Maintenance;
    KV_TRY(validate_scope(scope));
    if (operator_pause)
        KV_TRY(persist_pause_decision(scope, true));

    struct Outcome {
        std::vector<ParkTarget> targets;
        std::vector<ProjectId> projects;
        bool owed_changed = false;
        std::optional<SessionHandle> root {};
    };
    std::unique_lock fence(m_pause_lock);
    auto outcome = with_roster([&](Roster& roster) {
        switch (hold.kind.kind) {
        case Kind::OperatorPause:
            record_pause(roster, scope);
            break;
        case Kind::Maintenance:
            roster.maintenance_holds.insert_or_assign(scope, hold);
            break;
        default:
            roster.holds.insert_or_assign(scope, hold);
            break;
        }
        Outcome taken {park_targets(roster, scope), scope_projects(roster, scope)};
        for (const auto& target : taken.targets) {
            if (roster.root_session == target.handle)
                continue;
            if (maintenance) {
                roster.parked[target.handle].insert(kParkReasonMaintenance);
                continue;
            }
            const auto before = roster.owed_wakes.find(target.handle);
            const std::optional<std::uint8_t> was = before == roster.owed_wakes.end() ? std::nullopt : std::optional(before->second);
            record_owed_wake(roster, target.handle, operator_pause ? OwedBy::OperatorPause : OwedBy::Hold);
            const auto after = roster.owed_wakes.find(target.handle);
            if (after != roster.owed_wakes.end() && was != after->second)
                taken.owed_changed = true;
        }
        taken.root = roster.root_session;
        (void)m_pause_changes.send(build_pause_decision_view(roster));
        return taken;
    });
    // Cancelling runs the tokens' callbacks, so the signals go out after the roster lock; the pause
    // lock keeps a resume from re-driving the debts recorded above before the sessions were told.
    for (const auto& target : outcome.targets) {
        target.stop_switch.fire_stop();
        if (outcome.root != target.handle)
            target.park_token.cancel();
    }
    fence.unlock();
    if (outcome.owed_changed)
        snapshot_owed_wakes();
    if (!outcome.targets.empty()) {
        platform::log::info(kLogTarget, "paused a scope and told its live sessions to park",
                            {{"sessions", std::to_string(outcome.targets.size())}, {"hold", std::string(hold_description(hold.kind))}});
    }
    for (const auto& project : outcome.projects)
        publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::resume_scope(const PauseScope& scope)
{
    KV_TRY(validate_scope(scope));
    auto maintenance = with_roster([&](const Roster& roster) { return maintenance_along(roster, scope); });
    if (maintenance) {
        return std::unexpected(StandUpError::runtime("This scope is " + std::string(hold_description(maintenance->kind))
                                                     + "; the fence clears on its own when the operation finishes — resume then."));
    }
    KV_TRY(persist_pause_decision(scope, false));

    std::unique_lock fence(m_pause_lock);
    auto projects = with_roster([&](Roster& roster) {
        record_resume(roster, scope);
        std::erase_if(roster.holds, [&](const auto& hold) {
            return hold.second.kind.kind == HoldKind::Kind::OutOfCredits && covers(roster, scope, hold.first);
        });
        for (auto parked = roster.parked.begin(); parked != roster.parked.end();) {
            const auto& handle = parked->first;
            if (!roster.live.contains(handle) && !roster.dormant.contains(handle)) {
                parked = roster.parked.erase(parked);
                continue;
            }
            const auto own = PauseScope::of_session(handle);
            if (covers(roster, scope, own) && !maintenance_along(roster, own)) {
                parked->second.erase(kParkReasonMaintenance);
                if (parked->second.empty()) {
                    record_owed_wake(roster, handle, OwedBy::Hold);
                    parked = roster.parked.erase(parked);
                    continue;
                }
            }
            ++parked;
        }
        auto touched = scope_projects(roster, scope);
        (void)m_pause_changes.send(build_pause_decision_view(roster));
        return touched;
    });
    fence.unlock();
    restart_scope_orchestrators(scope);
    redrive_owed_wakes();
    for (const auto& project : projects)
        publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::pause_project_scope(const ProjectId& project, const HoldKind& hold)
{
    return pause_scope(PauseScope::of_project(project), hold);
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::resume_project_scope(const ProjectId& project)
{
    return resume_scope(PauseScope::of_project(project));
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::clear_hold(const PauseScope& scope)
{
    KV_TRY(validate_scope(scope));
    auto [unblocked, projects] = with_roster([&](Roster& roster) {
        roster.holds.erase(scope);
        const bool free = !hold_for(roster, scope).has_value();
        auto touched = scope_projects(roster, scope);
        (void)m_pause_changes.send(build_pause_decision_view(roster));
        return std::pair {free, std::move(touched)};
    });
    if (unblocked) {
        restart_scope_orchestrators(scope);
        redrive_owed_wakes();
    }
    for (const auto& project : projects)
        publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::clear_maintenance_hold(const PauseScope& scope)
{
    KV_TRY(validate_scope(scope));
    auto projects = with_roster([&](Roster& roster) {
        roster.maintenance_holds.erase(scope);
        auto touched = scope_projects(roster, scope);
        (void)m_pause_changes.send(build_pause_decision_view(roster));
        return touched;
    });
    for (const auto& project : projects)
        publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    return {};
}

std::expected<bool, StandUpError> StandardCoordinatorRegistry::resume_project(const ProjectId& project)
{
    auto entry = m_project_authority ? m_project_authority->project(project) : std::nullopt;
    if (!entry)
        return std::unexpected(StandUpError::unknown_project(project));
    enum class Step : std::uint8_t { StillParking, FaultCleared, ResumeScope };
    const auto step = with_roster([&](Roster& roster) {
        if (!roster.project_faults.contains(project))
            return Step::ResumeScope;
        for (const auto& [handle, live] : roster.live) {
            if (live.summary.project == project && live.park_token.is_cancelled())
                return Step::StillParking;
        }
        roster.project_faults.erase(project);
        return Step::FaultCleared;
    });
    switch (step) {
    case Step::StillParking:
        return std::unexpected(
            StandUpError::runtime("project " + project.to_string() + "'s agents are still parking; retry resume after they are dormant"));
    case Step::FaultCleared:
        publish_project_change(ProjectChange {project, ProjectChangeKind::FaultCleared});
        redrive_owed_wakes();
        return true;
    case Step::ResumeScope:
        break;
    }
    if (entry->status == ProjectStatus::Archived)
        return std::unexpected(StandUpError::project_archived(project));
    if (entry->status == ProjectStatus::FolderMissing)
        return std::unexpected(StandUpError::project_missing(project));
    KV_TRY(resume_scope(PauseScope::of_project(project)));
    return false;
}

} // namespace zerudur_runtime::registry
