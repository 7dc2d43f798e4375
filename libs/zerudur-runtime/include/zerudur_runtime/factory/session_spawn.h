// The agent factory as the coordinator registry sees it: the requests through which the registry has
// a session stood up, resumed or started as a background child, and what it gets back.
//
// The registry decides which sessions run and keeps them in its roster; it never assembles an agent
// itself. A spawn here starts the session's own task (assembly, then the run, then the
// end-of-session duties) and returns its join handles at once, without waiting for the task and
// without a failure result: everything that goes wrong later reaches the registry through its
// session-end record. Spawns may be called with the roster lock held, so they never call back into
// the registry before returning.
//
// Assembly itself (role record, gate, genesis or reopening of the log, tools, engine) is the per-role
// builders' work, reached through `SessionBuilders`; the entry points only pick the builder, its role
// hook and the run start.
#pragma once

#include "platform/cancellation.h"
#include "platform/oneshot.h"
#include "platform/semaphore.h"
#include "platform/task.h"
#include "vaziror_ururu/collab/subagent_launcher.h"
#include "vaziror_ururu/exec/background_jobs.h"
#include "vaziror_ururu/tool.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/genesis.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/factory/session_runner.h"
#include "zerudur_runtime/factory/spawn_error.h"
#include "zerudur_runtime/registry/roster.h"
#include "zerudur_runtime/registry/session_launcher.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_snapshot {
class SnapshotEngine;
} // namespace zerudur_snapshot

