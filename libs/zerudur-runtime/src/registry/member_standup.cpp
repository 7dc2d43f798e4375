// Leader and peer stand-up: how a supervisor's launcher puts the members of a composed workflow into
// the roster.
//
// Both follow the order of every stand-up: the project authority is asked before the roster lock;
// then, under one holding of the lock, the fences, the parent and the handle are checked, the
// factory starts the session's task and the live entry is inserted, so no park, despawn or second
// stand-up can slip in between. The factory's member spawns come from the launcher of the workflow
// members; a launcher without them refuses and the roster stays as it was. Anything the caller handed
// in (readiness sender, hand-off object) that a refusal leaves unused is dropped only after the lock
// is released, so its waiting side wakes without the lock held.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <array>
#include <filesystem>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
using zerudur_core::ingress::SessionIngress;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::member_standup";

std::string backquoted(std::string_view text)
{
    return "`" + std::string(text) + "`";
}

SessionHandle member_handle(schema::AgentRole role, const TaskId& task)
{
    return factory::make_session_handle(factory::role_entry(role).label, task.value);
}

std::vector<std::string> tester_tool_names()
{
    return {kTesterToolNames.begin(), kTesterToolNames.end()};
}

// The tools of a group observer, in order.
constexpr std::array<std::string_view, 16> kObserverToolNames = {
    "Read",          "Grep",          "Glob",     "Retrieve",  "InspectLog", "ListAgents", "ChangeManifest", "SearchMemory",
    "GetOperatorMessages", "Calculator", "CheckTime", "WebFetch", "WebSearch", "ContextUsage", "Compact", "Nudge",
};

} // namespace

std::string LaunchError::to_string() const
{
    return std::visit(
        [](const auto& error) -> std::string {
            using T = std::decay_t<decltype(error)>;
            if constexpr (std::is_same_v<T, launch_error::Failed>)
                return "could not launch the Leader: " + error.message;
            else if constexpr (std::is_same_v<T, launch_error::Fenced>)
                return "the standup was fenced: " + error.message;
            else if constexpr (std::is_same_v<T, launch_error::ResumeTargetGone>)
                return "the Leader selected for resume no longer exists: " + error.handle;
            else if constexpr (std::is_same_v<T, launch_error::ResumeTargetStanding>)
                return "the Leader selected for resume is already standing: " + error.handle;
            else
                return "the Leader selected for resume was superseded: " + error.handle;
        },
        value);
}

std::optional<LaunchedTasks> SessionLauncher::spawn_peer(SessionLaunch, const ProjectId&, PeerSpawn)
{
    return std::nullopt;
}

std::optional<LaunchedTasks> SessionLauncher::spawn_leader(SessionLaunch, const ProjectId&, LeaderSpawn)
{
    return std::nullopt;
}


bool StandardCoordinatorRegistry::start_member(Roster& roster, SessionSummary summary, std::string working_folder,
                                               SessionAssemblyContext context, std::shared_ptr<ProjectServices> services,
                                               StartMode mode, const TaskId& task, platform::CancellationToken token,
                                               const std::function<std::optional<LaunchedTasks>(SessionLaunch)>& spawn)
{
    auto [inbound, ingress] = SessionIngress::create();
    auto shared = ingress.shared();
    auto ingress_token = ingress.clone_token_a();
    auto park_token = ingress.clone_token_b();
    auto stop_switch = ingress.stop();
    auto tasks = spawn(SessionLaunch {
        .data_dir = m_data_dir,
        .services = std::move(services),
        .context = std::move(context),
        .ingress = std::move(ingress),
        .mode = mode,
        .summary = summary,
        .token = token,
        .registry = weak_from_this(),
        .task = task,
    });
    if (!tasks)
        return false;
    admit_live(roster, LiveEntry {
                           .working_folder = std::move(working_folder),
                           .summary = std::move(summary),
                           .inbound = std::move(inbound),
                           .session_token = std::move(token),
                           .run_task = std::move(tasks->run_task),
                           .ingress_shared = std::move(shared),
                           .ingress_token = std::move(ingress_token),
                           .park_token = std::move(park_token),
                           .stop_switch = std::move(stop_switch),
                           .companion_a = std::move(tasks->companion_a),
                           .companion_b = std::move(tasks->companion_b),
                       });
    return true;
}

