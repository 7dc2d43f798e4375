#include "zerudur_runtime/factory/entry_points.h"

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_events/error.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/observer_assembly.h"
#include "zerudur_runtime/factory/orchestrator_assembly.h"
#include "zerudur_runtime/factory/resumed_subagent.h"
#include "zerudur_runtime/factory/worktree_snapshotter.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_snapshot/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace zerudur_runtime::factory {

namespace {

namespace reg = registry;
namespace run = zerudur_core::run;

constexpr std::string_view kLogTarget = "zerudur_runtime::factory::entry_points";
constexpr std::string_view kNoToolReadiness = "the Orchestrator assembled without reporting tool readiness";

bool is_cadence_role(std::optional<AgentRole> role)
{
    return role == AgentRole::Inspector || role == AgentRole::Tester;
}

std::string project_scope_of(const zerudur_events::ProjectId& project)
{
    return "project:" + project.to_string();
}

// The pool for residue clean-up and the drain's read; a task without shared services gets one of
// its own for the moment it needs it.
std::shared_ptr<platform::BlockingPool> pool_of(const std::shared_ptr<const SessionRunServices>& services)
{
    if (services && services->blocking_pool)
        return services->blocking_pool;
    return std::make_shared<platform::BlockingPool>("session-assembly", 1);
}

void report_failed(SessionEnd end, const RegistryRef& registry, const SessionHandle& handle, const std::filesystem::path& task_dir,
                   const zerudur_events::TaskId& task, bool fresh, const std::shared_ptr<const SessionRunServices>& services)
{
    auto pool = pool_of(services);
    static_cast<void>(report_failed_assembly(
        FailedAssemblyReport {
            .end = std::move(end),
            .registry = registry,
            .handle = handle,
            .task_dir = task_dir,
            .task = task,
            .fresh = fresh ? FreshSession::Yes : FreshSession::No,
        },
        *pool));
}

// Releases the session; its log, which it owns, closes with it, so the log's writer has stopped
// when this returns.
void drain_writer_of(ReadySession ready)
{
    auto released = std::move(ready);
}

// Everything the Orchestrator's assembly task owns.
struct OrchestratorTask {
    SessionSpawnRequest request;
    OrchestratorSpawn orchestrator;
    std::filesystem::path task_dir;
    platform::CancellationToken stop_token;
};

enum class ReadinessKind : std::uint8_t { Ready, Cancelled, Stopped, Fenced, Failed };

struct Readiness {
    ReadinessKind kind = ReadinessKind::Ready;
    StandupError error {};
};

// The readiness stage: a cancelled session token wins over a stop, and both win over a readiness
// that completes at the same moment; the same order decides during the group observer's birth.
Readiness await_orchestrator_readiness(platform::OneshotReceiver<ToolReadinessOperation>& slot,
                                       const platform::CancellationToken& session_token, const platform::CancellationToken& stop_token,
                                       const std::optional<ObserverBirth>& birth)
{
    const platform::CancellationToken either;
    auto on_session = session_token.on_cancel([either] { either.cancel(); });
    auto on_stop = stop_token.on_cancel([either] { either.cancel(); });
    auto decided = [&]() -> std::optional<Readiness> {
        if (session_token.is_cancelled())
            return Readiness {ReadinessKind::Cancelled};
        if (stop_token.is_cancelled())
            return Readiness {ReadinessKind::Stopped};
        return std::nullopt;
    };
    try {
        auto operation = slot.recv(either.stop_token());
        if (auto early = decided())
            return *early;
        if (!operation)
            return Readiness {ReadinessKind::Failed, StandupError::mechanism(std::string(kNoToolReadiness))};
        // The group's observer is born between the anchor's tools and the rest of its start-up. An
        // observer that cannot come up costs the group its oversight, not its work: the failure is
        // logged and the anchor goes on without one.
        if (birth) {
            auto born = birth_group_observer(*birth, either.stop_token());
            if (auto early = decided())
                return *early;
            if (!born)
                platform::log::warn(kLogTarget, "standup: the group's observer was not born; the group runs unobserved",
                                    {{"anchor", birth->anchor}, {"error", born.error()}});
        }
        auto ready = (*operation)(either);
        if (auto early = decided())
            return *early;
        if (ready)
            return Readiness {ReadinessKind::Ready};
        const auto kind = ready.error().kind == StandupErrorKind::ScopePaused ? ReadinessKind::Fenced : ReadinessKind::Failed;
        return Readiness {kind, std::move(ready).error()};
    } catch (...) {
        return Readiness {ReadinessKind::Failed,
                          StandupError::mechanism(fmt::format("the Orchestrator readiness task panicked: {}", current_panic_message()))};
    }
}

void orchestrator_assembly_task(OrchestratorTask task)
{
    auto& request = task.request;
    const bool fresh = request.start_mode == StartMode::NewSession;
    const auto project = task.orchestrator.project;

    auto [readiness_sender, readiness_slot] = platform::make_oneshot<ToolReadinessOperation>();
    auto built = run_assembly_isolated([&]() -> std::expected<ReadySession, SpawnError> {
        SessionBuildOrder order {
            .role = role_spec_for_session(request.builders->prompts(),
                                          SessionRoleFields {.agent_role = AgentRole::Orchestrator, .parent_handle = request.context.parent},
                                          request.task_id.value),
            .task_id = request.task_id,
            .log_base = request.data_dir,
            .start_mode = request.start_mode,
            .project = project,
            .context = request.context,
            .session_token = request.session_token,
        };
        if (!fresh)
            order.resume_log = KV_TRY(open_dormant_log(request.data_dir, request.task_id));
        return assemble_orchestrator(*request.builders, OrchestratorAssemblyRequest {
                                                            .order = std::move(order),
                                                            .provider = task.orchestrator.tools,
                                                            .readiness = std::move(readiness_sender),
                                                        });
    });
    if (!built) {
        platform::log::error(kLogTarget, fresh ? "standup: could not assemble the project's Orchestrator" : "resume: could not assemble the resumed Orchestrator",
                             {{"error", built.error().to_string()}});
        request.session_token.cancel();
        const std::string text = platform::render_chain(built.error().to_string(), built.error().cause);
        report_failed(fresh ? SessionEnd {SessionEnd::StandupFailed {text}} : SessionEnd {SessionEnd::Failed {text}}, request.registry,
                      request.handle, task.task_dir, request.task_id, fresh, request.services);
        return;
    }

    // A fresh Orchestrator births its group's observer; a resumed one finds its observer dormant
    // beneath it, and the first observation wakes it.
    std::optional<ObserverBirth> birth;
    if (fresh && task.orchestrator.birth_observer)
        birth = ObserverBirth {.registry = request.registry, .project = project, .anchor = request.handle, .parent_token = request.session_token};
    const Readiness readiness = await_orchestrator_readiness(readiness_slot, request.session_token, task.stop_token, birth);
    auto wind_down_children = [&] { await_children_wind_down(request.registry, request.handle); };
    switch (readiness.kind) {
    case ReadinessKind::Ready: {
        run::RunStart start = fresh ? run::RunStart {run::RunStart::Standup {}} : run::RunStart {run::RunStart::Resume {std::move(task.orchestrator.ruling)}};
        run_assembled_session(SessionRunInput {
            .session = std::move(built->session),
            .jobs = std::move(built->jobs),
            .run_start = std::move(start),
            .ingress = std::move(request.ingress),
            .task_id = request.task_id,
            .services = request.services,
            .label = kLabelOrchestrator,
            .registry = request.registry,
            .project_scope = project_scope_of(project),
            .handle = request.handle,
            .project = project,
            .session_token = request.session_token,
        });
        return;
    }
    case ReadinessKind::Cancelled:
        drain_writer_of(std::move(*built));
        record_session_end(request.registry, request.handle, request.task_id, SessionEnd {SessionEnd::Ended {run::RunEnd {run::RunEnd::Cancelled {}}}});
        return;
    case ReadinessKind::Stopped:
        if (auto registry = request.registry.lock())
            static_cast<void>(registry->park_scoped_sessions(reg::PauseScope::of_project(project)));
        wind_down_children();
        request.session_token.cancel();
        drain_writer_of(std::move(*built));
        record_session_end(request.registry, request.handle, request.task_id, SessionEnd {SessionEnd::Ended {run::RunEnd {run::RunEnd::Suspended {}}}});
        return;
    case ReadinessKind::Fenced:
        platform::log::info(kLogTarget, "standup: a scope fence stopped the Orchestrator's standup mid-assembly",
                            {{"anchor", request.handle}, {"message", readiness.error.text}});
        wind_down_children();
        request.session_token.cancel();
        drain_writer_of(std::move(*built));
        report_failed(SessionEnd {SessionEnd::Fenced {readiness.error.text}}, request.registry, request.handle, task.task_dir,
                      request.task_id, fresh, request.services);
        return;
    case ReadinessKind::Failed: {
        const std::string text = readiness.error.to_string();
        platform::log::error(kLogTarget, "standup: the Orchestrator did not become ready",
                             {{"anchor", request.handle}, {"error", text}});
        if (auto registry = request.registry.lock())
            registry->report_orchestrator_fault(project, request.handle, text);
        wind_down_children();
        request.session_token.cancel();
        drain_writer_of(std::move(*built));
        report_failed(fresh ? SessionEnd {SessionEnd::StandupFailed {text}} : SessionEnd {SessionEnd::Failed {text}}, request.registry,
                      request.handle, task.task_dir, request.task_id, fresh, request.services);
        return;
    }
    }
}

struct SubagentResumeTask {
    SessionSpawnRequest request;
    std::uint8_t stored_role = kNoBuiltInRole;
    std::shared_ptr<run::AnswerRoute> completion {};
    std::filesystem::path task_dir;
};

std::optional<zerudur_events::ProjectId> project_of(const SessionSpawnRequest& request)
{
    return request.project_services ? std::optional {request.project_services->project} : std::nullopt;
}

// The run of a background subagent, fresh or resumed: its final answer goes to `completion`.
void run_background_subagent(SessionSpawnRequest& request, ReadySession built, run::RunStart start,
                             std::shared_ptr<run::AnswerRoute> completion)
{
    const auto project = project_of(request);
    run_assembled_session(SessionRunInput {
        .session = std::move(built.session),
        .jobs = std::move(built.jobs),
        .run_start = std::move(start),
        .ingress = std::move(request.ingress),
        .task_id = request.task_id,
        .services = request.services,
        .label = kLabelSubagent,
        .registry = request.registry,
        .project_scope = project ? std::optional {project_scope_of(*project)} : std::nullopt,
        .handle = request.handle,
        .answer_route = std::move(completion),
        .session_token = request.session_token,
    });
}

void subagent_resume_task(SubagentResumeTask task)
{
    auto& request = task.request;
    const std::optional<zerudur_events::ProjectId> project = project_of(request);
    auto built = run_assembly_isolated([&] {
        return assemble_resumed_subagent(*request.builders, ResumedSubagentRequest {
                                                                .log_base = request.data_dir,
                                                                .task = request.task_id,
                                                                .stored_role = task.stored_role,
                                                                .parent_handle = request.context.parent.value_or(""),
                                                                .project = project,
                                                                .context = request.context,
                                                                .session_token = request.session_token,
                                                            });
    });
    if (!built) {
        platform::log::error(kLogTarget, "resume: could not assemble the resumed subagent",
                             {{"error", built.error().to_string()}});
        const std::string text = platform::render_chain(built.error().to_string(), built.error().cause);
        report_failed(SessionEnd {SessionEnd::Failed {text}}, request.registry, request.handle, task.task_dir, request.task_id, false,
                      request.services);
        return;
    }
    run_background_subagent(request, std::move(built).value(), run::RunStart {run::RunStart::SubagentResume {}}, std::move(task.completion));
}

} // namespace

