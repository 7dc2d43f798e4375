// The stand-up and resume entry points between the coordinator registry and a session's own task.
//
// The registry decides that a session must run; an entry point computes the session's log folder,
// starts the oversight cadences that watch an Orchestrator's group, starts the session's assembly
// task and hands back the join handles at once. The assembly task builds the session (on its own
// thread: building blocks), passes the kind's readiness stage, and then becomes the session's task
// by running it through the session runner. A failed build is logged once, reported to the registry
// as the session's end, and a first stand-up's half-made folder is removed.
//
// Entry points are synchronous, never fail and never call back into the registry: the registry may
// hold its roster lock while it calls them. This build has the Orchestrator's and the background
// subagent's paths and the group observer's (observer_assembly.h); Leaders and peers are assembled
// elsewhere.
#pragma once

#include "zerudur_runtime/factory/session_spawn.h"
#include "zerudur_runtime/registry/session_launcher.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace zerudur_runtime::factory {

// Starts one cadence task over the loop; absent without a churn source or without a loop.
[[nodiscard]] std::optional<platform::Task> spawn_oversight_cadence(const std::shared_ptr<const OversightLoop>& loop,
                                                                    std::shared_ptr<const ChurnSource> churn, RegistryRef registry,
                                                                    const zerudur_events::ProjectId& project, SessionHandle parent,
                                                                    platform::CancellationToken cancel, CadenceKind kind);

// The Orchestrator's values beyond the common request.
struct OrchestratorSpawn {
    zerudur_events::ProjectId project {};
    std::shared_ptr<OrchestratorToolProvider> tools {};
    std::optional<zerudur_events::schema::Ruling> ruling {};
    // A fresh Orchestrator births its group's observer during its assembly.
    bool birth_observer = false;
};

// The Orchestrator's entry point: cadences over its workspace, then its assembly task. Panics
// when the context has no project root ("an Orchestrator always has a registered project root").
[[nodiscard]] SpawnedSession spawn_orchestrator_assembly(SessionSpawnRequest request, OrchestratorSpawn orchestrator);

// The resume of a dormant background subagent; never any cadence.
[[nodiscard]] SpawnedSession spawn_subagent_resume_assembly(SessionSpawnRequest request, std::uint8_t stored_role,
                                                            std::shared_ptr<zerudur_core::run::AnswerRoute> completion);

// A fresh background subagent the factory assembled before the registry registered it: its run
// task over the request's queue, where its mission already waits; never any cadence.
[[nodiscard]] SpawnedSession spawn_subagent_standup(SessionSpawnRequest request, ReadySession session,
                                                    std::shared_ptr<zerudur_core::run::AnswerRoute> completion);

// Where a resumed subagent's final answer goes: a route to its parent (and the parent's task
// folder, which the completion notice names).
class SubagentCompletionRoutes {
public:
    virtual ~SubagentCompletionRoutes() = default;
    [[nodiscard]] virtual std::shared_ptr<zerudur_core::run::AnswerRoute> route_to_parent(
        const SessionHandle& child, const SessionHandle& parent, const std::filesystem::path& parent_task_dir)
        = 0;
};

// The factory's side of the registry's `SessionLauncher`: each launch becomes a spawn request over
// the shared builders and run services. Leaders, peers and group observers go to `members`.
class FactorySessionLauncher final : public registry::SessionLauncher {
public:
    struct Parts {
        std::shared_ptr<SessionBuilders> builders {};
        std::shared_ptr<const SessionRunServices> services {};
        std::shared_ptr<OrchestratorToolProvider> orchestrator_tools {};
        std::shared_ptr<const OversightLoop> oversight {};
        std::shared_ptr<SubagentCompletionRoutes> completion_routes {};
        // The launcher of the kinds assembled elsewhere; without one their resume is refused and the
        // session stays dormant.
        std::shared_ptr<registry::SessionLauncher> members {};
        // Whether fresh Orchestrators birth their groups' observers.
        bool group_observers = false;
    };

    explicit FactorySessionLauncher(Parts parts)
        : m_parts(std::move(parts))
    {
    }

    [[nodiscard]] registry::LaunchedTasks spawn_orchestrator(registry::SessionLaunch launch,
                                                                                  const zerudur_events::ProjectId& project) override;
    [[nodiscard]] registry::LaunchedTasks respawn_member(registry::SessionLaunch launch,
                                                                              const zerudur_events::ProjectId& project) override;
    [[nodiscard]] registry::LaunchedTasks respawn_background_subagent(
        registry::SubagentRelaunch relaunch) override;
    [[nodiscard]] std::optional<registry::LaunchedTasks> start_background_subagent(
        registry::SessionLaunch launch, SubagentStandUp standup,
        std::shared_ptr<zerudur_core::run::AnswerRoute> completion) override;
    // Group observers are the factory's own, fresh and resumed; cadence sessions too when no
    // `members` is installed; every other peer and Leader is built by `members`, and without it none
    // (the stand-up is refused).
    [[nodiscard]] std::optional<registry::LaunchedTasks> spawn_peer(registry::SessionLaunch launch, const zerudur_events::ProjectId& project,
                                                                    registry::PeerSpawn peer) override;
    [[nodiscard]] std::optional<registry::LaunchedTasks> spawn_leader(registry::SessionLaunch launch,
                                                                      const zerudur_events::ProjectId& project,
                                                                      registry::LeaderSpawn leader) override;

private:
    [[nodiscard]] SessionSpawnRequest request_from(registry::SessionLaunch launch) const;

    Parts m_parts;
};

inline constexpr std::string_view kNoMemberLauncherText
    = "this session's kind is assembled by a launcher that is not installed; the session stays dormant";

} // namespace zerudur_runtime::factory