std::expected<SessionHandle, LaunchError> StandardCoordinatorRegistry::stand_up_peer(const ProjectId& project, const SessionHandle& parent,
                                                                                   schema::AgentRole role, platform::CancellationToken token,
                                                                                   const TaskId& task,
                                                                                   std::optional<MemberReadySender> readiness)
{
    const auto id = project.to_string();
    // A group's task observer is stood up the same way, beneath its anchor (see the checks below).
    const bool observer = role == schema::AgentRole::Observer;
    // Dropped after the lock on a refusal, so the cadence waiting on it wakes with the lock released.
    std::optional<MemberReadySender> sender = std::move(readiness);
    auto entry = active_project(project);
    if (!entry)
        return std::unexpected(LaunchError::failed("project " + id + " is not launchable: " + entry.error().to_string()));

    const auto handle = member_handle(role, task);
    auto answer = with_roster([&](Roster& roster) -> std::expected<SessionHandle, LaunchError> {
        const auto parent_entry = roster.live.find(parent);
        const bool parent_live = parent_entry != roster.live.end();
        const auto scope = parent_live ? PauseScope::of_session(parent) : PauseScope::of_project(project);
        auto verdict = admission_check(roster, project, scope, LookPastOperatorPause::No);
        if (const auto* held = std::get_if<verdict::Held>(&verdict)) {
            return std::unexpected(
                LaunchError::fenced(hold_refusal("project " + id, held->hold, observer ? " before standing up an observer" : " before standing up a peer")));
        }
        if (const auto* faulted = std::get_if<verdict::Faulted>(&verdict))
            return std::unexpected(LaunchError::failed("project " + id + " is faulted and parked: " + faulted->fault));
        if (std::holds_alternative<verdict::Frozen>(verdict))
            return std::unexpected(LaunchError::failed("a frozen session cannot be stood up"));
        // A group's observer needs only its anchor standing here: the anchor's role and the state of
        // its queue do not matter.
        if (observer && (!parent_live || parent_entry->second.summary.project != project))
            return std::unexpected(LaunchError::failed("group anchor " + parent + " was torn down before its observer stood up"));
        if (!observer && (!parent_live || parent_entry->second.summary.project != project || parent_entry->second.inbound_closed))
            return std::unexpected(LaunchError::failed("peer parent " + parent + " is not a live session for project " + id));

        std::string working_folder = parent_entry->second.working_folder;
        auto services = services_for_project(roster, project);
        SessionSummary summary {
            .name = schema::derive_agent_handle(handle),
            .handle = handle,
            .parent = parent,
            .project = project,
            .role = role,
        };
        SessionAssemblyContext context;
        if (observer)
            context.tool_names = {kObserverToolNames.begin(), kObserverToolNames.end()};
        else
            context.tool_names = role == schema::AgentRole::Tester ? tester_tool_names() : m_config.tool_names;
        context.working_folder = working_folder;
        context.assembly_duration = m_config.assembly_duration;
        context.assembly_ratio = m_config.assembly_ratio;
        context.project_root = entry->root.string();
        context.group_anchor = parent;
        context.parent = parent;
        // An observer reads; it gets no MCP manager.
        if (!observer)
            context.mcp_manager = mcp_manager_for_project(roster, project);
        context.role = role;
        const bool started = start_member(roster, std::move(summary), std::move(working_folder), std::move(context), std::move(services),
                                          StartMode::NewSession, task, token, [&](SessionLaunch launch) -> std::optional<LaunchedTasks> {
                                              if (!m_launcher)
                                                  return std::nullopt;
                                              return m_launcher->spawn_peer(std::move(launch), project, PeerSpawn {std::exchange(sender, std::nullopt)});
                                          });
        if (!started)
            return std::unexpected(LaunchError::failed(std::string(kNoMemberBuilderText)));
        return handle;
    });
    sender.reset();
    if (answer && observer) {
        platform::log::info("zerudur_runtime", "stood up the group's task observer beneath its anchor", {{"project_id", id}, {"observer", handle}});
    } else if (answer) {
        platform::log::info(kLogTarget, "stood up a peer beneath a Leader",
                            {{"project_id", id}, {"peer", handle}, {"agent_type", std::string(factory::role_entry(role).label)}});
    }
    return answer;
}

