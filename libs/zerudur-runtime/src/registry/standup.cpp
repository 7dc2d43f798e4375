// Orchestrator stand-up and resume: every project has at most one Orchestrator, and everything that
// needs it goes through `stand_up_orchestrator`, which answers the running one, resumes a parked one
// or starts a fresh one.
//
// Everything after the project authority's answer happens under one holding of the roster lock,
// including the start of the session task, so two concurrent stand-ups for one project never start
// two Orchestrators: the second finds the first in `orchestrators` and `live`.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_handle.h"

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
using zerudur_core::ingress::SessionIngress;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::standup";

SessionHandle orchestrator_handle(const TaskId& task)
{
    return factory::make_session_handle(factory::role_entry(schema::AgentRole::Orchestrator).label, task.value);
}

SessionSummary orchestrator_summary(const Roster& roster, const ProjectId& project, const ProjectEntry& entry,
                                    SessionHandle handle)
{
    return SessionSummary {
        .name = entry.name,
        .handle = std::move(handle),
        .parent = roster.root_session,
        .project = project,
        .role = schema::AgentRole::Orchestrator,
    };
}

} // namespace

SessionAssemblyContext StandardCoordinatorRegistry::orchestrator_context(Roster& roster, const std::string& root) const
{
    SessionAssemblyContext context;
    context.tool_names = m_config.tool_names;
    context.working_folder = root;
    context.assembly_duration = m_config.assembly_duration;
    context.assembly_ratio = m_config.assembly_ratio;
    context.project_root = root;
    context.parent = roster.root_session;
    context.snapshot_engine = m_snapshot_engine.with_lock([](const auto& engine) { return engine; });
    context.role = schema::AgentRole::Orchestrator;
    return context;
}

void StandardCoordinatorRegistry::start_session(Roster& roster, SessionSummary summary, std::string working_folder,
                                                SessionAssemblyContext context, std::shared_ptr<ProjectServices> services,
                                                StartMode mode, const TaskId& task,
                                                const std::function<LaunchedTasks(SessionLaunch)>& spawn)
{
    // A session the registry starts itself gets a fresh token; its spawn always yields tasks.
    (void)start_member(roster, std::move(summary), std::move(working_folder), std::move(context), std::move(services), mode,
                       task, platform::CancellationToken {},
                       [&spawn](SessionLaunch launch) -> std::optional<LaunchedTasks> { return spawn(std::move(launch)); });
}

void StandardCoordinatorRegistry::admit_live(Roster& roster, LiveEntry entry)
{
    auto summary = entry.summary;
    auto [position, inserted] = roster.live.try_emplace(summary.handle, std::move(entry));
    if (!inserted) {
        // The replaced session is told to stop; its join handles wait with the other ended tasks,
        // because dropping them here would wait for the task while the lock is held.
        auto& old = position->second;
        old.session_token.cancel();
        old.stop_switch.fire_stop();
        for (auto* handle : {&old.run_task, &old.companion_a, &old.companion_b}) {
            if (*handle)
                roster.superseded_tasks.push_back(std::move(**handle));
        }
        position->second = std::move(entry);
    }
    publish_roster_change(roster_change::Spawned {std::move(summary)});
}

SessionHandle StandardCoordinatorRegistry::resume_orchestrator(Roster& roster, const ProjectId& project,
                                                               const ProjectEntry& entry, TaskId task,
                                                               std::optional<zerudur_events::schema::Ruling> ruling)
{
    // `task` is taken by value: callers pass the dormant entry's own field, which the erase below frees.
    auto handle = orchestrator_handle(task);
    roster.dormant.erase(handle);
    auto summary = orchestrator_summary(roster, project, entry, handle);
    auto services = services_for_project(roster, project);
    auto root = entry.root.string();
    auto context = orchestrator_context(roster, root);
    context.mcp_manager = mcp_manager_for_project(roster, project);
    start_session(roster, std::move(summary), std::move(root), std::move(context), std::move(services),
                  StartMode::ContinueSession, task, [&](SessionLaunch launch) {
                      launch.ruling = std::move(ruling);
                      return m_launcher->spawn_orchestrator(std::move(launch), project);
                  });
    roster.orchestrators.insert_or_assign(project, handle);
    platform::log::info(kLogTarget, "resumed a project Orchestrator",
                        {{"project_id", project.to_string()}, {"orchestrator", handle}});
    return handle;
}

std::expected<SessionHandle, StandUpError> StandardCoordinatorRegistry::stand_up_orchestrator(const ProjectId& project)
{
    return stand_up_orchestrator(project, LookPastOperatorPause::No);
}

std::expected<SessionHandle, StandUpError> StandardCoordinatorRegistry::stand_up_orchestrator(const ProjectId& project,
                                                                                             LookPastOperatorPause look_past)
{
    auto entry = KV_TRY(active_project(project));
    const auto id = project.to_string();
    return with_roster([&](Roster& roster) -> std::expected<SessionHandle, StandUpError> {
        auto verdict = admission_check(roster, project, PauseScope::of_project(project), look_past);
        if (const auto* held = std::get_if<verdict::Held>(&verdict))
            return std::unexpected(StandUpError::runtime(hold_refusal("project " + id, held->hold, " before routing work")));
        if (const auto* faulted = std::get_if<verdict::Faulted>(&verdict)) {
            return std::unexpected(StandUpError::runtime("project " + id + " is faulted and parked: " + faulted->fault +
                                                         "; explicitly resume it after diagnosis"));
        }

        if (auto named = roster.orchestrators.find(project); named != roster.orchestrators.end()) {
            const auto handle = named->second;
            auto live = roster.live.find(handle);
            auto dormant = roster.dormant.find(handle);
            const SessionSummary* summary = live != roster.live.end()         ? &live->second.summary
                                            : dormant != roster.dormant.end() ? &dormant->second.summary
                                                                              : nullptr;
            if (summary && summary->frozen == 1) {
                return std::unexpected(StandUpError::runtime(
                    "project " + id + "'s Orchestrator is frozen awaiting an operator decision; resolve the escalation "
                                      "before routing more work"));
            }
            if (live != roster.live.end() && !live->second.inbound_closed)
                return handle;
            if (dormant != roster.dormant.end())
                return resume_orchestrator(roster, project, entry, dormant->second.task);
            return std::unexpected(
                StandUpError::runtime("project " + id + "'s Orchestrator is finishing its session transition; retry routing"));
        }

        auto services = services_for_project(roster, project);
        const TaskId task {zerudur_events::new_v7_uuid()};
        const auto minted = zerudur_events::new_v7_uuid();
        auto handle = orchestrator_handle(task);
        auto summary = orchestrator_summary(roster, project, entry, handle);
        auto root = entry.root.string();
        auto context = orchestrator_context(roster, root);
        context.mcp_manager = mcp_manager_for_project(roster, project);
        context.minted_id = minted;
        start_session(roster, std::move(summary), std::move(root), std::move(context), std::move(services),
                      StartMode::NewSession, task,
                      [&](SessionLaunch launch) { return m_launcher->spawn_orchestrator(std::move(launch), project); });
        roster.orchestrators.insert_or_assign(project, handle);
        platform::log::info(kLogTarget, "stood up the project's Orchestrator", {{"project_id", id}, {"orchestrator", handle}});
        return handle;
    });
}

} // namespace zerudur_runtime::registry
