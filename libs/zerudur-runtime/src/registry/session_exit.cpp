// The end of a session's run, Orchestrator faults, parking a scope, stopping a subtree and the
// background-jobs table of a live session.
//
// A session's task reports its end once, from its own thread. Everything that changes the tables
// happens in one holding of the roster lock, so nobody sees a faulted project whose sessions were
// not yet asked to park, nor a session that is in neither table. Broadcasts that need no lock, the
// log line and the joins of earlier ended tasks happen after it is released.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"

#include <algorithm>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::session_exit";

std::optional<ProjectId> project_of_orchestrator(const Roster& roster, const SessionHandle& handle)
{
    for (const auto& [project, orchestrator] : roster.orchestrators) {
        if (orchestrator == handle)
            return project;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::vector<platform::CancellationToken>> StandardCoordinatorRegistry::fault_project_locked(Roster& roster, const ProjectId& project,
                                                                             std::string reason,
                                                                             const SessionHandle& orchestrator,
                                                                             bool count_orchestrator)
{
    if (roster.project_faults.contains(project))
        return std::nullopt;
    roster.project_faults.emplace(project, std::move(reason));
    auto targets = scope_park_targets(roster, PauseScope::of_project(project));
    const bool listed = std::ranges::any_of(targets, [&](const auto& target) { return target.first == orchestrator; });
    if (!count_orchestrator) {
        std::erase_if(targets, [&](const auto& target) { return target.first == orchestrator; });
    } else if (!listed) {
        if (auto live = roster.live.find(orchestrator); live != roster.live.end() && live->second.summary.project == project)
            targets.emplace_back(orchestrator, live->second.park_token);
    }
    // The caller cancels them once the lock is released: cancelling runs the tokens' callbacks. Each
    // session then parks itself at its next boundary and reports back through its own exit.
    std::vector<platform::CancellationToken> tokens;
    for (auto& [handle, token] : targets)
        tokens.push_back(std::move(token));
    return tokens;
}

namespace {

std::size_t cancel_all(std::vector<platform::CancellationToken>& tokens)
{
    for (auto& token : tokens)
        token.cancel();
    return tokens.size();
}

std::string scope_text(const PauseScope& scope)
{
    switch (scope.kind) {
    case PauseScope::Kind::Global:
        return "global";
    case PauseScope::Kind::Project:
        return "project " + scope.project->to_string();
    case PauseScope::Kind::Workflow:
        return "workflow " + *scope.workflow + " of project " + scope.project->to_string();
    case PauseScope::Kind::Session:
        return "session " + *scope.session;
    }
    return {};
}

} // namespace

void StandardCoordinatorRegistry::announce_fault(const ProjectId& project, std::size_t agents_signalled)
{
    publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    platform::log::error(kLogTarget, "the Orchestrator faulted; project work is blocked and its agents were asked to park",
                         {{"project", project.to_string()}, {"agents_signalled", std::to_string(agents_signalled)}});
}

void StandardCoordinatorRegistry::on_session_exit(const SessionHandle& handle, const TaskId& task, SessionExit exit)
{
    std::optional<std::string> reason;
    if (const auto* faulted = std::get_if<session_exit::Faulted>(&exit))
        reason = faulted->reason;
    else if (const auto* failed = std::get_if<session_exit::Failed>(&exit))
        reason = failed->reason;
    const auto* parked = std::get_if<session_exit::Parked>(&exit);
    const bool terminal = std::holds_alternative<session_exit::Failed>(exit) || std::holds_alternative<session_exit::Finished>(exit);

    struct After {
        std::optional<std::pair<ProjectId, std::vector<platform::CancellationToken>>> fault;
        std::vector<platform::Task> ended_tasks;
        // The project whose claim tables the session leaves, and how much of its claims it gives up.
        std::shared_ptr<ProjectServices> claim_services;
        ClaimRelease claim_release = ClaimRelease::Everything;
        // The session's owed wake as its exit settled it: a wake that must wait for its workflow's
        // rebind, and whether the settle paid the debt outright.
        std::vector<RebindWake> rebind_wakes;
        bool debt_discharged = false;
    };
    auto after = with_roster([&](Roster& roster) {
        After result;
        if (parked && parked->cause.kind == ParkCause::Kind::AwaitingRuling) {
            if (auto live = roster.live.find(handle); live != roster.live.end()) {
                live->second.summary.frozen = 1;
                publish_roster_change(roster_change::Frozen {handle, task});
            }
            return result;
        }

        const auto orchestrated = project_of_orchestrator(roster, handle);
        if (orchestrated && reason) {
            if (auto tokens = fault_project_locked(roster, *orchestrated, *reason, handle, false))
                result.fault = std::pair {*orchestrated, std::move(*tokens)};
        }

        auto node = roster.live.extract(handle);
        if (node.empty())
            return result;
        auto entry = std::move(node.mapped());
        if (entry.summary.project && !m_shutting_down.load()) {
            if (auto services = roster.projects.find(*entry.summary.project); services != roster.projects.end())
                result.claim_services = services->second;
        }
        // The companions are only told to stop: nobody waits for them on this thread. The tasks that
        // have already ended are pruned (joined after the lock is released, which returns at once);
        // this session's own task cannot be joined from its own thread, so it waits with the rest.
        for (auto* companion : {&entry.companion_a, &entry.companion_b}) {
            if (*companion) {
                (*companion)->request_stop();
                roster.tasks.push_back(std::move(**companion));
                companion->reset();
            }
        }
        result.ended_tasks = take_finished_tasks(roster);
        if (entry.run_task) {
            roster.tasks.push_back(std::move(*entry.run_task));
            entry.run_task.reset();
        }

        auto leave = [&] {
            roster.parked.erase(handle);
            roster.rebind_owners.erase(handle);
            publish_roster_change(roster_change::Ended {handle});
        };
        if (terminal) {
            if (roster.root_session == handle)
                roster.root_session.reset();
            if (orchestrated)
                roster.orchestrators.erase(*orchestrated);
            leave();
            return result;
        }
        const bool retained = parked && parked->cause.kind == ParkCause::Kind::Retained;
        if (roster.root_session == handle && !retained) {
            roster.root_session.reset();
            leave();
            return result;
        }
        if (entry.summary.subagent != 0 && parked && parked->cause.kind == ParkCause::Kind::Completed) {
            leave();
            return result;
        }

        const auto& summary = entry.summary;
        if (summary.role == schema::AgentRole::Leader && summary.workflow && summary.project) {
            roster.rebind_owners.insert_or_assign(handle, RebindOwner {handle, *summary.workflow, std::nullopt, summary.project});
        }
        const bool bound = roster.rebind_owners.contains(handle) ||
                           (summary.parent && roster.rebind_owners.contains(*summary.parent));
        // A parked session hands on the files it holds but keeps its places in line: a file that frees
        // for it is still handed to it, and it is woken to hear so.
        result.claim_release = ClaimRelease::HeldOnly;
        roster.dormant.insert_or_assign(handle, DormantEntry {summary, std::move(entry.working_folder), task});
        if (bound)
            propagate_rebind_owners(roster);
        publish_roster_change(roster_change::WentDormant {handle});
        // A session parked by a fence is owed a wake. The settle pays it now when nothing holds the
        // session any more (the fence lifted while it was on its way out), keeps it while the fence
        // stands, and hands a workflow member's wake to its rebind; either way it is paid once.
        auto settled = settle_owed_wake(roster, handle);
        if (auto* bound = std::get_if<owed_wake_settle::Bound>(&settled))
            result.rebind_wakes.push_back(std::move(bound->wake));
        else if (std::holds_alternative<owed_wake_settle::Discharged>(settled))
            result.debt_discharged = true;
        return result;
    });
    after.ended_tasks.clear();
    bool debt_discharged = after.debt_discharged;
    if (!after.rebind_wakes.empty())
        debt_discharged = run_rebind_wakes(std::move(after.rebind_wakes)) || debt_discharged;
    if (debt_discharged)
        snapshot_owed_wakes();
    if (after.fault)
        announce_fault(after.fault->first, cancel_all(after.fault->second));
    if (after.claim_services)
        release_session_claims(handle, *after.claim_services, after.claim_release);
}

void StandardCoordinatorRegistry::fault_project_orchestrator(const ProjectId& project, const SessionHandle& orchestrator,
                                                             std::string reason)
{
    auto tokens = with_roster([&](Roster& roster) -> std::optional<std::vector<platform::CancellationToken>> {
        auto named = roster.orchestrators.find(project);
        if (named == roster.orchestrators.end() || named->second != orchestrator)
            return std::nullopt;
        auto live = roster.live.find(orchestrator);
        if (live == roster.live.end() || live->second.summary.project != project)
            return std::nullopt;
        return fault_project_locked(roster, project, std::move(reason), orchestrator, true);
    });
    if (tokens)
        announce_fault(project, cancel_all(*tokens));
}

void StandardCoordinatorRegistry::report_orchestrator_fault(const ProjectId& project, const SessionHandle& handle, std::string reason)
{
    auto tokens = with_roster([&](Roster& roster) -> std::optional<std::vector<platform::CancellationToken>> {
        auto named = roster.orchestrators.find(project);
        if (named == roster.orchestrators.end() || named->second != handle)
            return std::nullopt;
        return fault_project_locked(roster, project, std::move(reason), handle, false);
    });
    if (tokens)
        announce_fault(project, cancel_all(*tokens));
}

void StandardCoordinatorRegistry::stop_live_subtree(std::string_view handle)
{
    auto tokens = with_roster([&](const Roster& roster) {
        std::set<SessionHandle> subtree {SessionHandle(handle)};
        close_over_live_descendants(roster, subtree);
        std::vector<platform::CancellationToken> stop;
        for (const auto& member : subtree) {
            auto live = roster.live.find(member);
            if (live != roster.live.end() && live->second.summary.frozen == 0 && !live->second.inbound_closed)
                stop.push_back(live->second.session_token);
        }
        return stop;
    });
    for (auto& token : tokens)
        token.cancel();
}

std::vector<SessionHandle> StandardCoordinatorRegistry::park_scoped_sessions(const PauseScope& scope)
{
    auto targets = with_roster([&](const Roster& roster) { return scope_park_targets(roster, scope); });
    std::vector<SessionHandle> parked;
    parked.reserve(targets.size());
    for (auto& [handle, token] : targets) {
        token.cancel();
        parked.push_back(handle);
    }
    if (!parked.empty()) {
        platform::log::info(kLogTarget, "parked scoped standing project sessions to their logs",
                            {{"count", std::to_string(parked.size())}, {"scope", scope_text(scope)}});
    }
    return parked;
}

} // namespace zerudur_runtime::registry
