// A launcher of workflow members (Leaders, peers) for tests that go through the production
// assembly: each member is assembled with the common builder sequence and its role's own record, with
// no role hook, then run by the session runner. The role-specific builders of Leaders and peers are
// not part of this build, so the tests install this one as `ProductionInputs::members`; everything
// else a member gets (gate, tools, bus, log, registry) is the production assembly's.
//
// The builders exist only once the assembly has been made: `attach` them right after
// `assemble_production`, before the first stand-up.
#pragma once

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_runtime/factory/assembly_failure.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/factory/session_runner.h"
#include "zerudur_runtime/factory/session_spawn.h"
#include "zerudur_runtime/registry/session_launcher.h"

#include <memory>
#include <mutex>
#include <optional>

namespace zerudur_runtime::e2e {

class CommonMembers final : public registry::SessionLauncher {
public:
    void attach(std::shared_ptr<factory::SessionBuilders> builders, std::shared_ptr<platform::BlockingPool> pool)
    {
        std::lock_guard lock(m_mutex);
        m_builders = std::move(builders);
        m_services = std::make_shared<const factory::SessionRunServices>(factory::SessionRunServices {.blocking_pool = std::move(pool)});
    }

    registry::LaunchedTasks spawn_orchestrator(registry::SessionLaunch launch, const zerudur_events::ProjectId& project) override
    {
        return start(std::move(launch), project, std::nullopt);
    }
    registry::LaunchedTasks respawn_member(registry::SessionLaunch launch, const zerudur_events::ProjectId& project) override
    {
        return start(std::move(launch), project, std::nullopt);
    }
    registry::LaunchedTasks respawn_background_subagent(registry::SubagentRelaunch relaunch) override
    {
        const auto project = relaunch.launch.services ? relaunch.launch.services->project : zerudur_events::ProjectId {};
        return start(std::move(relaunch.launch), project, std::nullopt);
    }
    std::optional<registry::LaunchedTasks> spawn_peer(registry::SessionLaunch launch, const zerudur_events::ProjectId& project,
                                                      registry::PeerSpawn peer) override
    {
        return start(std::move(launch), project, std::move(peer.readiness));
    }
    std::optional<registry::LaunchedTasks> spawn_leader(registry::SessionLaunch launch, const zerudur_events::ProjectId& project,
                                                        registry::LeaderSpawn leader) override
    {
        return start(std::move(launch), project, std::move(leader.readiness));
    }

private:
    registry::LaunchedTasks start(registry::SessionLaunch launch, zerudur_events::ProjectId project,
                                  std::optional<registry::MemberReadySender> readiness)
    {
        std::shared_ptr<factory::SessionBuilders> builders;
        std::shared_ptr<const factory::SessionRunServices> services;
        {
            std::lock_guard lock(m_mutex);
            builders = m_builders;
            services = m_services;
        }
        std::string name = "member " + launch.summary.handle;
        auto task = platform::Task::spawn(std::move(name), [launch = std::move(launch), project, builders = std::move(builders),
                                                            services = std::move(services),
                                                            readiness = std::move(readiness)](std::stop_token) mutable {
            run_member(std::move(launch), project, builders, services, std::move(readiness));
        });
        return registry::LaunchedTasks {std::move(task)};
    }

    static void run_member(registry::SessionLaunch launch, const zerudur_events::ProjectId& project,
                           const std::shared_ptr<factory::SessionBuilders>& builders,
                           const std::shared_ptr<const factory::SessionRunServices>& services,
                           std::optional<registry::MemberReadySender> readiness)
    {
        const bool fresh = launch.mode == registry::StartMode::NewSession;
        auto built = factory::run_assembly_isolated([&]() -> std::expected<factory::ReadySession, factory::SpawnError> {
            if (!builders)
                return std::unexpected(factory::SpawnError::mechanism("the member launcher has no builders attached"));
            factory::SessionBuildOrder order {
                .role = factory::role_spec_for_session(builders->prompts(),
                                                       factory::SessionRoleFields {.agent_role = launch.context.role,
                                                                                   .parent_handle = launch.context.parent},
                                                       launch.task.value),
                .task_id = launch.task,
                .log_base = launch.data_dir,
                .start_mode = launch.mode,
                .project = project,
                .context = launch.context,
                .session_token = launch.token,
            };
            if (!fresh)
                order.resume_log = KV_TRY(factory::open_dormant_log(launch.data_dir, launch.task));
            return builders->assemble(std::move(order), {});
        });
        if (!built) {
            const auto text = built.error().to_string();
            if (readiness)
                static_cast<void>(std::move(*readiness).send(std::unexpected(text)));
            launch.token.cancel();
            factory::record_session_end(launch.registry, launch.summary.handle, launch.task,
                                        factory::SessionEnd {factory::SessionEnd::Failed {text}});
            return;
        }
        if (readiness)
            static_cast<void>(std::move(*readiness).send(registry::MemberReadiness {}));
        zerudur_core::run::RunStart start = fresh ? zerudur_core::run::RunStart {zerudur_core::run::RunStart::Standup {}}
                                                  : zerudur_core::run::RunStart {zerudur_core::run::RunStart::Resume {}};
        factory::run_assembled_session(factory::SessionRunInput {
            .session = std::move(built->session),
            .jobs = std::move(built->jobs),
            .run_start = std::move(start),
            .ingress = std::move(launch.ingress),
            .task_id = launch.task,
            .services = services,
            .label = "member",
            .registry = launch.registry,
            .project_scope = "project:" + project.to_string(),
            .handle = launch.summary.handle,
            .project = project,
            .session_token = launch.token,
        });
    }

    std::mutex m_mutex;
    std::shared_ptr<factory::SessionBuilders> m_builders;
    std::shared_ptr<const factory::SessionRunServices> m_services;
};

} // namespace zerudur_runtime::e2e