std::expected<StandardCoordinatorRegistry::LeaderStandUp, LaunchError> StandardCoordinatorRegistry::stand_up_leader(
    const ProjectId& project, const SessionHandle& parent, platform::CancellationToken token, std::unique_ptr<LeaderHandoff> handoff,
    LookPastOperatorPause look_past, LeaderLaunchRequest request)
{
    const auto id = project.to_string();
    auto entry = active_project(project);
    if (!entry)
        return std::unexpected(LaunchError::failed("project " + id + " is not launchable: " + entry.error().to_string()));

    std::filesystem::path working_folder = entry->root;
    if (request.workspace) {
        working_folder = entry->root / ".kestrovin" / "worktrees" / request.workspace->name;
        std::error_code ignored;
        if (!std::filesystem::is_directory(working_folder, ignored))
            return std::unexpected(LaunchError::failed("workflow workspace " + backquoted(working_folder.string()) + " does not exist"));
    }

    const auto handle = member_handle(schema::AgentRole::Leader, request.task_id);
    auto [ready_sender, ready_receiver] = platform::make_oneshot<MemberReadiness>();
    std::optional<MemberReadySender> sender {std::move(ready_sender)};
    auto answer = with_roster([&](Roster& roster) -> std::expected<SessionHandle, LaunchError> {
        auto verdict = admission_check(roster, project, PauseScope::of_workflow(request.workflow, project), look_past);
        if (const auto* held = std::get_if<verdict::Held>(&verdict)) {
            return std::unexpected(LaunchError::fenced(
                hold_refusal("workflow " + backquoted(request.workflow) + " in project " + id, held->hold, " before launching")));
        }
        if (const auto* faulted = std::get_if<verdict::Faulted>(&verdict))
            return std::unexpected(LaunchError::failed("project " + id + " is faulted and parked: " + faulted->fault));
        if (auto archived = archived_root(roster, handle)) {
            return std::unexpected(LaunchError::fenced("leader " + backquoted(handle) + " is archived (under " + backquoted(*archived)
                                                       + "); unarchive it before launching"));
        }

        const auto parent_entry = roster.live.find(parent);
        if (parent_entry == roster.live.end() || parent_entry->second.summary.role != schema::AgentRole::Orchestrator
            || parent_entry->second.summary.project != project || parent_entry->second.inbound_closed) {
            return std::unexpected(LaunchError::failed("the Leader's parent " + parent + " is not a live Orchestrator for project " + id));
        }

        if (!request.reuse) {
            if (roster.live.contains(handle) || roster.dormant.contains(handle))
                return std::unexpected(LaunchError::failed("Leader " + handle + " is already registered"));
        } else {
            if (roster.live.contains(handle))
                return std::unexpected(LaunchError {launch_error::ResumeTargetStanding {handle}});
            const auto dormant = roster.dormant.find(handle);
            if (dormant == roster.dormant.end())
                return std::unexpected(LaunchError {launch_error::ResumeTargetGone {handle}});
            const auto& idle = dormant->second;
            if (idle.task != request.task_id || idle.summary.role != schema::AgentRole::Leader || idle.summary.project != project
                || idle.summary.parent != parent) {
                return std::unexpected(LaunchError {launch_error::ResumeTargetSuperseded {handle}});
            }
        }

        auto services = services_for_project(roster, project);
        SessionSummary summary {
            .name = schema::derive_agent_handle(handle),
            .handle = handle,
            .workflow = request.workflow,
            .parent = parent,
            .project = project,
            .role = schema::AgentRole::Leader,
        };
        SessionAssemblyContext context;
        context.tool_names = m_config.tool_names;
        context.working_folder = working_folder.string();
        context.assembly_duration = m_config.assembly_duration;
        context.assembly_ratio = m_config.assembly_ratio;
        context.project_root = entry->root.string();
        context.parent = parent;
        context.mcp_manager = mcp_manager_for_project(roster, project);
        context.role = schema::AgentRole::Leader;
        if (!request.reuse)
            context.minted_id = zerudur_events::new_v7_uuid();
        const auto mode = request.reuse ? StartMode::ContinueSession : StartMode::NewSession;
        const bool started = start_member(roster, std::move(summary), working_folder.string(), std::move(context), std::move(services), mode,
                                          request.task_id, token, [&](SessionLaunch launch) -> std::optional<LaunchedTasks> {
                                              if (!m_launcher)
                                                  return std::nullopt;
                                              return m_launcher->spawn_leader(std::move(launch), project,
                                                                              LeaderSpawn {
                                                                                  .handoff = std::move(handoff),
                                                                                  .readiness = std::move(*std::exchange(sender, std::nullopt)),
                                                                                  .workflow = request.workflow,
                                                                              });
                                          });
        if (!started)
            return std::unexpected(LaunchError::failed(std::string(kNoMemberBuilderText)));

        if (request.reuse) {
            // The reused Leader's dormant team works in the new workflow's folder from now on.
            for (const auto& member : collect_subtree(roster, handle)) {
                if (auto found = roster.dormant.find(member); found != roster.dormant.end() && member != handle)
                    found->second.working_folder = working_folder.string();
            }
            roster.dormant.erase(handle);
        }
        return handle;
    });
    sender.reset();
    handoff.reset();
    if (!answer)
        return std::unexpected(std::move(answer).error());
    platform::log::info(kLogTarget, "stood up a Leader to run a composed workflow", {{"project_id", id}, {"leader", *answer}});
    return LeaderStandUp {.handle = std::move(*answer), .ready = std::move(ready_receiver)};
}

} // namespace zerudur_runtime::registry