std::expected<ReadySession, SpawnError> run_assembly_isolated(std::move_only_function<std::expected<ReadySession, SpawnError>()> build)
{
    try {
        return build();
    } catch (...) {
        return std::unexpected(SpawnError::mechanism(std::string(kAssemblyPanickedText), platform::make_cause(current_panic_message())));
    }
}

std::optional<platform::Task> spawn_oversight_cadence(const std::shared_ptr<const OversightLoop>& loop, std::shared_ptr<const ChurnSource> churn,
                                                      RegistryRef registry, const zerudur_events::ProjectId& project, SessionHandle parent,
                                                      platform::CancellationToken cancel, CadenceKind kind)
{
    if (!loop || !churn)
        return std::nullopt;
    std::string name = kind == CadenceKind::Inspector ? "inspector-cadence" : "tester-cadence";
    return platform::Task::spawn(std::move(name), [loop, churn = std::move(churn), registry = std::move(registry), project,
                                                   parent = std::move(parent), cancel = std::move(cancel), kind](std::stop_token stop) mutable {
        // Dropping the join handle stops the cadence as cancelling the session does.
        auto on_stop = std::stop_callback(stop, [cancel] { cancel.cancel(); });
        loop->run(std::move(churn), std::move(registry), project, std::move(parent), cancel, kind);
    });
}

