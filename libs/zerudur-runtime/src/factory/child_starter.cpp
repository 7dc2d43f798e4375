#include "zerudur_runtime/factory/child_starter.h"

#include "zerudur_runtime/registry/live_members.h"

#include "platform/cause.h"
#include "platform/try.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/assembly_failure.h"
#include "zerudur_runtime/factory/engine_assembly.h"
#include "zerudur_runtime/factory/resumed_subagent.h"

#include <fmt/format.h>

#include <span>
#include <utility>

namespace zerudur_runtime::factory {

namespace {

namespace reg = registry;
namespace collab = vaziror_ururu::collab;

std::unexpected<collab::SpawnFailure> spawn_failure(const SpawnError& error)
{
    return std::unexpected(collab::SpawnFailure {platform::render_chain(error.to_string(), error.cause)});
}

// The registry is created before the builders it launches sessions through (the builders need a
// weak reference to it), so it is handed this forwarder first and the factory's launcher right
// after. A launch before that would be a broken wiring invariant.
class DeferredLauncher final : public reg::SessionLauncher {
public:
    void set(std::shared_ptr<reg::SessionLauncher> launcher)
    {
        m_launcher.with_lock([&](auto& slot) { slot = std::move(launcher); });
    }

    reg::LaunchedTasks spawn_orchestrator(reg::SessionLaunch launch, const zerudur_events::ProjectId& project) override
    {
        return target()->spawn_orchestrator(std::move(launch), project);
    }
    reg::LaunchedTasks respawn_member(reg::SessionLaunch launch, const zerudur_events::ProjectId& project) override
    {
        return target()->respawn_member(std::move(launch), project);
    }
    reg::LaunchedTasks respawn_background_subagent(reg::SubagentRelaunch relaunch) override
    {
        return target()->respawn_background_subagent(std::move(relaunch));
    }
    std::optional<reg::LaunchedTasks> start_background_subagent(reg::SessionLaunch launch, SubagentStandUp standup,
                                                                std::shared_ptr<zerudur_core::run::AnswerRoute> completion) override
    {
        return target()->start_background_subagent(std::move(launch), std::move(standup), std::move(completion));
    }
    std::optional<reg::LaunchedTasks> spawn_peer(reg::SessionLaunch launch, const zerudur_events::ProjectId& project,
                                                 reg::PeerSpawn peer) override
    {
        return target()->spawn_peer(std::move(launch), project, std::move(peer));
    }
    std::optional<reg::LaunchedTasks> spawn_leader(reg::SessionLaunch launch, const zerudur_events::ProjectId& project,
                                                   reg::LeaderSpawn leader) override
    {
        return target()->spawn_leader(std::move(launch), project, std::move(leader));
    }

private:
    std::shared_ptr<reg::SessionLauncher> target() const
    {
        auto launcher = m_launcher.with_lock([](const auto& slot) { return slot; });
        if (!launcher)
            platform::panic("a session was launched before the factory's launcher was wired to the registry");
        return launcher;
    }

