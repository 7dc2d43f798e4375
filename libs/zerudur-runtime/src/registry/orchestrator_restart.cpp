// The Orchestrator restart and rebind launch after a resume, and the late-bound collaborators they
// call: the host's in-flight rescan (slot 5) and its workflow rebind launcher (slot 6).
//
// When a fence lifts, work starts again from the top of each project: the host re-derives what was
// in flight, the scope's dormant Orchestrators come back, and every Orchestrator that was running
// already is asked to rebind its workflows. The roster lock is held only around table reads and the
// Orchestrators' resume, never while the host's rescan or launcher runs.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/task.h"

#include <set>

namespace zerudur_runtime::registry {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::orchestrator_restart";

// Running: live, not frozen, and still taking input.
bool is_running(const Roster& roster, const SessionHandle& handle)
{
    auto live = roster.live.find(handle);
    return live != roster.live.end() && live->second.summary.frozen == 0 && !live->second.inbound_closed &&
           !live->second.park_token.is_cancelled();
}

} // namespace

void StandardCoordinatorRegistry::set_in_flight_rescan(std::shared_ptr<InFlightRescan> rescan)
{
    m_in_flight_rescan.with_lock([&](auto& slot) {
        if (!slot)
            slot = std::move(rescan);
    });
}

void StandardCoordinatorRegistry::set_workflow_rebind_launcher(std::shared_ptr<WorkflowRebindLauncher> launcher)
{
    m_rebind_launcher.with_lock([&](auto& slot) {
        if (!slot)
            slot = std::move(launcher);
    });
}

std::shared_ptr<InFlightRescan> StandardCoordinatorRegistry::in_flight_rescan() const
{
    return m_in_flight_rescan.with_lock([](const auto& slot) { return slot; });
}

std::shared_ptr<WorkflowRebindLauncher> StandardCoordinatorRegistry::workflow_rebind_launcher() const
{
    return m_rebind_launcher.with_lock([](const auto& slot) { return slot; });
}

void StandardCoordinatorRegistry::run_in_flight_rescan(const PauseScope& scope, std::string_view panic_message)
{
    auto rescan = in_flight_rescan();
    if (!rescan)
        return;
    // On a task of its own, so a throwing rescan is contained as that task's panic.
    auto task = platform::Task::spawn("in-flight-rescan", [rescan, scope](std::stop_token) { rescan->rescan_in_flight_work(scope); });
    if (auto joined = task.join(); !joined)
        platform::log::warn(kLogTarget, panic_message, {{"join_error", joined.error().to_string()}});
}

std::vector<ProjectId> StandardCoordinatorRegistry::scope_project_ids(const PauseScope& scope)
{
    return with_roster([&](const Roster& roster) { return scope_projects(roster, scope); });
}

void StandardCoordinatorRegistry::restart_scope_orchestrators(const PauseScope& scope)
{
    run_in_flight_rescan(scope, "the in-flight rescan panicked; the scope resumes with the rebind batch as it was");

    const auto projects = scope_project_ids(scope);
    auto running = with_roster([&](const Roster& roster) {
        std::vector<ProjectId> kept;
        for (const auto& project : projects) {
            if (auto named = roster.orchestrators.find(project); named != roster.orchestrators.end() && is_running(roster, named->second))
                kept.push_back(project);
        }
        return kept;
    });

    // The authority is asked before the lock; archived, missing and unknown projects drop out silently.
    std::vector<ProjectEntry> candidates;
    for (const auto& project : scope_project_ids(scope)) {
        if (auto entry = active_project(project))
            candidates.push_back(std::move(*entry));
    }
    with_roster([&](Roster& roster) {
        for (const auto& entry : candidates) {
            if (roster.project_faults.contains(entry.id))
                continue;
            auto named = roster.orchestrators.find(entry.id);
            if (named == roster.orchestrators.end() || is_running(roster, named->second))
                continue;
            auto dormant = roster.dormant.find(named->second);
            if (dormant == roster.dormant.end())
                continue;
            (void)resume_orchestrator(roster, entry.id, entry, dormant->second.task);
        }
    });

    launch_workflow_rebinds(running, std::nullopt, LookPastOperatorPause::No);
}

void StandardCoordinatorRegistry::launch_workflow_rebinds(const std::vector<ProjectId>& projects,
                                                          const std::optional<std::string>& workflow,
                                                          LookPastOperatorPause look_past)
{
    auto launcher = workflow_rebind_launcher();
    if (!launcher)
        return;
    std::set<ProjectId> handled;
    for (const auto& project : projects) {
        if (!handled.insert(project).second)
            continue;
        auto entry = active_project(project);
        if (!entry)
            continue;
        auto request = with_roster([&](const Roster& roster) -> std::optional<WorkflowRebindRequest> {
            auto named = roster.orchestrators.find(project);
            if (named == roster.orchestrators.end())
                return std::nullopt;
            auto live = roster.live.find(named->second);
            // A frozen Orchestrator's run has ended: nothing would read the rebind until its ruling.
            if (live == roster.live.end() || live->second.inbound_closed || live->second.summary.frozen != 0)
                return std::nullopt;
            return WorkflowRebindRequest {
                .project = project,
                .project_name = entry->name,
                .project_root = entry->root.string(),
                .orchestrator = named->second,
                .inbound = live->second.inbound,
                .ingress_shared = live->second.ingress_shared,
                .workflow = workflow,
                .look_past = look_past,
            };
        });
        if (request)
            launcher->launch_workflow_rebind(std::move(*request));
    }
}

void StandardCoordinatorRegistry::resume_orchestrator_for_rebind(const ProjectId& project, const std::string& workflow,
                                                                 LookPastOperatorPause look_past)
{
    if (auto stood = stand_up_orchestrator(project, look_past); !stood) {
        platform::log::warn(kLogTarget,
                            "the Orchestrator could not be stood up for a rebind; the routed wake keeps awaiting within its bound",
                            {{"project", project.to_string()},
                             {"error", platform::render_chain(stood.error().to_string(), stood.error().cause)}});
    }
    launch_workflow_rebinds({project}, workflow, look_past);
}

} // namespace zerudur_runtime::registry
