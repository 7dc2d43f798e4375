// The agent factory's common assembly sequence, which every per-role builder runs.
//
// A builder turns an `AssemblyRequest` (who the session is, which role it plays, where it works,
// whether it is new or resumed) into an `AssembledSession`: the run loop's session record with its
// tools, prompt, gate and readers in place, and a task log with its genesis events and a writer on
// it. Builders differ only in their request and in the role hook that runs between the engine-tools
// reader and engine assembly; `assemble_session` is the sequence, and a builder without a hook is
// `assemble_session` with none.
//
// A builder holds no state between calls and runs on one thread at a time (the assembly task's
// blocking-pool thread). It logs nothing: its caller, the assembly task, logs a failure once and
// reports it. The only durable effects are the task folder, the log and its genesis events (fresh
// form) and the observer spawn edge; none is undone on a later failure, and a failed fresh assembly
// leaves its folder to the caller's residue clean-up (`report_failed_assembly`).
#pragma once

#include "platform/time.h"

#include "platform/blocking_pool.h"
#include "vaziror_ururu/exec/background_jobs.h"
#include "vaziror_ururu/tool.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/factory/session_spawn.h"
#include "zerudur_runtime/factory/engine_assembly.h"
#include "zerudur_runtime/factory/genesis.h"
#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/agent_factory.h"
#include "zerudur_runtime/factory/spawn_error.h"

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::router {
class Router;
}
namespace zerudur_automode::gate {
class RuleSource;
class ModeOverrides;
class ArtifactStores;
class RegistrySource;
class WorkflowMembership;
} // namespace zerudur_automode::gate

