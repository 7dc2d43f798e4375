#include "zerudur_runtime/factory/agent_factory_builders.h"

#include "platform/try.h"
#include "zerudur_automode/action_gate/automode_action_gate.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_core/run/steps/standard_run_steps.h"
#include "zerudur_router/call/chat_call.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/session_gate.h"
#include "zerudur_runtime/registry/claim_notices.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_runtime/task_observer/hub.h"
#include "zerudur_snapshot/rewinder.h"

namespace zerudur_runtime::factory {

namespace {

std::optional<std::filesystem::path> non_empty_path(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    return std::filesystem::path(text);
}

} // namespace

std::expected<AssembledSession, SpawnError> assemble_session(AssemblyRequest request)
{
    const SharedFactory& shared = *request.shared;

    // The gate's project: only for a session with a workspace root and a scope that parses.
    std::optional<zerudur_events::ProjectId> gate_project;
    if (request.workspace_root && shared.project_scope)
        gate_project = parse_project_scope(*shared.project_scope);

    // Claim table: the project's own tables for a project's session, so the registry's lease sweep
    // reaches them; the process's shared set otherwise.
    const auto& project_services = request.project_services;
    const auto& claim_set = project_services && project_services->claims ? project_services->claims : shared.claims;
    auto claim_table = request.workspace_root ? claims::ClaimTable::for_workspace(*claim_set, *request.workspace_root)
                                              : claim_set->default_table();

    // Automatic-mode gate.
    const std::shared_ptr<const AgentFactoryServices> services =
        shared.services ? shared.services : std::make_shared<const AgentFactoryServices>();
    std::shared_ptr<claims::ClaimNoticeSink> claim_notices = project_services ? project_services->claim_notices : nullptr;
    if (!claim_notices)
        claim_notices = std::make_shared<registry::ProjectClaimNotices>(shared.registry, std::nullopt);
    const auto claims_project = project_services ? std::optional {project_services->project}
                                                 : (shared.project_scope ? parse_project_scope(*shared.project_scope) : std::nullopt);
    // A holder hears that a peer waits on a pool job of its own, so a deferred write never waits for it.
    std::shared_ptr<const claims::ClaimContentionNotifier> contention;
    if (shared.blocking_pool)
        contention = std::make_shared<const claims::ClaimContentionNotifier>(claim_notices, claims_project, shared.blocking_pool);
    // `ReleaseClaim` releases in the same tables the session claims in and tells the same sink.
    auto claim_releaser = std::make_shared<const claims::ClaimReleaseService>(claim_set, claim_notices, claims_project);
    const SessionClaims session_claims {
        .table = claim_table,
        .notices = std::move(claim_notices),
        .project = claims_project,
        .live_sessions = services->coordinator,
        .contention = std::move(contention),
    };
    auto gate = build_automode_gate(AutomodeGateParts {
        .agent_instructions = request.spec.system_prompt,
        .classifier = automode_classifier_binding(request.router, gate_project),
        .rule_source = request.rule_source,
        .mode_override_source = request.mode_service,
        .live_sessions = services->coordinator,
        .claim_view = std::make_shared<const ClaimTableCheck>(session_claims),
        .gate_service = request.gate_service,
        .workflow_lookup = services->workflow_lookup,
    });

    // Per-session factory.
    auto factory = AgentFactory::create(AgentFactoryRequest {
        .base_dir = shared.base_dir,
        .default_tools = request.default_tools,
        .workspace_root = request.workspace_root,
        .project_root = request.project_root,
        .run_limits = shared.run_limits,
        .scope = shared.project_scope,
        .router = request.router,
        .action_gate = std::move(gate),
        .services = services,
        .observer_sink_source = shared.observer_hub,
        .claims = std::move(claim_table),
        .loaders = shared.loaders,
    });

    // Places.
    auto task_log_dir = zerudur_events::store::task_log_dir(shared.base_dir, request.task);
    const SessionHandle handle = request.handle;

    // Wiring.
    auto wiring = request.resume_log
        ? KV_TRY(reopen_session_log(factory, request.spec, request.task, std::move(*request.resume_log), shared.child_starter))
        : KV_TRY(create_session_log(factory, request.spec, request.task, shared.child_starter));
    auto writer = wiring.writer;

    // Engine-tools reader and the role hook.
    std::optional<zerudur_events::reader::EventReader> engine_tools_reader = KV_TRY(open_engine_tools_reader(*factory, request.task));
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> extra_tools;
    if (request.role_hook) {
        auto hook_tools = KV_TRY(request.role_hook(RoleHookInput {
            .task_dir = *wiring.task_dir,
            .writer = wiring.writer,
            .subagent_host = wiring.subagent_host,
        }));
        extra_tools.assign(hook_tools.begin(), hook_tools.end());
    }
    engine_tools_reader.reset();

    // Engine assembly.
    auto toolset = KV_TRY(build_role_toolset(factory, request.spec, request.task, std::move(wiring),
                                             EngineInputs {
                                                 .extra_tools = std::move(extra_tools),
                                                 .engine_switch = request.engine_switch,
                                                 .home_directory = shared.home_directory,
                                                 .notice_route = NoticeRoute::to_registry(shared.registry),
                                                 .live_sessions = shared.live_sessions,
                                                 .registry = shared.registry,
                                                 .blocking_pool = shared.blocking_pool,
                                                 .claim_releaser = std::move(claim_releaser),
                                                 .wall_clock = shared.wall_clock,
                                             }));

    // Session component.
    auto builder = std::move(toolset.builder).with_component(std::move(request.session_component));
    // The run loop's own parts: every session gets its own steps object (it holds the session's
    // binding-switch slots), the shared blocking pool, and the router's reading of a context overflow.
    builder.components.steps = std::make_unique<zerudur_core::run::steps::StandardRunSteps>();
    builder.components.blocking_pool = shared.blocking_pool;
    builder.components.is_context_overflow = &zerudur_router::call::is_context_overflow;
    // A write the gate defers for another session's claim puts this session in line for the file.
    builder.components.claims_callback = std::make_shared<SessionClaimsCallback>(session_claims, handle);

    // Observer spawn edge.
    if (request.observer_child) {
        auto appended = writer.append(zerudur_events::schema::Spawn {.child_task_id = *request.observer_child,
                                                                     .child_role = zerudur_events::schema::ChildRole::Observer,
                                                                     .spawn_method = std::string(kObserverSpawnMethod)},
                                      handle);
        if (!appended)
            return std::unexpected(SpawnError::child_store(kStepRecordObserverSpawnEdge, platform::as_cause(appended.error())));
    }

    return AssembledSession {
        .builder = std::move(builder),
        .jobs = std::move(toolset.jobs),
        .task_log_dir = std::move(task_log_dir),
        .writer = std::move(writer),
        .task = request.task,
    };
}

StandardSessionBuilders::StandardSessionBuilders(StandardBuilderParts parts)
    : m_parts(std::move(parts))
{
}

std::expected<ReadySession, SpawnError> StandardSessionBuilders::assemble(SessionBuildOrder order, RoleHook hook)
{
    SharedFactory shared = m_parts.shared;
    shared.base_dir = order.log_base;
    if (order.project)
        shared.project_scope = "project:" + order.project->to_string();

    // A project's sessions snapshot their worktree after every turn that changed it and rewind
    // through the project's rewinder. Both come from the registry, which owns the snapshotter and
    // outlives every session task it joins; the strong reference is dropped again at once.
    zerudur_core::run::WorktreeSnapshotter* snapshotter = nullptr;
    if (order.project) {
        if (auto registry = shared.registry.lock()) {
            snapshotter = registry->turn_snapshotter().get();
            if (auto rewinder = registry->project_rewinder(*order.project)) {
                auto services = shared.services ? std::make_shared<AgentFactoryServices>(*shared.services)
                                                : std::make_shared<AgentFactoryServices>();
                services->rewinder = std::move(rewinder);
                shared.services = std::move(services);
            }
        }
    }
    if (order.start_mode == StartMode::ContinueSession && !order.resume_log)
        order.resume_log = KV_TRY(open_dormant_log(order.log_base, order.task_id));

    // A project's session claims in the project's tables and tells its peers through the project's
    // notice sink; the registry makes both with the project's services on first need.
    std::shared_ptr<registry::ProjectServices> project_services;
    if (order.project) {
        if (auto owner = shared.registry.lock())
            project_services = owner->with_roster([&](registry::Roster& roster) { return owner->services_for_project(roster, *order.project); });
    }

    // A project's sessions show their activity and feed their group's observer through the project's hubs.
    if (project_services && project_services->observer_hubs)
        shared.observer_hub = project_services->observer_hubs;

    auto handle = order.role.handle;
    auto assembled = KV_TRY(assemble_session(AssemblyRequest {
        .shared = &shared,
        .router = m_parts.router,
        .rule_source = m_parts.rule_source,
        .mode_service = m_parts.mode_service,
        .gate_service = m_parts.gate_service,
        .spec = std::move(order.role),
        .task = order.task_id,
        .handle = std::move(handle),
        .workspace_root = non_empty_path(order.context.working_folder),
        .project_root = non_empty_path(order.context.project_root),
        .default_tools = order.context.tool_names,
        .resume_log = std::move(order.resume_log),
        .role_hook = std::move(hook),
        .project_services = std::move(project_services),
    }));
    if (snapshotter && assembled.builder.components.worktree)
        assembled.builder.components.snapshotter = snapshotter;
    return ReadySession {
        .session = zerudur_core::run::AgentSession {.components = std::move(assembled.builder.components)},
        .jobs = std::move(assembled.jobs),
    };
}

std::expected<ReadySession, SpawnError> StandardSessionBuilders::assemble_root_assistant(RootAssistantOrder order)
{
    return run_assembly_isolated([&]() -> std::expected<ReadySession, SpawnError> {
        // The root assistant owns no project: its log sits under the data folder and its gate has no
        // project scope.
        SharedFactory shared = m_parts.shared;
        shared.project_scope.reset();
        if (order.start_mode == StartMode::ContinueSession && !order.resume_log)
            order.resume_log = KV_TRY(open_dormant_log(shared.base_dir, order.task));
        if (order.start_mode == StartMode::NewSession)
            order.resume_log.reset();

        auto spec = tav_role_spec(*m_parts.prompts, order.task.value);
        auto handle = spec.handle;
        auto policy = order.policy ? std::move(order.policy) : (m_parts.root_assistant_rules ? m_parts.root_assistant_rules : m_parts.rule_source);
        RoleHook own_tools = [tools = std::move(order.own_tools)](RoleHookInput) mutable
            -> std::expected<std::vector<std::shared_ptr<const vaziror_ururu::Tool>>, SpawnError> { return std::move(tools); };
        auto assembled = KV_TRY(assemble_session(AssemblyRequest {
            .shared = &shared,
            .router = m_parts.router,
            .rule_source = std::move(policy),
            .mode_service = m_parts.mode_service,
            .gate_service = m_parts.gate_service,
            .spec = std::move(spec),
            .task = order.task,
            .handle = std::move(handle),
            .default_tools = std::vector<std::string>(kRootAssistantToolNames.begin(), kRootAssistantToolNames.end()),
            .resume_log = std::move(order.resume_log),
            .role_hook = std::move(own_tools),
        }));
        return ReadySession {
            .session = zerudur_core::run::AgentSession {.components = std::move(assembled.builder.components)},
            .jobs = std::move(assembled.jobs),
        };
    });
}

const RolePrompts& StandardSessionBuilders::prompts() const
{
    return *m_parts.prompts;
}

} // namespace zerudur_runtime::factory