namespace zerudur_runtime::factory {

// A new session with a new log, or the continuation of a session on the log it already has; and
// everything a session needs from the registry. Both are the registry's own records.
using registry::SessionAssemblyContext;
using registry::StartMode;

// An assembled session, ready for the runner.
struct ReadySession {
    zerudur_core::run::AgentSession session;
    // This incarnation's background-job table, when the role may run background jobs. Owned, and
    // handed on to the session's task; the session's `Bash` tool borrows it.
    std::unique_ptr<vaziror_ururu::exec::BackgroundJobs> jobs {};
};

// What a builder's role hook is handed once the session's log is wired and before its engine is
// assembled.
struct RoleHookInput {
    std::filesystem::path task_dir {};
    zerudur_events::writer::EventWriterHandle writer;
    std::shared_ptr<SubagentHost> subagent_host {};
};

// A role hook returns the extra tools of the role, in the order engine assembly adds them.
using RoleHook = std::move_only_function<std::expected<std::vector<std::shared_ptr<const vaziror_ururu::Tool>>, SpawnError>(RoleHookInput)>;

// One run of the common builder sequence.
struct SessionBuildOrder {
    RoleSpec role {};
    zerudur_events::TaskId task_id {};
    std::filesystem::path log_base {};
    StartMode start_mode = StartMode::NewSession;
    // The reopened log of a resumed session, which the session takes over: it is read back here,
    // never written to.
    std::optional<zerudur_events::writer::EventLog> resume_log {};
    std::optional<zerudur_events::ProjectId> project {};
    SessionAssemblyContext context {};
    platform::CancellationToken session_token {};
};

// The per-role builders' common sequence (the shared factory). Implementations are shared by every
// session and callable from any thread; `assemble` blocks.
class SessionBuilders {
public:
    virtual ~SessionBuilders() = default;
    // Genesis or reopening of the log, then the hook (when given), then engine assembly.
    [[nodiscard]] virtual std::expected<ReadySession, SpawnError> assemble(SessionBuildOrder order, RoleHook hook) = 0;
    [[nodiscard]] virtual const RolePrompts& prompts() const = 0;
};

inline constexpr std::string_view kAssemblyPanickedText = "session assembly task panicked";

// Runs a build on the calling thread (an assembly task's own); a panic in it becomes the builder
// error `Mechanism` "session assembly task panicked" with the panic's message as its cause, so the
// caller carries on and reports it as any failed assembly.
[[nodiscard]] std::expected<ReadySession, SpawnError> run_assembly_isolated(
    std::move_only_function<std::expected<ReadySession, SpawnError>()> build);

// What an oversight cadence measures workspace churn through. The semaphore and the fixed value
// belong to the oversight loop; the entry points only create them.
struct ChurnSource {
    std::filesystem::path workspace {};
    std::shared_ptr<zerudur_snapshot::SnapshotEngine> snapshot_engine {}; // absent when not available
    platform::Semaphore permits {1};
    std::uint32_t churn_value = 60;
};

enum class CadenceKind : std::uint8_t { Inspector = 0, Tester = 1 };

// The oversight loop of the claims and observers subsystem: the body of a cadence task. Blocks until
// `cancel` fires or the loop ends.
class OversightLoop {
public:
    virtual ~OversightLoop() = default;
    virtual void run(std::shared_ptr<const ChurnSource> churn, RegistryRef registry, zerudur_events::ProjectId project,
                     SessionHandle parent, platform::CancellationToken cancel, CadenceKind kind) const
        = 0;
};

// The request common to every spawn.
struct SessionSpawnRequest {
    std::filesystem::path data_dir {};
    std::shared_ptr<SessionBuilders> builders {};
    SessionAssemblyContext context {};
    zerudur_core::ingress::SessionIngress ingress;
    StartMode start_mode = StartMode::NewSession;
    SessionHandle handle {};
    platform::CancellationToken session_token {};
    RegistryRef registry {};
    zerudur_events::TaskId task_id {};
    std::shared_ptr<const SessionRunServices> services {};
    // The project's shared services; none for a session outside a project.
    std::shared_ptr<registry::ProjectServices> project_services {};
    // The body of the oversight cadences of an Orchestrator; absent: no cadences.
    std::shared_ptr<const OversightLoop> oversight {};
};

// The join handles of a spawn: the session's task and up to two companion tasks.
struct SpawnedSession {
    platform::Task session_task;
    std::optional<platform::Task> companion_a {};
    std::optional<platform::Task> companion_b {};
};

// ---- The Orchestrator.

// Awaited by the Orchestrator's assembly task before the session runs; blocks, honouring `cancel`.
using ToolReadinessOperation = std::move_only_function<std::expected<void, StandupError>(const platform::CancellationToken& cancel)>;

struct OrchestratorExtras {
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> tools {};
    ToolReadinessOperation readiness {};
};

// Builds the Orchestrator's extra tools and its tool-readiness operation from the new session's
// wiring. Holds whatever Orchestrator-specific context its creator gave it. Synchronous; never fails.
class OrchestratorToolProvider {
public:
    virtual ~OrchestratorToolProvider() = default;
    [[nodiscard]] virtual OrchestratorExtras build(const std::filesystem::path& task_dir,
                                                   const zerudur_events::writer::EventWriterHandle& writer,
                                                   const std::shared_ptr<SubagentHost>& subagent_host)
        = 0;
};

// Stands a project's Orchestrator up, or continues it on its log. `ruling` is the hand-over of an
// operator's ruling resume. The context must name the project's root (an Orchestrator always has
// one: its absence is a broken invariant).
[[nodiscard]] SpawnedSession spawn_orchestrator_session(SessionSpawnRequest request, zerudur_events::ProjectId project,
                                                        std::shared_ptr<OrchestratorToolProvider> tools,
                                                        std::optional<zerudur_events::schema::Ruling> ruling = std::nullopt);

// ---- Background subagents.

// Re-assembles a dormant background subagent over its existing log and starts its run task.
// `stored_role` is its `AgentRole` number, or 31 for a custom agent; `context.parent` names the
// parent. `completion` carries the subagent's final answer to its parent.
[[nodiscard]] SpawnedSession respawn_background_subagent(SessionSpawnRequest request, std::uint8_t stored_role,
                                                         std::shared_ptr<zerudur_core::run::AnswerRoute> completion);

// A new background child for the `Agent` tool.
struct ChildSessionRequest {
    std::shared_ptr<SessionBuilders> builders {};
    std::filesystem::path data_dir {};
    SessionHandle parent_handle {};
    std::uint8_t parent_depth = 0;
    vaziror_ururu::collab::ChildRole role {};
    std::string mission {};
    zerudur_events::schema::PromptSource provenance {};
    std::optional<zerudur_events::ProjectId> project {};
    std::optional<std::string> workflow {};
    // Working folder, tool names and MCP manager of the child (the parent's, as a rule).
    SessionAssemblyContext context {};
    platform::CancellationToken session_token {};
    std::shared_ptr<const SessionRunServices> services {};
};

// The assembled child, as the registry stands it up; the registry moves `session` into the child's
// run task unread.
struct SubagentStandUp {
    ReadySession session;
    vaziror_ururu::collab::ChildRole role {};
    std::string mission {};
    zerudur_events::schema::PromptSource provenance {};
    SessionHandle child_handle {};
    SessionHandle parent_handle {};
    zerudur_events::TaskId task_id {};
    platform::CancellationToken session_token {};
};

// Creates the child's folder and log with its genesis events (and, for a custom agent, its
// identity) and assembles it at the parent's depth plus one. A parent deeper than 2 may not spawn
// (`DepthLimit`). A failure after the folder was made removes the folder again. Blocking.
[[nodiscard]] std::expected<SubagentStandUp, SpawnError> assemble_child_session(ChildSessionRequest request);

} // namespace zerudur_runtime::factory
