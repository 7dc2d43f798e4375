// Background subagent stand-up: the registry's two calls of every `Agent` spawn.
//
// The child arrives assembled (its log, genesis and engine were made by the factory); the registry
// only decides whether its parent may still have it, registers it as a live session beneath the
// parent, seeds its mission and has the launcher start its run task, all under one holding of the
// roster lock. Nothing is appended to any log here. A refused child is released only after the lock
// is, because dropping an assembled session lets go of its log writer.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/session_spawn.h"
#include "zerudur_runtime/factory/ingress_items.h"

namespace zerudur_runtime::registry {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::subagent_standup";

std::optional<zerudur_events::schema::AgentRole> summary_role(const vaziror_ururu::collab::ChildRole& role)
{
    if (const auto* built_in = std::get_if<vaziror_ururu::collab::AgentRole>(&role))
        return *built_in;
    return std::nullopt; // a custom agent has no built-in role to list
}

} // namespace

std::optional<std::string_view> spawning_refusal_text(const AdmissionVerdict& verdict)
{
    if (std::holds_alternative<verdict::Held>(verdict))
        return kSpawnScopePaused;
    if (std::holds_alternative<verdict::Faulted>(verdict))
        return kSpawnProjectFaulted;
    if (std::holds_alternative<verdict::Frozen>(verdict))
        return kSpawnParentFrozen;
    return std::nullopt;
}

std::optional<LaunchedTasks> SessionLauncher::start_background_subagent(SessionLaunch, factory::SubagentStandUp,
                                                                        std::shared_ptr<zerudur_core::run::AnswerRoute>)
{
    return std::nullopt;
}

std::expected<void, std::string> StandardCoordinatorRegistry::check_live_parent(std::string_view parent)
{
    return with_roster([&](const Roster& roster) -> std::expected<void, std::string> {
        const auto found = roster.live.find(SessionHandle(parent));
        if (found == roster.live.end() || found->second.inbound_closed)
            return std::unexpected(std::string(kSpawnParentNotLive));
        const auto scope = PauseScope::of_session(SessionHandle(parent));
        if (const auto& project = found->second.summary.project) {
            if (auto refusal = spawning_refusal_text(admission_check(roster, *project, scope, LookPastOperatorPause::No)))
                return std::unexpected(std::string(*refusal));
            return {};
        }
        // A session of the root assistant's tree: only holds on its own chain can stop it.
        if (hold_for(roster, scope))
            return std::unexpected(std::string(kSpawnScopePaused));
        return {};
    });
}

std::expected<void, std::string> StandardCoordinatorRegistry::spawn_background_subagent(
    factory::SubagentStandUp standup, std::shared_ptr<zerudur_core::run::AnswerRoute> completion)
{
    // Held here until the lock is released; moved into the launch only once nothing can refuse.
    std::optional<factory::SubagentStandUp> child {std::move(standup)};
    const SessionHandle child_handle = child->child_handle;
    const SessionHandle parent_handle = child->parent_handle;
    const std::string role_name {vaziror_ururu::collab::role_name(child->role)};

    auto registered = with_roster([&](Roster& roster) -> std::expected<void, std::string> {
        const auto parent = roster.live.find(parent_handle);
        if (parent == roster.live.end() || parent->second.inbound_closed)
            return std::unexpected(std::string(kSpawnParentEnded));
        const auto project = parent->second.summary.project;
        std::string working_folder = parent->second.working_folder;

        SessionSummary summary {
            .name = zerudur_events::schema::derive_agent_handle(child_handle),
            .handle = child_handle,
            .parent = parent_handle,
            .project = project,
            .subagent = 1,
            .role = summary_role(child->role),
        };

        auto [inbound, ingress] = zerudur_core::ingress::SessionIngress::create();
        if (!inbound.send(factory::new_directive_envelope(child->provenance, std::move(child->mission))))
            return std::unexpected(std::string(kSpawnMissionNotSeeded));
        if (!m_launcher)
            return std::unexpected(std::string(kSpawnNoRunLauncher));

        auto shared = ingress.shared();
        auto ingress_token = ingress.clone_token_a();
        auto park_token = ingress.clone_token_b();
        auto stop_switch = ingress.stop();
        platform::CancellationToken token = child->session_token;

        SessionAssemblyContext context;
        context.tool_names = m_config.tool_names;
        context.working_folder = working_folder;
        context.assembly_duration = m_config.assembly_duration;
        context.assembly_ratio = m_config.assembly_ratio;
        context.parent = parent_handle;
        context.role = summary.role.value_or(zerudur_events::schema::AgentRole::Explorer);
        std::shared_ptr<ProjectServices> services;
        if (project) {
            services = services_for_project(roster, *project);
            context.mcp_manager = mcp_manager_for_project(roster, *project);
        } else {
            context.mcp_manager = m_config.global_mcp_manager;
        }
        const TaskId task = child->task_id;
        auto tasks = m_launcher->start_background_subagent(
            SessionLaunch {
                .data_dir = m_data_dir,
                .services = std::move(services),
                .context = std::move(context),
                .ingress = std::move(ingress),
                .mode = StartMode::NewSession,
                .summary = summary,
                .token = token,
                .registry = weak_from_this(),
                .task = task,
            },
            std::move(*child), std::move(completion));
        child.reset();
        if (!tasks)
            return std::unexpected(std::string(kSpawnNoRunLauncher));

        LiveEntry entry {
            .working_folder = std::move(working_folder),
            .summary = summary,
            .inbound = std::move(inbound),
            .session_token = std::move(token),
            .run_task = std::move(tasks->run_task),
            .ingress_shared = std::move(shared),
            .ingress_token = std::move(ingress_token),
            .park_token = std::move(park_token),
            .stop_switch = std::move(stop_switch),
        };
        // A handle carries a fresh task id, so an entry under it is a session registered twice: the
        // older one is told to stop.
        admit_live(roster, std::move(entry));
        return {};
    });
    child.reset();
    if (!registered)
        return registered;
    platform::log::info(kLogTarget, "stood up a background subagent",
                        {{"parent", parent_handle}, {"subagent", child_handle}, {"agent_type", role_name}});
    return {};
}

} // namespace zerudur_runtime::registry
