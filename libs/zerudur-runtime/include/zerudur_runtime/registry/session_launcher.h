// What the registry hands the agent factory when it stands a session up or resumes one, and the
// factory's surface as the registry calls it.
//
// The registry decides which sessions run; it never assembles an agent. Every stand-up and resume
// builds a `SessionLaunch` (the session's identity, its working folder, its assembly context, its
// half of a fresh `SessionIngress`, its token and a weak reference back to the registry) and passes
// it to the `SessionLauncher` the host installed at construction. A launch starts the session's task
// and answers its join handles at once, without waiting for the task; it reports no failure to the
// registry (a task that cannot assemble reports its end through `on_session_exit`).
//
// Launches are made while the registry holds its roster lock, so an implementation must not call
// back into the registry on the calling thread; the task it starts may, once it runs.
#pragma once

#include "platform/cancellation.h"
#include "platform/task.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/registry/launch_error.h"
#include "zerudur_runtime/registry/roster.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vaziror_ururu::mcp {
class McpManager;
}
namespace zerudur_snapshot {
class SnapshotEngine;
}
namespace zerudur_core::run {
class AnswerRoute;
}
namespace zerudur_runtime::factory {
struct SubagentStandUp;
}

namespace zerudur_runtime::registry {

// The root assistant's machine coordinator, installed once at boot and required to resume a
// background subagent the root assistant spawned. The registry hands it to the factory unread.
class MachineCoordinator {
public:
    virtual ~MachineCoordinator() = default;
};

// Everything a session needs from the registry, filled per kind of session.
struct SessionAssemblyContext {
    std::vector<std::string> tool_names {};
    std::string working_folder {};
    std::chrono::seconds assembly_duration {120};
    double assembly_ratio = 0.8;
    std::string project_root {};
    std::optional<SessionHandle> group_anchor {}; // a peer's parent, an observer's anchor
    std::optional<SessionHandle> parent {};
    std::shared_ptr<const vaziror_ururu::mcp::McpManager> mcp_manager {}; // none for observers
    std::shared_ptr<zerudur_snapshot::SnapshotEngine> snapshot_engine {}; // Orchestrators only, when installed
    std::optional<platform::Uuid> minted_id {}; // a fresh Orchestrator's or Leader's second UUID
    zerudur_events::schema::AgentRole role = zerudur_events::schema::AgentRole::Orchestrator;
};

enum class StartMode : std::uint8_t {
    NewSession,      // a new log is created
    ContinueSession, // the session runs on its existing log (every resume)
};

struct SessionLaunch {
    std::filesystem::path data_dir {};
    std::shared_ptr<ProjectServices> services {}; // none for a root-assistant subagent
    SessionAssemblyContext context {};
    zerudur_core::ingress::SessionIngress ingress;
    StartMode mode = StartMode::NewSession;
    SessionSummary summary {};
    platform::CancellationToken token {};
    RegistryRef registry {};
    TaskId task {};
    // An Orchestrator resumed to redrive the run it froze on, with the operator's ruling; none for
    // every other launch.
    std::optional<zerudur_events::schema::Ruling> ruling {};
};

// The join handles a launch answers: the session task's and up to two companions'.
struct LaunchedTasks {
    platform::Task run_task;
    std::optional<platform::Task> companion_a {};
    std::optional<platform::Task> companion_b {};
};

// A dormant background subagent re-assembled over its log. Its completion notice goes to its
// parent's task folder.
struct SubagentRelaunch {
    SessionLaunch launch;
    // The subagent's built-in role; a custom agent, whose identity its log's genesis holds, carries
    // the number 31 (`factory::kNoBuiltInRole`) here, never some other role.
    zerudur_events::schema::AgentRole role = zerudur_events::schema::AgentRole::Explorer;
    std::filesystem::path parent_task_dir {};
    // With a project: the project's MCP manager; without: the global one, beside the machine coordinator.
    std::shared_ptr<const vaziror_ururu::mcp::McpManager> mcp_manager {};
    std::shared_ptr<MachineCoordinator> machine_coordinator {};
};

// What a fresh peer's spawn carries beyond the launch: the readiness sender of the oversight
// cadence, which waits until the peer's assembly is ready; the peer launcher passes none.
struct PeerSpawn {
    std::optional<MemberReadySender> readiness {};
};

// What a Leader's spawn carries beyond the launch: the caller's hand-off object, unread here, and the
// sender through which the Leader reports that its assembly is ready.
struct LeaderSpawn {
    std::unique_ptr<LeaderHandoff> handoff {};
    MemberReadySender readiness;
    std::string workflow {};
};

class SessionLauncher {
public:
    virtual ~SessionLauncher() = default;
    // A project's Orchestrator, fresh or continued from its log.
    [[nodiscard]] virtual LaunchedTasks spawn_orchestrator(SessionLaunch launch, const ProjectId& project) = 0;
    // A dormant Leader, peer or group observer continued from its log, the way its stand-up builds it.
    [[nodiscard]] virtual LaunchedTasks respawn_member(SessionLaunch launch, const ProjectId& project) = 0;
    [[nodiscard]] virtual LaunchedTasks respawn_background_subagent(SubagentRelaunch relaunch) = 0;

    // ---- Fresh background subagents: assembled by the factory before the registry registers them.
    // Starts the run task of the already assembled child over the launch's queue (its mission is
    // already queued), with `completion` as the route of its final answer. None from a launcher
    // that cannot run assembled sessions (defined in subagent_standup.cpp); the child is then
    // dropped unstarted.
    [[nodiscard]] virtual std::optional<LaunchedTasks> start_background_subagent(
        SessionLaunch launch, factory::SubagentStandUp standup, std::shared_ptr<zerudur_core::run::AnswerRoute> completion);

    // ---- Fresh Leaders and peers, assembled by the launcher of the workflow members. None from a
    // launcher that cannot build them (defined in member_standup.cpp); the registry then refuses the
    // stand-up with `kNoMemberBuilderText` and records nothing.
    [[nodiscard]] virtual std::optional<LaunchedTasks> spawn_peer(SessionLaunch launch, const ProjectId& project, PeerSpawn peer);
    [[nodiscard]] virtual std::optional<LaunchedTasks> spawn_leader(SessionLaunch launch, const ProjectId& project, LeaderSpawn leader);
};

inline constexpr std::string_view kNoMemberBuilderText
    = "no launcher for Leaders and peers is installed; the session was not stood up";

} // namespace zerudur_runtime::registry