SpawnedSession spawn_orchestrator_assembly(SessionSpawnRequest request, OrchestratorSpawn orchestrator)
{
    std::filesystem::path task_dir = zerudur_events::store::task_log_dir(request.data_dir, request.task_id);
    platform::CancellationToken stop_token = request.ingress.clone_token_b();
    if (request.context.project_root.empty())
        platform::panic("an Orchestrator always has a registered project root");

    std::optional<platform::Task> inspector;
    std::optional<platform::Task> tester;
    if (!request.context.working_folder.empty() && request.oversight) {
        auto churn = std::make_shared<ChurnSource>();
        churn->workspace = request.context.working_folder;
        if (request.registry.lock())
            churn->snapshot_engine = request.context.snapshot_engine;
        std::shared_ptr<const ChurnSource> shared_churn = std::move(churn);
        inspector = spawn_oversight_cadence(request.oversight, shared_churn, request.registry, orchestrator.project, request.handle,
                                            request.session_token.child(), CadenceKind::Inspector);
        tester = spawn_oversight_cadence(request.oversight, shared_churn, request.registry, orchestrator.project, request.handle,
                                         request.session_token.child(), CadenceKind::Tester);
    }

    // The store's first capture stages the whole worktree; it runs now, beside the assembly, so the
    // Orchestrator's first turn (and every other session's) pays only for its own changes.
    if (request.context.snapshot_engine && !request.context.working_folder.empty() && request.services
        && request.services->blocking_pool) {
        prime_worktree_snapshots(request.context.snapshot_engine, request.context.working_folder, request.handle,
                                 *request.services->blocking_pool, request.session_token.child());
    }

    std::string name = "orchestrator " + request.handle;
    auto session_task = platform::Task::spawn(
        std::move(name), [task = OrchestratorTask {std::move(request), std::move(orchestrator), std::move(task_dir), std::move(stop_token)}](
                             std::stop_token) mutable { orchestrator_assembly_task(std::move(task)); });
    return SpawnedSession {.session_task = std::move(session_task), .companion_a = std::move(inspector), .companion_b = std::move(tester)};
}

