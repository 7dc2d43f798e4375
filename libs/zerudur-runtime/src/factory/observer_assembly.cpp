#include "zerudur_runtime/factory/observer_assembly.h"

#include "platform/log.h"
#include "platform/try.h"
#include "vaziror_ururu/collab/nudge_tool.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/assembly_failure.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/factory/session_runner.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_runtime/task_observer/nudger.h"

namespace zerudur_runtime::factory {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::factory::observer_assembly";

struct MemberTask {
    SessionSpawnRequest request;
    zerudur_events::ProjectId project;
    std::optional<registry::MemberReadySender> readiness;
};

// The assembly task of a group observer or of a cadence peer: the observer with its `Nudge` hook,
// the peer with the common sequence alone.
void member_assembly_task(MemberTask task)
{
    auto& request = task.request;
    const bool fresh = request.start_mode == StartMode::NewSession;
    const AgentRole role = request.context.role;
    const bool observer = role == AgentRole::Observer;
    auto built = run_assembly_isolated([&]() -> std::expected<ReadySession, SpawnError> {
        const std::string anchor = request.context.group_anchor.value_or(request.context.parent.value_or(request.handle));
        SessionBuildOrder order {
            .role = role_spec_for_session(request.builders->prompts(),
                                          SessionRoleFields {.agent_role = role,
                                                             .observation_group = anchor,
                                                             .parent_handle = request.context.parent},
                                          request.task_id.value),
            .task_id = request.task_id,
            .log_base = request.data_dir,
            .start_mode = request.start_mode,
            .project = task.project,
            .context = request.context,
            .session_token = request.session_token,
        };
        if (!fresh)
            order.resume_log = KV_TRY(open_dormant_log(request.data_dir, request.task_id));
        if (!observer)
            return request.builders->assemble(std::move(order), {});
        std::shared_ptr<const task_observer::ObserverHubRegistry> hubs;
        if (request.project_services)
            hubs = request.project_services->observer_hubs;
        return assemble_group_observer(*request.builders, GroupObserverOrder {
                                                              .order = std::move(order),
                                                              .group_key = anchor,
                                                              .actor = request.handle,
                                                              .hubs = std::move(hubs),
                                                          });
    });
    if (!built) {
        const std::string_view failure = observer ? (fresh ? "standup: could not assemble the group's observer" : "resume: could not assemble the resumed observer")
                                                  : (fresh ? "standup: could not assemble the peer" : "resume: could not assemble the resumed peer");
        platform::log::error(kLogTarget, failure,
                             {{"error", built.error().to_string()}});
        const std::string text = platform::render_chain(built.error().to_string(), built.error().cause);
        if (task.readiness)
            static_cast<void>(std::move(*task.readiness).send(std::unexpected(text)));
        request.session_token.cancel();
        auto pool = request.services && request.services->blocking_pool ? request.services->blocking_pool
                                                                         : std::make_shared<platform::BlockingPool>("observer-assembly", 1);
        static_cast<void>(report_failed_assembly(
            FailedAssemblyReport {
                .end = fresh ? SessionEnd {SessionEnd::StandupFailed {text}} : SessionEnd {SessionEnd::Failed {text}},
                .registry = request.registry,
                .handle = request.handle,
                .task_dir = zerudur_events::store::task_log_dir(request.data_dir, request.task_id),
                .task = request.task_id,
                .fresh = fresh ? FreshSession::Yes : FreshSession::No,
            },
            *pool));
        return;
    }
    if (task.readiness)
        static_cast<void>(std::move(*task.readiness).send(registry::MemberReadiness {}));
    zerudur_core::run::RunStart start = fresh ? zerudur_core::run::RunStart {zerudur_core::run::RunStart::Standup {}}
                                              : zerudur_core::run::RunStart {zerudur_core::run::RunStart::Resume {}};
    run_assembled_session(SessionRunInput {
        .session = std::move(built->session),
        .jobs = std::move(built->jobs),
        .run_start = std::move(start),
        .ingress = std::move(request.ingress),
        .task_id = request.task_id,
        .services = request.services,
        .label = observer ? kLabelObserver : kLabelPeer,
        .registry = request.registry,
        .project_scope = "project:" + task.project.to_string(),
        .handle = request.handle,
        .project = task.project,
        .session_token = request.session_token,
    });
}

} // namespace

std::expected<ReadySession, SpawnError> assemble_group_observer(SessionBuilders& builders, GroupObserverOrder order)
{
    RoleHook hook = [group = std::move(order.group_key), actor = std::move(order.actor), hubs = std::move(order.hubs)](
                        RoleHookInput input) -> std::expected<std::vector<std::shared_ptr<const vaziror_ururu::Tool>>, SpawnError> {
        if (!hubs)
            return std::unexpected(SpawnError::mechanism(std::string(kNoObserverHubsText)));
        auto port = std::make_shared<const task_observer::ObserverNudgePort>(group, actor, hubs, std::move(input.writer));
        return std::vector<std::shared_ptr<const vaziror_ururu::Tool>> {vaziror_ururu::collab::NudgeTool::create(std::move(port))};
    };
    return builders.assemble(std::move(order.order), std::move(hook));
}

std::expected<void, std::string> birth_group_observer(const ObserverBirth& birth, std::stop_token stop)
{
    auto registry = birth.registry.lock();
    if (!registry)
        return std::unexpected(std::string(kBirthRegistryGoneText));
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    auto [ready_sender, ready_receiver] = platform::make_oneshot<registry::MemberReadiness>();
    auto stood = registry->stand_up_peer(birth.project, birth.anchor, AgentRole::Observer, birth.parent_token.child(), task,
                                         std::move(ready_sender));
    registry.reset();
    if (!stood)
        return std::unexpected(stood.error().to_string());
    auto ready = ready_receiver.recv(std::move(stop));
    if (!ready) {
        if (ready.error().kind == platform::WaitErrorKind::Closed)
            return std::unexpected(std::string(kBirthObserverVanishedText));
        return {};
    }
    if (!*ready)
        return std::unexpected(std::string(kBirthObserverFailedText) + ready->error());
    return {};
}

SpawnedSession spawn_group_observer_assembly(SessionSpawnRequest request, zerudur_events::ProjectId project,
                                             std::optional<registry::MemberReadySender> readiness)
{
    request.context.role = AgentRole::Observer;
    return spawn_cadence_peer_assembly(std::move(request), project, std::move(readiness));
}

SpawnedSession spawn_cadence_peer_assembly(SessionSpawnRequest request, zerudur_events::ProjectId project,
                                           std::optional<registry::MemberReadySender> readiness)
{
    std::string name = std::string(factory::role_entry(request.context.role).label) + " " + request.handle;
    auto session_task = platform::Task::spawn(std::move(name), [task = MemberTask {std::move(request), project, std::move(readiness)}](
                                                                   std::stop_token) mutable { member_assembly_task(std::move(task)); });
    return SpawnedSession {.session_task = std::move(session_task)};
}

} // namespace zerudur_runtime::factory