    platform::Guarded<std::shared_ptr<reg::SessionLauncher>> m_launcher {};
};

} // namespace

std::string render_child_report(std::string_view name, const zerudur_events::TaskId& task, std::string_view outcome,
                                const StoredChildAnswer& answer, const std::optional<std::string>& summary,
                                const std::optional<std::vector<std::string>>& reports)
{
    std::string text = fmt::format("Background subagent `{}` (task {}) {}.", name, task.to_string(), outcome);
    if (answer.stored) {
        text += fmt::format("\n\nIts final answer ({} bytes) is stored in your offload store as `{}`; page the full content with Retrieve.",
                            answer.stored->size_bytes, answer.stored->offload_ref);
        if (!answer.stored->preview.empty())
            text += "\nPreview:\n" + answer.stored->preview;
    } else if (answer.error) {
        text += "\n\nIts final answer could not be stored in your offload store: " + *answer.error;
    } else {
        text += "\n\nIt gave no final answer.";
    }
    if (summary && !summary->empty())
        text += "\n\nSummary:\n" + *summary;
    if (reports && !reports->empty()) {
        text += "\n\nReports:";
        for (const auto& report : *reports)
            text += "\n- " + report;
    }
    return text;
}

void SubagentAnswerRoute::rehome_child_output(std::optional<std::string> final_answer, std::optional<std::string> summary,
                                              std::optional<std::vector<std::string>> reports)
{
    // The answer moves into the parent's own store, so the parent can page it after the child's
    // folder is long gone; a failed write still tells the parent, with the error in its place.
    StoredChildAnswer answer;
    if (final_answer && !final_answer->empty()) {
        auto stored = zerudur_events::offload::write_offload_blob(
            m_child.parent_task_dir, std::as_bytes(std::span {final_answer->data(), final_answer->size()}));
        if (stored)
            answer.stored = std::move(stored).value();
        else
            answer.error = platform::render_chain(kRehomingChildOutput, platform::as_cause(stored.error()));
    }
    const auto report = render_child_report(m_child.name, m_child.task, "completed", answer, summary, reports);
    m_notifier->notify_background_subagent_finished(BackgroundSubagentRecord {
        .outcome = BackgroundSubagentRecord::Finished {report},
        .name = m_child.name,
        .task_id = m_child.task,
        .role = m_child.role,
    });
}

void StandardChildStarter::bind_builders(std::weak_ptr<SessionBuilders> builders)
{
    m_binding.with_lock([&](Binding& binding) {
        if (binding.builders_bound)
            return;
        binding.builders = std::move(builders);
        binding.builders_bound = true;
    });
}

void StandardChildStarter::bind_spawner(std::weak_ptr<reg::SubagentSpawner> spawner)
{
    m_binding.with_lock([&](Binding& binding) {
        if (binding.spawner_bound)
            return;
        binding.spawner = std::move(spawner);
        binding.spawner_bound = true;
    });
}

std::expected<platform::Uuid, collab::SpawnFailure> StandardChildStarter::start_child(const SubagentHost& parent, collab::SpawnRequest request,
                                                                                      std::optional<std::string> label,
                                                                                      std::shared_ptr<collab::SubagentCompletionPath> completion,
                                                                                      const platform::CancellationToken& cancel)
{
    const auto binding = m_binding.with_lock([](const Binding& held) { return held; });
    const auto spawner = binding.spawner.lock();
    if (!spawner)
        return spawn_failure(SpawnError::mechanism(std::string(kNoSubagentHostWired)));
    // The `Agent` tool hands on the path engine assembly gave it; only that path knows the parent's
    // notifier, and a result with nowhere to go must not be started.
    const auto* notice_path = dynamic_cast<const SubagentNoticePath*>(completion.get());
    if (notice_path == nullptr || !notice_path->notifier())
        return spawn_failure(SpawnError::mechanism(std::string(kForeignCompletionPath)));

    if (auto live = spawner->check_live_parent(parent.handle()); !live)
        return spawn_failure(SpawnError::mechanism(std::move(live).error()));
    if (cancel.is_cancelled())
        return spawn_failure(SpawnError::mechanism("the Agent call was cancelled before its subagent could start"));

    const auto builders = binding.builders.lock();
    const auto& factory = parent.factory();
    if (!builders || !factory)
        return spawn_failure(SpawnError::mechanism(std::string(kFactoryDroppedDuringChildAssembly)));
    auto project = resolve_project_scope(*factory);
    if (!project)
        return spawn_failure(project.error());

    const auto data_dir = factory->base_dir();
    const std::string role = std::string(collab::role_name(request.role));
    SessionAssemblyContext context;
    context.tool_names = factory->default_tools();
    context.working_folder = factory->workspace_root() ? factory->workspace_root()->string() : std::string {};
    context.parent = parent.handle();
    auto assembled = assemble_child_session(ChildSessionRequest {
        .builders = builders,
        .data_dir = data_dir,
        .parent_handle = parent.handle(),
        .parent_depth = parent.delegation_depth(),
        .role = std::move(request.role),
        .mission = std::move(request.mission),
        .provenance = zerudur_events::schema::PromptSource {zerudur_events::schema::PromptSource::Agent {.handle = parent.handle()}},
        .project = *project,
        .workflow = read_genesis_workflow(data_dir, parent.handle()),
        .context = std::move(context),
        // The child obeys the `Agent` call's token: cancelling the call (or the parent it belongs to)
        // stops the child's run too.
        .session_token = cancel.child(),
        .services = m_services,
    });
    if (!assembled)
        return spawn_failure(assembled.error());

    const auto task = assembled->task_id;
    auto route = std::make_shared<SubagentAnswerRoute>(notice_path->notifier(),
                                                       SubagentAnswerRoute::Child {
                                                           .name = label && !label->empty() ? *label
                                                                                            : zerudur_events::schema::derive_agent_handle(assembled->child_handle),
                                                           .task = task,
                                                           .role = role,
                                                           .parent_task_dir = parent.task_dir(),
                                                       });
    auto registered = spawner->spawn_background_subagent(std::move(assembled).value(), std::move(route));
    if (!registered) {
        // The registry dropped the child unstarted, and with it the child's log, closed: its folder
        // can go, so a child that never stood up leaves nothing that looks like a dormant session.
        auto pool = m_services && m_services->blocking_pool ? m_services->blocking_pool
                                                            : std::make_shared<platform::BlockingPool>("child-residue", 1);
        discard_fresh_residue(zerudur_events::store::task_log_dir(data_dir, task), *pool);
        return spawn_failure(SpawnError::mechanism(std::move(registered).error()));
    }
    return task.value;
}

std::shared_ptr<zerudur_core::run::AnswerRoute> RegistryCompletionRoutes::route_to_parent(const SessionHandle& child, const SessionHandle& parent,
                                                                                         const std::filesystem::path& parent_task_dir)
{
    const auto parts = zerudur_events::split_uuid_suffix(child);
    if (!parts)
        return nullptr;
    auto notifier = std::make_shared<const BackgroundSubagentNotifier>(parent, NoticeRoute::to_registry(m_registry));
    return std::make_shared<SubagentAnswerRoute>(std::move(notifier), SubagentAnswerRoute::Child {
                                                                          .name = zerudur_events::schema::derive_agent_handle(child),
                                                                          .task = zerudur_events::TaskId {parts->uuid},
                                                                          .role = parts->prefix,
                                                                          .parent_task_dir = parent_task_dir,
                                                                      });
}

WiredSessionFactory wire_session_factory(reg::RegistryInputs inputs, StandardBuilderParts parts, FactorySessionLauncher::Parts launcher_parts)
{
    auto deferred = std::make_shared<DeferredLauncher>();
    inputs.launcher = deferred;
    auto registry = reg::StandardCoordinatorRegistry::create(std::move(inputs));

    auto starter = std::make_shared<StandardChildStarter>(launcher_parts.services);
    parts.shared.registry = registry.ref();
    parts.shared.child_starter = starter;
    // Every session registers on the registry's own map, so the bus reaches live sessions directly
    // and hands the dormant ones to the registry.
    parts.shared.live_sessions = registry->live_sessions();
    // Every session's gate reads the registry's live table: a live holder's claim blocks a rival's
    // write, and a holder that has ended blocks nobody.
    auto services = parts.shared.services ? std::make_shared<AgentFactoryServices>(*parts.shared.services)
                                          : std::make_shared<AgentFactoryServices>();
    if (!services->coordinator)
        services->coordinator = std::make_shared<const reg::RegistryLiveMembers>(registry.ref());
    parts.shared.services = std::move(services);
    auto builders = std::make_shared<StandardSessionBuilders>(std::move(parts));
    starter->bind_builders(builders);
    starter->bind_spawner(registry.shared());

    launcher_parts.builders = builders;
    if (!launcher_parts.completion_routes)
        launcher_parts.completion_routes = std::make_shared<RegistryCompletionRoutes>(registry.ref());
    auto launcher = std::make_shared<FactorySessionLauncher>(std::move(launcher_parts));
    deferred->set(launcher);
    return WiredSessionFactory {.builders = std::move(builders), .launcher = std::move(launcher), .child_starter = std::move(starter), .registry = std::move(registry)};
}

} // namespace zerudur_runtime::factory