SpawnedSession spawn_subagent_resume_assembly(SessionSpawnRequest request, std::uint8_t stored_role,
                                              std::shared_ptr<run::AnswerRoute> completion)
{
    std::filesystem::path task_dir = zerudur_events::store::task_log_dir(request.data_dir, request.task_id);
    std::string name = "subagent " + request.handle;
    auto session_task = platform::Task::spawn(
        std::move(name), [task = SubagentResumeTask {std::move(request), stored_role, std::move(completion), std::move(task_dir)}](
                             std::stop_token) mutable { subagent_resume_task(std::move(task)); });
    return SpawnedSession {.session_task = std::move(session_task)};
}

SpawnedSession spawn_subagent_standup(SessionSpawnRequest request, ReadySession session, std::shared_ptr<run::AnswerRoute> completion)
{
    std::string name = "subagent " + request.handle;
    auto session_task = platform::Task::spawn(
        std::move(name), [request = std::move(request), session = std::move(session), completion = std::move(completion)](std::stop_token) mutable {
            run_background_subagent(request, std::move(session), run::RunStart {run::RunStart::SubagentStandup {}}, std::move(completion));
        });
    return SpawnedSession {.session_task = std::move(session_task)};
}

SpawnedSession spawn_orchestrator_session(SessionSpawnRequest request, zerudur_events::ProjectId project,
                                          std::shared_ptr<OrchestratorToolProvider> tools, std::optional<zerudur_events::schema::Ruling> ruling)
{
    return spawn_orchestrator_assembly(std::move(request),
                                       OrchestratorSpawn {.project = project, .tools = std::move(tools), .ruling = std::move(ruling)});
}

SpawnedSession respawn_background_subagent(SessionSpawnRequest request, std::uint8_t stored_role,
                                           std::shared_ptr<run::AnswerRoute> completion)
{
    return spawn_subagent_resume_assembly(std::move(request), stored_role, std::move(completion));
}

// ---- The registry's launcher.

SessionSpawnRequest FactorySessionLauncher::request_from(reg::SessionLaunch launch) const
{
    return SessionSpawnRequest {
        .data_dir = std::move(launch.data_dir),
        .builders = m_parts.builders,
        .context = std::move(launch.context),
        .ingress = std::move(launch.ingress),
        .start_mode = launch.mode,
        .handle = launch.summary.handle,
        .session_token = std::move(launch.token),
        .registry = launch.registry,
        .task_id = launch.task,
        .services = m_parts.services,
        .project_services = std::move(launch.services),
        .oversight = m_parts.oversight,
    };
}