namespace zerudur_runtime::factory {

inline constexpr std::string_view kStepRecordObserverSpawnEdge = "record the observer spawn edge";
inline constexpr std::string_view kObserverSpawnMethod = "observer";

// The one factory object every builder of the process shares; the coordinator registry holds it.
struct SharedFactory {
    // The data directory: the base of task logs and of the global skills and agents.
    std::filesystem::path base_dir {};
    // "project:<uuid>" for a project's sessions.
    std::optional<std::string> project_scope {};
    // The default claim table and the table of each workspace root.
    std::shared_ptr<claims::ClaimTableSet> claims = claims::ClaimTableSet::create();
    // The project's observer hub as a sink maker; without it sessions have no observer sink.
    std::shared_ptr<const ObserverSinkSource> observer_hub {};
    // The services every per-session factory carries unchanged.
    std::shared_ptr<const AgentFactoryServices> services {};
    RunLimits run_limits {};
    // How each per-session factory makes its skill resolver and agent catalogue.
    DefinitionLoaders loaders {};
    // Notices to sessions reach the registry through this weak reference.
    registry::RegistryRef registry {};
    // Where sessions start their background children.
    std::shared_ptr<ChildSessionStarter> child_starter {};
    // The operator's home folder (from the environment at start-up): the prompt's home line and the
    // working folder of sessions without a workspace root.
    std::optional<std::string> home_directory {};
    // Where every session's run loop reads its log and waits on other blocking work, shared by all.
    std::shared_ptr<platform::BlockingPool> blocking_pool = std::make_shared<platform::BlockingPool>("session-blocking", 4);
    // The message bus's map of live sessions (the registry's); without it sessions have no bus tools.
    std::shared_ptr<bus::LiveSessionMap> live_sessions {};
    // Where the sessions' turn nudges read "now"; the system clock by default.
    platform::WallClock wall_clock {};
};

struct AssemblyRequest {
    const SharedFactory* shared = nullptr; // borrowed for the call; never null
    std::shared_ptr<zerudur_router::router::Router> router {};
    // The gate's rule configuration (permission rules and the standing mode).
    std::shared_ptr<const zerudur_automode::gate::RuleSource> rule_source {};
    // The per-call permission-mode source paired with the live-session table.
    std::shared_ptr<const zerudur_automode::gate::ModeOverrides> mode_service {};
    // The gate's further service (artifact stores), moved in.
    std::shared_ptr<const zerudur_automode::gate::ArtifactStores> gate_service {};
    RoleSpec spec {};
    zerudur_events::TaskId task {};
    SessionHandle handle {};
    std::optional<std::filesystem::path> workspace_root {};
    // The project's own root, compared with the workspace root (isolated worktree).
    std::optional<std::filesystem::path> project_root {};
    // The role's default tool names (the allow-list base of a session without its own list).
    std::vector<std::string> default_tools {};
    // Present when a dormant session is resumed; absent for a fresh stand-up.
    std::optional<zerudur_events::writer::EventLog> resume_log {};
    bool engine_switch = false;
    std::shared_ptr<SessionService> session_component {};
    std::optional<zerudur_events::TaskId> observer_child {};
    // The role's extra step (`RoleHook`, session_spawn.h); none for builders without one.
    RoleHook role_hook {};
    // The project's services (its claim tables and claim-notice sink); none outside a project.
    std::shared_ptr<registry::ProjectServices> project_services {};
};

struct AssembledSession {
    SessionBuilder builder;
    // Owned; the builder's `Bash` tool borrows it.
    std::unique_ptr<vaziror_ururu::exec::BackgroundJobs> jobs {};
    std::filesystem::path task_log_dir {};
    zerudur_events::writer::EventWriterHandle writer;
    zerudur_events::TaskId task {};
};

// The common assembly sequence. Blocking; see the file comment for what survives a failure.
[[nodiscard]] std::expected<AssembledSession, SpawnError> assemble_session(AssemblyRequest request);

// What the process's builders share: the shared factory and the services every request carries.
struct StandardBuilderParts {
    SharedFactory shared {};
    std::shared_ptr<zerudur_router::router::Router> router {};
    std::shared_ptr<const zerudur_automode::gate::RuleSource> rule_source {};
    std::shared_ptr<const zerudur_automode::gate::ModeOverrides> mode_service {};
    std::shared_ptr<const zerudur_automode::gate::ArtifactStores> gate_service {};
    std::shared_ptr<const RolePrompts> prompts {};
    // The root assistant's policy: the plain rules plus its standing allowances. Absent: the root
    // assistant is judged by `rule_source` like every session.
    std::shared_ptr<const zerudur_automode::gate::RuleSource> root_assistant_rules {};
};

// The standard tools a root-assistant session may use, in order: the registry's standard list with
// `AskUserQuestion` after `Monitor`. Names without a tool in this build are offered to nobody.
inline constexpr std::array<std::string_view, 26> kRootAssistantToolNames = {
    "Read",       "Write",      "Edit",         "Delete",  "Grep",           "Glob",       "Bash",
    "TaskOutput", "TaskStop",   "WebFetch",     "WebSearch", "TodoWrite",    "Skill",      "Escalate",
    "ContextUsage", "Compact",  "ScheduleWakeup", "CronCreate", "CronDelete", "CronList",  "Monitor",
    "AskUserQuestion", "Retrieve", "InspectLog", "ChangeManifest", "ReadDesign",
};

// One root-assistant (Tav) session as its conversation run orders it.
struct RootAssistantOrder {
    // The conversation's id: the UUID of the handle `tav-<id>` and the name of its log folder.
    zerudur_events::TaskId task {};
    // `NewSession` creates the folder, the log and its genesis (`run.started`, `session.scope`);
    // `ContinueSession` takes the existing log over (`resume_log`, or reopened here when absent) and
    // writes no genesis.
    StartMode start_mode = StartMode::ContinueSession;
    std::optional<zerudur_events::writer::EventLog> resume_log {};
    // Tav's own tools (the project tools, project recall, memory search), registered after the
    // standard ones in this order and allowed by name.
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> own_tools {};
    // The policy the session's gate reads at every check; absent: the builders' root-assistant rules.
    std::shared_ptr<const zerudur_automode::gate::RuleSource> policy {};
};

// The builders as the entry points reach them: each order becomes an `AssemblyRequest` over the
// shared parts (the order's log base, its project as the scope text) and runs the common sequence. A continued session without a writer of its own gets its
// dormant log's writer reopened first. Shared by every session; `assemble` blocks.
class StandardSessionBuilders final : public SessionBuilders {
public:
    explicit StandardSessionBuilders(StandardBuilderParts parts);

    [[nodiscard]] std::expected<ReadySession, SpawnError> assemble(SessionBuildOrder order, RoleHook hook) override;
    [[nodiscard]] const RolePrompts& prompts() const override;

    // The root assistant's assembly: its role record for the order's task (the `tav.md` prompt, no
    // lifecycle preamble, persistent, model role `tav`, no built-in role), then the common sequence
    // with the 26 standard tool names, its own tools and its policy. No project, no role hook of its
    // own. A panic inside becomes "session assembly task panicked". Blocking; any thread.
    [[nodiscard]] std::expected<ReadySession, SpawnError> assemble_root_assistant(RootAssistantOrder order);

private:
    StandardBuilderParts m_parts;
};

} // namespace zerudur_runtime::factory