reg::LaunchedTasks FactorySessionLauncher::spawn_orchestrator(reg::SessionLaunch launch, const zerudur_events::ProjectId& project)
{
    auto ruling = std::move(launch.ruling);
    auto spawned = spawn_orchestrator_assembly(request_from(std::move(launch)), OrchestratorSpawn {.project = project,
                                                                                                  .tools = m_parts.orchestrator_tools,
                                                                                                  .ruling = std::move(ruling),
                                                                                                  .birth_observer = m_parts.group_observers});
    return reg::LaunchedTasks {std::move(spawned.session_task), std::move(spawned.companion_a), std::move(spawned.companion_b)};
}

reg::LaunchedTasks FactorySessionLauncher::respawn_member(reg::SessionLaunch launch, const zerudur_events::ProjectId& project)
{
    if (launch.summary.role == AgentRole::Observer) {
        auto spawned = spawn_group_observer_assembly(request_from(std::move(launch)), project, std::nullopt);
        return reg::LaunchedTasks {std::move(spawned.session_task)};
    }
    if (!m_parts.members && is_cadence_role(launch.summary.role)) {
        auto spawned = spawn_cadence_peer_assembly(request_from(std::move(launch)), project, std::nullopt);
        return reg::LaunchedTasks {std::move(spawned.session_task)};
    }
    if (m_parts.members)
        return m_parts.members->respawn_member(std::move(launch), project);
    // Refused in the session's own task, after the registry has registered it, so the roster hears
    // the end the same way as for any failed resume.
    auto registry = launch.registry;
    std::string name = "resume " + launch.summary.handle;
    auto task = platform::Task::spawn(std::move(name), [registry = std::move(registry), handle = launch.summary.handle, task = launch.task,
                                                        token = launch.token](std::stop_token) {
        platform::log::error(kLogTarget, "resume: could not assemble the resumed session",
                             {{"agent", handle}, {"error", kNoMemberLauncherText}});
        record_session_end(registry, handle, task, SessionEnd {SessionEnd::Failed {std::string(kNoMemberLauncherText)}});
        token.cancel();
    });
    return reg::LaunchedTasks {std::move(task)};
}

reg::LaunchedTasks FactorySessionLauncher::respawn_background_subagent(reg::SubagentRelaunch relaunch)
{
    std::shared_ptr<run::AnswerRoute> completion;
    if (m_parts.completion_routes && relaunch.launch.context.parent)
        completion = m_parts.completion_routes->route_to_parent(relaunch.launch.summary.handle, *relaunch.launch.context.parent,
                                                                relaunch.parent_task_dir);
    // A custom agent comes as the number 31: it is rebuilt from the identity its log records.
    const auto stored_role = std::min(static_cast<std::uint8_t>(relaunch.role), kNoBuiltInRole);
    auto spawned = factory::respawn_background_subagent(request_from(std::move(relaunch.launch)), stored_role, std::move(completion));
    return reg::LaunchedTasks {std::move(spawned.session_task), std::move(spawned.companion_a), std::move(spawned.companion_b)};
}

std::optional<reg::LaunchedTasks> FactorySessionLauncher::spawn_peer(reg::SessionLaunch launch, const zerudur_events::ProjectId& project,
                                                                    reg::PeerSpawn peer)
{
    if (launch.context.role == AgentRole::Observer) {
        auto spawned = spawn_group_observer_assembly(request_from(std::move(launch)), project, std::move(peer.readiness));
        return reg::LaunchedTasks {std::move(spawned.session_task)};
    }
    if (m_parts.members)
        return m_parts.members->spawn_peer(std::move(launch), project, std::move(peer));
    // The oversight cadences' sessions are built here when no launcher of workflow members is.
    if (!is_cadence_role(launch.context.role))
        return std::nullopt;
    auto spawned = spawn_cadence_peer_assembly(request_from(std::move(launch)), project, std::move(peer.readiness));
    return reg::LaunchedTasks {std::move(spawned.session_task)};
}

std::optional<reg::LaunchedTasks> FactorySessionLauncher::spawn_leader(reg::SessionLaunch launch, const zerudur_events::ProjectId& project,
                                                                      reg::LeaderSpawn leader)
{
    if (!m_parts.members)
        return std::nullopt;
    return m_parts.members->spawn_leader(std::move(launch), project, std::move(leader));
}

std::optional<reg::LaunchedTasks> FactorySessionLauncher::start_background_subagent(reg::SessionLaunch launch, SubagentStandUp standup,
                                                                                   std::shared_ptr<run::AnswerRoute> completion)
{
    auto spawned = spawn_subagent_standup(request_from(std::move(launch)), std::move(standup.session), std::move(completion));
    return reg::LaunchedTasks {std::move(spawned.session_task), std::move(spawned.companion_a), std::move(spawned.companion_b)};
}

} // namespace zerudur_runtime::factory
