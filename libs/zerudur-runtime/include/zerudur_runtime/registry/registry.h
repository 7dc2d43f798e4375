// `StandardCoordinatorRegistry`: the one object that knows every agent session of the system, live
// or dormant, and what decides whether a session may run.
//
// Built once by the host at boot and owned by it through the `OwnedRegistry` that `create` answers,
// whose release shuts every session down on the host's thread first (registry_ref.h); commands and
// loops borrow it, and what the registry starts reaches it through `RegistryRef`. All
// session and pause tables sit behind one roster lock, held only while a table is read or changed:
// never across a log append, an I/O call, a wait or a call into a session. The project authority is
// asked before the lock is taken. Every change of projects, sessions and pause state is published on
// one of three broadcast channels (capacity 256); a send nobody listens to is not an error, and a
// receiver sees only what was sent after it subscribed.
//
// The registry's own logs are written here too: the global decision log (the operator's pauses,
// archives, renames, permission postures and the owed-wake snapshots outlive a restart there) and
// one lifecycle log per project. Their appends block the calling thread until the log's writer has
// stored the row, so they belong on threads that may block.
//
// Callers use this class itself: there is no interface over it. Components it starts reach it back
// through `RegistryRef` (registry_ref.h); the one slice another component calls through an interface
// is `SubagentSpawner`, which the factory's child starter is tested against on its own. Operations
// that take a `Roster&` run on the roster the caller has locked through `with_roster` and never lock
// it again.
#pragma once

#include "platform/broadcast.h"
#include "platform/guarded.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/bus/live_session_map.h"
#include "zerudur_runtime/claims/claim_notice_sink.h"
#include "zerudur_runtime/registry/admission.h"
#include "zerudur_runtime/registry/claim_notices.h"
#include "zerudur_runtime/registry/delivery.h"
#include "zerudur_runtime/registry/owed_wakes.h"
#include "zerudur_runtime/registry/rebind_launch.h"
#include "zerudur_runtime/registry/registry_ref.h"
#include "zerudur_runtime/registry/session_exit.h"
#include "zerudur_runtime/registry/errors.h"
#include "zerudur_runtime/registry/project_admission.h"
#include "zerudur_runtime/registry/launch_error.h"
#include "zerudur_runtime/registry/roster.h"
#include "zerudur_runtime/registry/session_launcher.h"
#include "zerudur_runtime/registry/subagent_spawner.h"

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vaziror_ururu::mcp {
class McpManager;
}
namespace zerudur_core::run {
class WorktreeSnapshotter;
}
namespace zerudur_runtime::claims {
class ClaimTableSet;
}

namespace zerudur_runtime::registry {

inline constexpr std::size_t kChangeChannelCapacity = 256;
inline constexpr std::string_view kOperatorActor = "operator";

enum class ProjectStatus : std::uint8_t { Active = 0, Archived = 1, FolderMissing = 2 };

// The project authority's record of one project.
struct ProjectEntry {
    ProjectId id {};
    std::string name {};
    std::filesystem::path root {};
    ProjectStatus status = ProjectStatus::Active;
    bool operator==(const ProjectEntry&) const = default;
};

// The host's project registry as the coordinator sees it. It must never call back into the
// coordinator registry: some paths ask it while holding the roster lock.
class ProjectAuthority {
public:
    virtual ~ProjectAuthority() = default;
    [[nodiscard]] virtual std::optional<ProjectEntry> project(const ProjectId& id) const = 0;
    [[nodiscard]] virtual std::vector<ProjectEntry> projects() const = 0;
};

struct RegistryConfig {
    std::vector<std::string> tool_names {};
    std::chrono::seconds assembly_duration {120};
    double assembly_ratio = 0.8;
    std::optional<std::chrono::seconds> hibernate_idle_threshold {}; // absent: hibernation off
    // How long a wake waits for the Orchestrator-owned rebind its recipient is bound to.
    std::chrono::milliseconds rebind_wake_window {std::chrono::seconds(30)};
    std::shared_ptr<std::atomic<bool>> observer_switch = std::make_shared<std::atomic<bool>>(false);
    // The parent of every project MCP manager the registry creates itself; absent in the standard
    // configuration, where project managers come only through `set_project_mcp_manager`.
    std::shared_ptr<const vaziror_ururu::mcp::McpManager> global_mcp_manager {};
    // The monotonic clock of every project's claim tables and of the lease sweep; empty: the steady
    // clock. Tests hand in their own.
    claims::ClaimClock claim_clock {};
    // Makes a project's task observer hubs when its services are created; empty: project sessions get
    // no display sink of their own.
    std::function<std::shared_ptr<task_observer::ObserverHubRegistry>(const ProjectId&)> observer_hubs {};

    // The configuration the host builds: the 25 standard tools, 120 s, 0.8 and a 30-minute idle
    // threshold.
    [[nodiscard]] static RegistryConfig standard();
};

// A project Orchestrator the host found in the task logs at boot.
struct FoundOrchestrator {
    ProjectId project {};
    TaskId task {};
    bool awaiting_ruling = false;
};

// Any other session the host found at boot.
struct FoundSession {
    SessionSummary summary {};
    std::string working_folder {};
    TaskId task {};
    std::optional<RebindOwner> rebind_owner {}; // a workflow member bound to its Leader
};

// The memory store as the project delete purge needs it; the memory crate implements it.
class ProjectMemoryPurge {
public:
    virtual ~ProjectMemoryPurge() = default;
    // Forgets, in one transaction, everything stored under the memory scope ("project:<uuid>") and
    // the short-term rows of the given sessions; all of it or nothing. Answers the memory error's
    // display text on failure.
    [[nodiscard]] virtual std::expected<void, std::string> purge_project_memories(std::string_view memory_scope,
                                                                                  const std::vector<std::string>& session_ids)
        = 0;
};

struct RegistryInputs {
    std::shared_ptr<const ProjectAuthority> project_authority {};
    std::filesystem::path data_dir {};
    RegistryConfig config = RegistryConfig::standard();
    std::vector<FoundOrchestrator> orchestrators {};
    std::vector<FoundSession> dormant {};
    // The agent factory as the registry calls it; every stand-up and resume goes through it.
    std::shared_ptr<SessionLauncher> launcher {};
    // The project list's changes (open, create, archive, restore); absent: those operations refuse.
    std::shared_ptr<ProjectRegistrar> project_registrar {};
    // What a project delete forgets in the memory store; absent: there is no memory store, and the
    // delete purges the task logs only.
    std::shared_ptr<ProjectMemoryPurge> memory_purge {};
};

// A per-chat permission posture read back at boot.
struct PermissionPosture {
    zerudur_events::schema::PermissionMode mode {};
    bool subtree = false;
    bool operator==(const PermissionPosture&) const = default;
};

enum class OrchestratorState : std::uint8_t { None, LiveOpen, LiveClosed };

struct ProjectView {
    ProjectEntry entry {};
    OrchestratorState orchestrator = OrchestratorState::None;
    std::optional<HoldKind> hold {};
    bool faulted = false;
    std::optional<std::string> fault {};
    bool operator==(const ProjectView&) const = default;
};

// ---- Despawn and project delete purge: types and roster checks (definitions in despawn.cpp).

class StandardCoordinatorRegistry;

// Which children a supervisor's run may despawn; fixed when its capability is made.
enum class ChildDespawnMode : std::uint32_t {
    WorkerRoles = 0,    // designer, planner, implementer, auditor, inspector, tester, documenter, ui-designer, observer
    OversightRoles = 1, // inspector, tester, observer, all-rounder
    Teardown = 2,       // any role
};

namespace child_despawn_outcome {
struct Despawned {
    bool operator==(const Despawned&) const = default;
};
// Unknown, not a direct child of the caller, or of a role the mode does not cover.
struct NotAChild {
    SessionHandle handle;
    bool operator==(const NotAChild&) const = default;
};
// The display text of the error that stopped the despawn (a cadence role's refusal, say).
struct DespawnFailed {
    std::string text;
    bool operator==(const DespawnFailed&) const = default;
};
} // namespace child_despawn_outcome

using ChildDespawnOutcome = std::variant<child_despawn_outcome::Despawned, child_despawn_outcome::NotAChild,
                                         child_despawn_outcome::DespawnFailed>;

// What a supervisor's conversation run holds to despawn its own children. It keeps the registry
// only weakly, so a run never keeps the registry alive; once the registry is gone every child
// answers `NotAChild`.
class ChildDespawnCapability {
public:
    ChildDespawnCapability(SessionHandle supervisor, RegistryRef registry, ChildDespawnMode mode)
        : m_supervisor(std::move(supervisor))
        , m_registry(std::move(registry))
        , m_mode(mode)
    {
    }

    [[nodiscard]] ChildDespawnOutcome despawn_child(std::string_view child) const;
    [[nodiscard]] const SessionHandle& supervisor() const { return m_supervisor; }
    [[nodiscard]] ChildDespawnMode mode() const { return m_mode; }

private:
    SessionHandle m_supervisor;
    RegistryRef m_registry;
    ChildDespawnMode m_mode;
};


// Whether the session may be despawned (or, with `ForArchive::Yes`, archived) by hand: unknown
// handles answer NoSuchSession, residents, cadence sessions and (for an archive) Orchestrators,
// archived teams and subtrees waiting on a ruling are refused with their texts. Locked roster.
enum class ForArchive : std::uint8_t { No, Yes };
[[nodiscard]] std::expected<void, StandUpError> check_despawnable(const Roster& roster, std::string_view handle,
                                                                  ForArchive for_archive);

// Purges a deleted project's data: its memory first, then the task-log folders whose first
// `session.scope` names it. Nothing is removed unless the task logs could be listed and the memory
// purge succeeded, so a failed purge can simply be run again. Answers how many bound folders could
// not be removed. Blocking (it reads every task log and may retry removals): run it on the
// blocking pool, without the roster lock.
[[nodiscard]] std::expected<std::uint64_t, StandUpError> purge_deleted_project(const std::filesystem::path& data_dir,
                                                                               ProjectMemoryPurge& memory,
                                                                               const ProjectId& project);

// ---- Root sessions (root_session.cpp).

// Whether a root-assistant session is the operator's canonical conversation (the registry's
// `root_session`) or one of the other conversations.
enum class RootConversation : std::uint8_t { Canonical, Secondary };

// What the conversation run built for one root-assistant session, handed to `register_live_session`.
struct RootSessionRegistration {
    SessionHandle handle {};
    zerudur_core::ingress::IngressSender inbound;
    platform::CancellationToken session_token {};
    platform::CancellationToken ingress_token {};
    platform::CancellationToken park_token {};
    zerudur_core::ingress::StopSwitch stop_switch {};
    std::shared_ptr<zerudur_core::ingress::IngressShared> ingress_shared {};
    RootConversation conversation = RootConversation::Canonical;
    // The session's run task; the registry joins it like every session task it holds.
    std::optional<platform::Task> run_task {};
};

// ---- Hibernation, tear-down and the shutdown drain: types (definitions in hibernation.cpp).

// What `drain_sessions` answers: the join handles of every session task the drain stopped, waited
// for by the caller within its own bound. Move-only, used on one thread. Destroying it joins every
// task it still holds, so a caller that gives up on a stuck task (the application's forced teardown
// at exit) keeps the drain alive until the process ends instead of destroying it.
class SessionDrain {
public:
    SessionDrain() = default;
    explicit SessionDrain(std::vector<platform::Task> tasks)
        : m_tasks(std::move(tasks))
    {
    }
    SessionDrain(const SessionDrain&) = delete;
    SessionDrain& operator=(const SessionDrain&) = delete;
    SessionDrain(SessionDrain&&) noexcept = default;
    SessionDrain& operator=(SessionDrain&&) noexcept = default;
    ~SessionDrain() = default;

    // True when every drained task has ended, by return or panic alike. Never waits.
    [[nodiscard]] bool finished() const;
    // Waits for the tasks one after another, in drain order, until `deadline`. The drain is looked at
    // again before the deadline decides, so a drain that ends at the very instant the deadline passes
    // counts as finished. True when every task has ended.
    [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    [[nodiscard]] std::size_t size() const { return m_tasks.size(); }

private:
    std::vector<platform::Task> m_tasks;
};

// Moves the finished join handles out of the roster's `tasks`, for the caller to drop once the
// roster lock is released (dropping joins, which must not happen under the lock). Never waits.
[[nodiscard]] std::vector<platform::Task> take_finished_tasks(Roster& roster);

// Where a session stands, as one look at the roster saw it. Values reach the interface: never
// renumber.
enum class SessionState : std::uint8_t { Dormant = 0, FaultedOrchestrator = 1, Unknown = 2, Live = 3 };

// Which sessions a supervisor's peer-driving capability reaches, fixed when it is made: a Leader
// drives its designer, planner, implementer, auditor, documenter and ui-designer peers, an
// Orchestrator its all-rounders. No other role is drivable, nor a session without a role.
enum class DriveMode : std::uint8_t { Leader = 0, Orchestrator = 1 };
[[nodiscard]] bool is_drivable(zerudur_events::schema::AgentRole role, DriveMode mode);

// Which cadence session `cadence_child` looks for.
enum class CadenceRole : std::uint8_t { Inspector = 0, Tester = 1 };

// Whether `ancestor` is a proper ancestor of `session`, following `parent` through live, then
// dormant summaries; a cycle ends the walk with false. On the roster the caller has locked.
[[nodiscard]] bool descends_from(const Roster& roster, std::string_view ancestor, std::string_view session);

class StandardCoordinatorRegistry final : public SubagentSpawner,
                                          public claims::ClaimNoticeSink,
                                          public std::enable_shared_from_this<StandardCoordinatorRegistry> {
public:
    // Seeds the dormant table from what the host found at boot; nothing listens on the channels
    // until somebody subscribes. The caller owns the answer and releases it on its own thread.
    [[nodiscard]] static OwnedRegistry create(RegistryInputs inputs);

    StandardCoordinatorRegistry(const StandardCoordinatorRegistry&) = delete;
    StandardCoordinatorRegistry& operator=(const StandardCoordinatorRegistry&) = delete;
    // Runs `shutdown`, which has nothing left to join when the owner already ran it.
    ~StandardCoordinatorRegistry();

    // The owner's shutdown (`OwnedRegistry` runs it before it lets the registry go): every live
    // session's tokens are cancelled and its stop switch fired, then every session task the registry
    // holds (live, ended, superseded, and companions) is joined on the calling thread, until none is
    // left. Must not run on a session task. Blocks until the sessions have ended; idempotent.
    void shutdown();

    // Runs `body` on the locked roster. The body must not block, append to a log or call out.
    template <typename F>
    decltype(auto) with_roster(F&& body)
    {
        return m_roster.with_lock(std::forward<F>(body));
    }
    template <typename F>
    decltype(auto) with_roster(F&& body) const
    {
        return m_roster.with_lock(std::forward<F>(body));
    }

    [[nodiscard]] const std::filesystem::path& data_dir() const { return m_data_dir; }
    [[nodiscard]] const RegistryConfig& config() const { return m_config; }
    [[nodiscard]] bool is_shutting_down() const { return m_shutting_down.load(); }

    // ---- Queries (each takes the roster lock for its own duration and returns copies).
    [[nodiscard]] std::optional<SessionSummary> session_by_handle(std::string_view handle);
    // Every live summary, then every dormant one.
    [[nodiscard]] std::vector<SessionSummary> list_sessions();
    [[nodiscard]] std::optional<zerudur_events::schema::AgentRole> session_role(std::string_view handle);
    [[nodiscard]] bool is_archived(std::string_view handle);
    [[nodiscard]] std::optional<HoldKind> hold_for_scope(const PauseScope& scope);
    [[nodiscard]] std::optional<SessionHandle> root_session_handle();
    [[nodiscard]] PauseDecisionView pause_decision_view();
    // Asks the authority first, without the lock; none for a project it does not know.
    [[nodiscard]] std::optional<ProjectView> project_view(const ProjectId& project);
    // UnknownProject, ProjectArchived or ProjectMissing, checked in that order.
    [[nodiscard]] std::expected<ProjectEntry, StandUpError> active_project(const ProjectId& project) const;
    // Directory rows of the dormant sessions a bus message in `scope` could reach.
    [[nodiscard]] std::vector<DirectoryRow> dormant_rows(const std::optional<ProjectId>& scope);

    // ---- Change channels.
    [[nodiscard]] platform::BroadcastReceiver<ProjectChange> subscribe_project_changes() const;
    [[nodiscard]] platform::BroadcastReceiver<RosterChange> subscribe_changes() const;
    [[nodiscard]] platform::BroadcastReceiver<PauseDecisionView> subscribe_pause_changes() const;
    void publish_project_change(ProjectChange change);
    void publish_roster_change(RosterChange change);
    // Sends a fresh snapshot of the pause state; takes the roster lock, so call it without.
    void publish_pause_state();

    // ---- Admission and scope membership that take the lock themselves.
    // Project scopes must be known to the project authority; a session scope must be in the roster.
    [[nodiscard]] std::expected<void, StandUpError> validate_scope(const PauseScope& scope) const;
    // True when the session or a live descendant (testers and inspectors aside) is at work.
    [[nodiscard]] bool subtree_busy(std::string_view handle);
    // Asks every live descendant (never the session itself) to park at its next boundary.
    void park_live_descendants(std::string_view handle);
    // Asks the scope's live sessions (not frozen, queue open) to park; answers their handles.
    std::vector<SessionHandle> park_scoped_sessions(const PauseScope& scope);
    // Cancels the stop token of the session and every live session below it that is not frozen and
    // still takes input.
    void stop_live_subtree(std::string_view handle);

    // ---- Project services and MCP managers.
    // UnknownProject, ProjectArchived or ProjectMissing, else gets or creates the project's services.
    [[nodiscard]] std::expected<void, StandUpError> ensure_project_services(const ProjectId& project);
    // The project's shared services, created and wired on first need. The caller holds the lock and
    // has decided that the project may have them.
    [[nodiscard]] std::shared_ptr<ProjectServices> services_for_project(Roster& roster, const ProjectId& project);
    // The project's MCP manager; created as a child of the global one on first need, none without a
    // global manager and without one installed for the project.
    [[nodiscard]] std::shared_ptr<const vaziror_ururu::mcp::McpManager> mcp_manager_for_project(Roster& roster,
                                                                                                const ProjectId& project);
    [[nodiscard]] std::shared_ptr<const vaziror_ururu::mcp::McpManager> global_mcp_manager() const;
    [[nodiscard]] std::shared_ptr<std::atomic<bool>> observer_switch() const;
    [[nodiscard]] std::optional<std::chrono::seconds> hibernate_idle_threshold() const;
    // With a manager: stores it for the project, dropping the old one; without: removes the entry.
    void set_project_mcp_manager(const ProjectId& project,
                                 std::shared_ptr<const vaziror_ururu::mcp::McpManager> manager);
    // Reads the table only; creates nothing.
    [[nodiscard]] std::shared_ptr<const vaziror_ururu::mcp::McpManager> project_mcp_manager(const ProjectId& project);

    // ---- Boot restores (run once, right after construction, before any other user) and the
    // late-bound collaborators. None fails: an unreadable log degrades to the empty result.
    void restore_pause_fence();
    void restore_archived_sessions();
    [[nodiscard]] std::set<SessionHandle> read_archived_sessions() const;
    [[nodiscard]] std::unordered_map<SessionHandle, PermissionPosture> read_permission_postures() const;
    [[nodiscard]] std::unordered_map<SessionHandle, std::string> read_session_titles() const;
    // Set once: a second call keeps the first engine. It also makes the per-turn snapshotter every
    // project session with a worktree captures through.
    void set_snapshot_engine(std::shared_ptr<zerudur_snapshot::SnapshotEngine> engine);
    [[nodiscard]] std::shared_ptr<zerudur_snapshot::SnapshotEngine> snapshot_engine() const;
    // The run loop's view of the engine, owned by the registry (so it outlives every session task
    // the registry joins); null until the engine is installed.
    [[nodiscard]] std::shared_ptr<zerudur_core::run::WorktreeSnapshotter> turn_snapshotter() const;
    // The project's rewinder, for the rewind commands and the project's sessions; its services are
    // created on first need. None for a project the authority does not know, and before the engine
    // is installed (file undo is then unavailable). Takes the roster lock: call it without.
    [[nodiscard]] std::shared_ptr<zerudur_snapshot::Rewinder> project_rewinder(const ProjectId& project);
    // Set once: a second call keeps the first coordinator.
    void set_machine_coordinator(std::shared_ptr<MachineCoordinator> coordinator);

    // ---- Stand-up and resume.
    // Answers the running Orchestrator, resumes a dormant one, or stands a fresh one up.
    [[nodiscard]] std::expected<SessionHandle, StandUpError> stand_up_orchestrator(const ProjectId& project);
    [[nodiscard]] std::expected<SessionHandle, StandUpError> stand_up_orchestrator(const ProjectId& project,
                                                                                  LookPastOperatorPause look_past);
    // Brings the project's Orchestrator up from its log under its old handle; refuses nothing (the
    // caller holds the lock and has decided that it may run).
    [[nodiscard]] SessionHandle resume_orchestrator(Roster& roster, const ProjectId& project, const ProjectEntry& entry,
                                                    TaskId task, std::optional<zerudur_events::schema::Ruling> ruling = std::nullopt);
    // The operator's ruling on the human edge of a project Orchestrator frozen awaiting it: the
    // Orchestrator is brought up again from its log (a frozen live entry, whose run has ended, is
    // replaced) and redrives its frozen run with the ruling. Refuses an unknown session, any session
    // that is not a project Orchestrator or not frozen, and a project that may not run now. The
    // run itself checks that the ruling names its pending freeze.
    [[nodiscard]] std::expected<void, StandUpError> resume_session(std::string_view handle, zerudur_events::schema::Ruling ruling);
    // The session that answers for a dormant recipient's wake: the Leader whose rebind it waits for.
    // Runs on the roster the caller has locked.
    [[nodiscard]] std::optional<SessionHandle> dormant_recipient(const Roster& roster, std::string_view handle) const;
    // The task of a dormant, unfrozen Leader of `project` under `parent` that no live session
    // descends from; none otherwise. Locked.
    [[nodiscard]] std::optional<TaskId> dormant_leader_task(const ProjectId& project, std::string_view parent,
                                                            std::string_view leader);
    // Turns a dormant entry back into a live session, or answers the rebind its wake belongs to.
    // Runs on the roster the caller has locked.
    [[nodiscard]] std::expected<WakeOutcome, StandUpError> resume_dormant(Roster& roster, std::string_view handle);
    // Waits (at most the 30-second wake window) until the Orchestrator-owned rebind that binds the
    // recipient is over, then resumes the recipient. Blocks; takes the lock only inside each pass.
    [[nodiscard]] std::expected<void, StandUpError> await_rebind(const ProjectId& project, std::string_view handle,
                                                                 std::string_view workflow, LookPastOperatorPause look_past);

    // ---- Delivery.
    // Finds the session, refuses on a fence, resumes a dormant one, and queues the item. Blocks while
    // a rebind the wake depends on completes.
    [[nodiscard]] std::expected<DeliveryTarget, RegistryError> wake_session(std::string_view handle, IngressItem item);
    // The operator's message; nothing runs until the future is waited on. A plain operator message
    // lifts the archive of the target's team and looks past an operator pause.
    [[nodiscard]] std::future<std::expected<DeliveryTarget, RegistryError>> deliver_operator_message(
        std::string handle, IngressItem item);
    // Appends the item's text to the recipient's own log first, then queues it (live) or wakes the
    // dormant session; a crash between the two loses nothing, since the text is on the log.
    [[nodiscard]] std::expected<void, RegistryError> deliver_to_session(std::string_view handle, IngressItem item);
    // Appends the message to every matching dormant recipient's own log and wakes it, then nudges the
    // matching live recipients whose queue holds items. `reached_live` names the sessions whose logs
    // already hold the message from the sender's live fan-out: they get no second copy. Blocks until
    // done; never fails (failures are logged per recipient).
    void deliver_bus_message(const std::optional<ProjectId>& scope,
                             const std::vector<zerudur_events::schema::BusAudience>& audiences, const DirectoryRow& sender,
                             const zerudur_events::schema::EventPayload& payload, const std::vector<SessionHandle>& reached_live);
    // Wakes the session with a directive whose source is the zerudur reason.
    [[nodiscard]] DirectiveWakeAnswer wake_with_directive(std::string_view handle, zerudur_events::schema::ZerudurReason reason,
                                                          std::string text);

    // ---- Claim notices and the lease sweep (claim_notices.cpp; see claim_notices.h).
    // The notice goes into the recipient's own log, then a live recipient is nudged and a dormant one
    // woken. Deferred: delivered when the future is waited on, on the waiting thread.
    [[nodiscard]] std::future<void> notify_file_freed(std::optional<ProjectId> project, std::string recipient,
                                                      std::string path) override;
    [[nodiscard]] std::future<void> notify_claim_contended(std::optional<ProjectId> project, std::string holder, std::string path,
                                                           std::string waiter) override;
    [[nodiscard]] std::future<void> deliver_claim_notice(ClaimNotice notice);
    // Sweeps every claim table of every project at one instant read from the claim clock; the roster
    // lock is released before the first table is swept.
    [[nodiscard]] LeaseSweep sweep_claim_leases();
    // The project's claim tables, its services created on first need.
    [[nodiscard]] std::shared_ptr<claims::ClaimTableSet> project_claim_tables(const ProjectId& project);
    // Gives up the session's claims in every table of the project (the files it holds, and with
    // `Everything` its places in line too) and delivers the handovers and contention facts that
    // follow. Blocks; call it holding no lock.
    void release_session_claims(const SessionHandle& handle, const ProjectServices& services, ClaimRelease release);

    // ---- Root sessions and single-session queries (root_session.cpp).
    // Enters a root-assistant session the conversation runs started into `live` (a dormant entry of
    // the handle is dropped, a live one replaced and told to stop), makes a canonical conversation the
    // `root_session`, and announces it. Never fails.
    void register_live_session(RootSessionRegistration registration);
    // The operator's stop of a live session's current run: fires its stop switch after the lock is
    // released and does not wait for the run to end. A dormant or unknown handle is `NoSuchSession`.
    [[nodiscard]] std::expected<void, RegistryError> stop_session(std::string_view handle);
    // Where the session stands now. A caller that must act on the answer while nothing changes it
    // holds no lock of the registry's: the answer is a copy taken under the roster lock.
    [[nodiscard]] SessionState session_state(std::string_view handle);
    // A copy of the session's rebind owner row; none without one.
    [[nodiscard]] std::optional<RebindOwner> rebind_owner_of(std::string_view handle);

    // ---- Session ends, faults and background jobs.
    // Called once at the end of every run from the session's own task; never fails.
    void on_session_exit(const SessionHandle& handle, const TaskId& task, SessionExit exit);
    // Faults a project whose Orchestrator could not be brought up (it did not become ready).
    void fault_project_orchestrator(const ProjectId& project, const SessionHandle& orchestrator, std::string reason);
    // The same fault from the session runner: only the project's recorded Orchestrator, only once.
    void report_orchestrator_fault(const ProjectId& project, const SessionHandle& handle, std::string reason);

    // ---- The global decision log and the project lifecycle logs. Blocking.
    // Appends to the project's lifecycle log under `actor`; blocks until the row is stored.
    [[nodiscard]] std::expected<void, StandUpError> append_project_event(const ProjectId& project,
                                                                         zerudur_events::schema::EventPayload payload,
                                                                         std::string_view actor);
    // The same append without waiting for the row to be stored (a restore's audit event); a failure
    // to queue it is logged, not returned.
    void submit_project_event(const ProjectId& project, zerudur_events::schema::EventPayload payload, std::string_view actor);
    [[nodiscard]] std::expected<void, StandUpError> record_project_transition(const ProjectId& project,
                                                                              RegistrationOutcome outcome,
                                                                              const std::filesystem::path& folder,
                                                                              std::string_view actor);
    [[nodiscard]] std::expected<void, StandUpError> append_operator_decision(zerudur_events::schema::EventPayload payload);
    [[nodiscard]] std::expected<void, StandUpError> record_session_permission_mode(
        std::string_view handle, std::string_view origin, std::optional<zerudur_events::schema::PermissionMode> mode,
        bool subtree);
    [[nodiscard]] std::expected<void, StandUpError> persist_pause_decision(const PauseScope& scope, bool paused);
    [[nodiscard]] std::expected<void, StandUpError> persist_archive_decision(std::string_view handle, bool archived);
    // Writes the whole owed-wake set; failures are logged, never returned. Call without the roster lock.
    void snapshot_owed_wakes();

    // ---- Background subagent stand-up (subagent_standup.cpp).
    [[nodiscard]] std::expected<void, std::string> check_live_parent(std::string_view parent) override;
    [[nodiscard]] std::expected<void, std::string> spawn_background_subagent(
        factory::SubagentStandUp standup, std::shared_ptr<zerudur_core::run::AnswerRoute> completion) override;

    // ---- Despawn and eviction (despawn.cpp). Each takes the roster lock once and never waits on a
    // session: live sessions are only told to stop, their logs stay on disk.
    // Removes the session and its whole subtree; refuses what `check_despawnable` refuses.
    [[nodiscard]] std::expected<void, StandUpError> despawn_subtree(std::string_view handle);
    // A supervisor's despawn of one of its direct children, within what the mode covers.
    [[nodiscard]] ChildDespawnOutcome despawn_child(const SessionHandle& supervisor, std::string_view child, ChildDespawnMode mode);
    // Removes every session of the project without a refusal check and unbinds the project; answers
    // the run tasks of the evicted live sessions, for the caller to wait for or hand to `tasks`.
    [[nodiscard]] std::vector<platform::Task> evict_project_sessions(const ProjectId& project);

private:
    explicit StandardCoordinatorRegistry(RegistryInputs& inputs);

    // The resolution shared by every handover: fences, resume of a dormant target, the rebind wait,
    // the queue. `delivery` is the held delivery lock; it is released before any rebind wait.
    [[nodiscard]] std::expected<DeliveryTarget, RegistryError> hand_over(const SessionHandle& handle, IngressItem item,
                                                                         LookPastOperatorPause look_past,
                                                                         std::unique_lock<std::mutex> delivery);
    // Lifts the archive of the target's team before the operator's own message, resumes the team's
    // dormant members and waits for the rebinds of those bound to one.
    void lift_archive_for(const SessionHandle& handle);
    // Records the project's fault when it has none and cancels the park tokens of its live sessions
    // (the caller's choice of whom to skip or add). Answers the park tokens to cancel once the lock is
    // released, or none when the project was already faulted. The caller holds the lock.
    [[nodiscard]] std::optional<std::vector<platform::CancellationToken>> fault_project_locked(Roster& roster, const ProjectId& project, std::string reason,
                                                                  const SessionHandle& orchestrator, bool count_orchestrator);
    void announce_fault(const ProjectId& project, std::size_t agents_signalled);
    // Chooses the notice's target under the roster lock, then appends and nudges or wakes. Blocks.
    void deliver_claim_notice_now(const ClaimNotice& notice);
    [[nodiscard]] SessionAssemblyContext orchestrator_context(Roster& roster, const std::string& root) const;
    [[nodiscard]] WakeOutcome respawn_dormant(Roster& roster, const SessionHandle& handle, const ProjectId& project,
                                              const std::string& project_root);
    [[nodiscard]] std::expected<WakeOutcome, StandUpError> respawn_subagent(Roster& roster, const SessionHandle& handle);
    // Inserts a live entry and announces it; an entry already under its handle is stopped and its
    // join handles wait with the superseded tasks. The caller holds the lock.
    void admit_live(Roster& roster, LiveEntry entry);
    // Creates the session's ingress and token, has `spawn` start its task, inserts its live entry
    // (replacing one under the same handle) and announces it. The caller holds the lock.
    void start_session(Roster& roster, SessionSummary summary, std::string working_folder, SessionAssemblyContext context,
                       std::shared_ptr<ProjectServices> services, StartMode mode, const TaskId& task,
                       const std::function<LaunchedTasks(SessionLaunch)>& spawn);

    // The caller holds the roster lock (it is passed in).
    [[nodiscard]] std::expected<zerudur_events::writer::EventWriterHandle, StandUpError> global_decision_log(Roster& roster);
    [[nodiscard]] std::expected<zerudur_events::writer::EventWriterHandle, StandUpError> project_lifecycle_log(
        Roster& roster, ProjectServices& services, const ProjectId& project);
    [[nodiscard]] std::expected<void, StandUpError> append_global(zerudur_events::schema::EventPayload payload,
                                                                  std::string_view failure_prefix);
    // Gives the project's services their rewinder once the engine is there (rewind.cpp). The caller
    // holds the roster lock.
    void wire_project_rewinder(ProjectServices& services);

    std::filesystem::path m_data_dir;
    RegistryConfig m_config;
    std::shared_ptr<const ProjectAuthority> m_project_authority;
    std::shared_ptr<SessionLauncher> m_launcher;
    platform::BroadcastSender<ProjectChange> m_project_changes;
    platform::BroadcastSender<RosterChange> m_session_changes;
    platform::BroadcastSender<PauseDecisionView> m_pause_changes;
    // Set-once collaborator: written by its setter under its own lock, read by stand-ups.
    platform::Guarded<std::shared_ptr<zerudur_snapshot::SnapshotEngine>> m_snapshot_engine {};
    // Made with the engine, in the same set-once step; never replaced, so a pointer to it stays good
    // for the registry's life.
    platform::Guarded<std::shared_ptr<zerudur_core::run::WorktreeSnapshotter>> m_turn_snapshotter {};
    platform::Guarded<std::shared_ptr<MachineCoordinator>> m_machine_coordinator {};
    // Serialises every append to a dormant session's log with the wake that follows it, so two
    // deliveries never hold two writers on one log and a session is never resumed (opening its own
    // writer) while a delivery writes to it. Taken before the roster lock, never across a rebind wait.
    std::mutex m_delivery_lock;
    std::atomic<bool> m_shutting_down {false};
    // Serialises archive and unarchive of teams and the archive lift of operator delivery; taken
    // before the roster lock and held across the decision's append.
    std::mutex m_archive_lock;
    // Serialises owed-wake snapshots; taken before the roster lock and held across the append, so
    // the newest row is always the newest copy.
    std::mutex m_snapshot_lock;
    platform::Guarded<Roster> m_roster;

    // ---- Hibernation, parking, conversation tear-down, the shutdown drain and roster upkeep
    // (hibernation.cpp). None fails; each takes the roster lock only while it reads or changes the
    // tables and cancels, stops and joins after releasing it.
public:
    // Asks the Orchestrator of every project idle for at least the configured threshold to park
    // (its live descendants follow it when its run ends). Answers how many were asked; 0 without a
    // threshold.
    std::uint64_t hibernate_idle_subtrees();
    // Removes a root-assistant conversation's session (not the resident one, never a project
    // session) from the roster and announces `Ended`; its log stays for the caller to delete.
    void tear_down_conversation(std::string_view handle);
    // Empties `live`, `tasks` and `root_session`, sets `shutting_down`, and only then cancels every
    // drained session's park and ingress tokens, fires its stop switch and stops its companions.
    // Answers the join handles (companions and run task of each entry, then the registry's own
    // tasks); nothing waits here.
    [[nodiscard]] std::vector<platform::Task> drain_live_sessions();
    // The exit drain: `drain_live_sessions`, with the handles handed to the caller to wait for within
    // its own bound.
    [[nodiscard]] SessionDrain drain_sessions();
    // Drains and lets the tasks go without waiting for them here (the owner's release still joins
    // whatever the registry holds).
    void shutdown_now();
    // Tells the interface that the team's members are no longer archived; an empty list sends nothing.
    void announce_unarchived(const std::vector<SessionHandle>& handles);
    // Releases the rebind bindings the Leader's workflow held once its driver ended: the members'
    // `rebind_owners` rows and their owed wakes go, `BindingsReleased` is announced and the owed-wake
    // set saved when a debt went. Nothing happens for a Leader without bindings.
    void release_leader_bindings(std::string_view leader);

    // ---- The message bus's map of live sessions (bus/live_session_map.h; definitions in bus_wiring.cpp).
public:
    // The registry's one map of live sessions; the registry is bound to it.
    [[nodiscard]] const std::shared_ptr<bus::LiveSessionMap>& live_sessions() const { return m_live_sessions; }
    // Makes `map` the registry's map and binds the registry to it (a map keeps the first registry
    // it was given). The host hands in the map its session builders were given before the registry
    // existed; call it right after `create`, before any session starts.
    void adopt_live_sessions(std::shared_ptr<bus::LiveSessionMap> map);

private:
    std::shared_ptr<bus::LiveSessionMap> m_live_sessions;

    // ---- Scope pause and resume (pause_resume.cpp), team archive (archive.cpp) and the project
    // lifecycle (project_lifecycle.cpp). Each blocks its calling thread until its decision or
    // lifecycle row is stored, and only signals sessions (stop switches, park tokens): none waits for a
    // session to park, except the delete's bounded wind-down. Call them holding no lock of the
    // registry's, never from a session task's own end.
public:
    // The hold goes into the roster (an operator pause is written to the global decision log first),
    // then the covered live sessions are stopped and told to park, each owed a wake (maintenance:
    // parked with its reason instead). `Archived` is refused: archive is `archive_session`.
    [[nodiscard]] std::expected<void, StandUpError> pause_scope(const PauseScope& scope, const HoldKind& hold);
    // The same with the amounts a budget hold shows.
    [[nodiscard]] std::expected<void, StandUpError> pause_scope(const PauseScope& scope, HoldRecord hold);
    // Writes the resume first, drops the operator decisions at and inside the scope and its
    // out-of-credits holds, then restarts the scope's Orchestrators and re-drives the owed wakes.
    // Refused while a maintenance hold covers the scope.
    [[nodiscard]] std::expected<void, StandUpError> resume_scope(const PauseScope& scope);
    [[nodiscard]] std::expected<void, StandUpError> pause_project_scope(const ProjectId& project, const HoldKind& hold);
    [[nodiscard]] std::expected<void, StandUpError> resume_project_scope(const ProjectId& project);
    // Removes the budget or credit hold of exactly this scope; wakes what is owed once nothing blocks it.
    [[nodiscard]] std::expected<void, StandUpError> clear_hold(const PauseScope& scope);
    // Removes the maintenance hold of exactly this scope; wakes nothing (the next resume does).
    [[nodiscard]] std::expected<void, StandUpError> clear_maintenance_hold(const PauseScope& scope);
    // True: the project's recorded fault was cleared; false: the project scope was resumed. The
    // caller stands the project's Orchestrator up afterwards.
    [[nodiscard]] std::expected<bool, StandUpError> resume_project(const ProjectId& project);

    // The team rooted at the handle stops, parks and stays fenced off until `unarchive_session` of
    // the same root; the decision is written before anyone is stopped.
    [[nodiscard]] std::expected<void, StandUpError> archive_session(std::string_view handle);
    [[nodiscard]] std::expected<void, StandUpError> unarchive_session(std::string_view handle);

    // One project as `list_projects` answers it.
    struct ProjectListing {
        ProjectEntry entry {};
        // The project's Orchestrator is live and still takes input.
        bool orchestrator_live = false;
        std::optional<std::string> fault {}; // the recorded Orchestrator fault
        bool faulted = false;                // exactly when `fault` is present
        std::optional<HoldKind> hold {};     // what holds the project's scope, if anything
        bool operator==(const ProjectListing&) const = default;
    };
    // `actor` is "operator" from the interface's commands, the calling session's handle from tools.
    [[nodiscard]] std::expected<ProjectId, StandUpError> open_project(const std::filesystem::path& folder, std::string_view actor);
    [[nodiscard]] std::expected<ProjectId, StandUpError> create_project(const std::filesystem::path& folder,
                                                                        const std::string& name, std::string_view actor);
    [[nodiscard]] std::expected<void, StandUpError> restore_project(const ProjectId& project, std::string_view actor);
    [[nodiscard]] std::expected<void, StandUpError> archive_project(const ProjectId& project, std::string_view actor);
    // The archive's first step: the lifecycle row, then every session of the project leaves the roster.
    [[nodiscard]] std::expected<void, StandUpError> archive_project_sessions(const ProjectId& project, std::string_view actor);
    // Nothing runs until the future is waited on, on the waiting thread: the lifecycle row, the
    // eviction and a wind-down of at most 5 seconds, the purge (memory, then the project's task-log
    // folders), the pause clear. Answers how many bound task folders could not be removed.
    [[nodiscard]] std::future<std::expected<std::uint64_t, StandUpError>> delete_project(ProjectId project, std::string actor);
    [[nodiscard]] std::vector<ProjectListing> list_projects();
    // Stands the project's Orchestrator up (or finds it) and wakes it with the request as a directive
    // from `sender`; answers the Orchestrator's handle.
    [[nodiscard]] std::expected<SessionHandle, StandUpError> route_to_orchestrator(const ProjectId& project,
                                                                                  std::string request, const SessionHandle& sender);

private:
    [[nodiscard]] std::expected<ProjectId, StandUpError> finish_registration(Registration registration,
                                                                            const std::filesystem::path& folder,
                                                                            std::string_view actor, std::string_view deferral);
    [[nodiscard]] std::expected<std::uint64_t, StandUpError> run_delete_wind_down(const ProjectId& project, std::string_view actor);
    // The archive's lift, shared by `unarchive_session` and the operator's delivery to an archived
    // team: the root leaves `archived` (the caller holds the lock; none when it was not there), its
    // dormant members are resumed, and the members a workflow rebind owns wait for it.
    struct UnarchivedTeam {
        std::vector<SessionHandle> members;
        std::vector<ProjectId> projects;
    };
    struct MemberRebind {
        SessionHandle handle;
        std::string workflow;
        ProjectId project;
    };
    [[nodiscard]] std::optional<UnarchivedTeam> unarchive_team(Roster& roster, const SessionHandle& root);
    [[nodiscard]] std::vector<MemberRebind> wake_unarchived_team(const std::vector<SessionHandle>& members);
    void drive_member_rebinds(const std::vector<MemberRebind>& rebinds);
    // Hands run tasks the caller will not wait for to `tasks`, joined at shutdown.
    void keep_run_tasks(std::vector<platform::Task> tasks);
    std::shared_ptr<ProjectRegistrar> m_project_registrar;
    std::shared_ptr<ProjectMemoryPurge> m_memory_purge;
    // Serialises a pause's roster change and its signals with a resume's roster change, so a resume
    // never re-drives a debt whose session has not yet been told to park. Taken before the roster
    // lock; never held across a wake.
    std::mutex m_pause_lock;
    // ---- Leader and peer stand-up (member_standup.cpp). Each asks the project authority first,
    // without the lock, then holds the roster lock through its checks, the start of the session's
    // task and the insertion of its live entry. A refusal changes nothing and drops the caller's
    // token, readiness sender and hand-off object.
public:
    // A new peer beneath a live session of the project (a Leader, or an Orchestrator for oversight),
    // working in its parent's folder, under the handle of its role's label and `task`; the caller's
    // token becomes its session token. `readiness`, when given, reaches the factory's peer spawn.
    [[nodiscard]] std::expected<SessionHandle, LaunchError> stand_up_peer(const ProjectId& project, const SessionHandle& parent,
                                                                          zerudur_events::schema::AgentRole role,
                                                                          platform::CancellationToken token, const TaskId& task,
                                                                          std::optional<MemberReadySender> readiness = std::nullopt);

    struct LeaderStandUp {
        SessionHandle handle;
        // Receives once the Leader's assembly is ready (or why not); closed when nothing will report.
        MemberReadyReceiver ready;
    };
    // A fresh Leader for the request's workflow beneath the project's live Orchestrator `parent`, or
    // (with `reuse`) that Orchestrator's idle Leader with the request's task id, handed the workflow.
    [[nodiscard]] std::expected<LeaderStandUp, LaunchError> stand_up_leader(const ProjectId& project, const SessionHandle& parent,
                                                                            platform::CancellationToken token,
                                                                            std::unique_ptr<LeaderHandoff> handoff,
                                                                            LookPastOperatorPause look_past,
                                                                            LeaderLaunchRequest request);

private:
    // Creates the member's ingress, has `spawn` start its task with the caller's token and, when it
    // did, inserts the live entry and announces it. False when the launcher could not build the
    // member: nothing was inserted. The caller holds the lock.
    [[nodiscard]] bool start_member(Roster& roster, SessionSummary summary, std::string working_folder, SessionAssemblyContext context,
                                    std::shared_ptr<ProjectServices> services, StartMode mode, const TaskId& task,
                                    platform::CancellationToken token,
                                    const std::function<std::optional<LaunchedTasks>(SessionLaunch)>& spawn);
// ---- Peer prompt, interrupt and ruling handovers (peer_handover.cpp). A caller reaches only the
// sessions it may drive: any other session answers exactly as one that does not exist
// (`NoSuchSession`), so a supervisor never learns of sessions it may not touch; only the group's task
// observer is refused in words. The item is consumed in every case.
public:
    // A follow-up instruction (or a ruling on its escalation) to a direct child of a role the caller
    // may drive; handed to `wake_session` with the lock released, so a dormant peer is resumed.
    [[nodiscard]] std::expected<void, RegistryError> prompt_peer(std::string_view caller, std::string_view target, IngressItem item,
                                                                 DriveMode mode);
    // Redirects a live direct child in the middle of a turn; never wakes anything.
    [[nodiscard]] std::expected<void, RegistryError> interrupt_peer(std::string_view caller, std::string_view target, IngressItem item,
                                                                    DriveMode mode);
    // A ruling on an escalation filed anywhere in the caller's subtree, at any depth.
    [[nodiscard]] std::expected<void, RegistryError> rule_descendant(std::string_view caller, std::string_view target, IngressItem item);
    // The inspector (or, with `CadenceKind::Tester`, the tester) beneath the supervisor: the greatest
    // live handle, else the greatest dormant one.
    [[nodiscard]] std::optional<SessionHandle> cadence_child(std::string_view supervisor, CadenceRole role);
    // A new clone of a live session's inbound sender; none for a dormant or unknown session.
    [[nodiscard]] std::optional<zerudur_core::ingress::IngressSender> live_inbound_sender(std::string_view handle);

private:
    [[nodiscard]] std::expected<void, RegistryError> check_drivable_child(const Roster& roster, std::string_view caller,
                                                                          std::string_view target, DriveMode mode) const;

    // ---- Owed wakes, the rebind wait, the Orchestrator restart and rebind launch after a resume,
    // and their two late-bound collaborators (owed_wakes.cpp, rebind_wait.cpp,
    // orchestrator_restart.cpp; the ruling's resume is ruling_resume.cpp).
public:
    // The verdict on one debt: discharges it (waking a dormant session that may run now), leaves it
    // owed while something blocks the session, or binds it to the rebind its wake waits for. Runs on
    // the roster the caller has locked and never waits.
    [[nodiscard]] OwedWakeSettle settle_owed_wake(Roster& roster, const SessionHandle& handle);
    // Settles every debt, then runs the rebind waits of the bound ones, and saves the table when a
    // debt was discharged. Takes the lock itself; blocks while rebind waits run. Call holding no lock.
    void redrive_owed_wakes();
    // Runs the rebind waits: the first wake of each rebind all at once, each later wake of the same
    // rebind after them, one by one (skipped when its rebind failed). A successful wait discharges
    // the debt; a failed one keeps it. Answers whether a debt was discharged. Call holding no lock.
    bool run_rebind_wakes(std::vector<RebindWake> wakes);
    // Removes the handle's debt; answers whether there was one.
    bool discharge_owed_wake(const SessionHandle& handle);

    // The projects a scope covers: every project with an Orchestrator for Global, the session's
    // project (live first) for Session.
    [[nodiscard]] std::vector<ProjectId> scope_project_ids(const PauseScope& scope);
    // After a scope resume: the host's rescan, then the scope's dormant Orchestrators brought back
    // (not those of faulted, archived or missing projects), then a rebind launched for every
    // Orchestrator that was running already. Call holding no lock.
    void restart_scope_orchestrators(const PauseScope& scope);
    // Hands each listed project's running Orchestrator to the host's rebind launcher (once per
    // project per call); projects the authority does not list as active, and Orchestrators that
    // are not live or no longer take input, are skipped. Nothing without a launcher. No lock held.
    void launch_workflow_rebinds(const std::vector<ProjectId>& projects, const std::optional<std::string>& workflow,
                                 LookPastOperatorPause look_past);
    // Makes sure the project's Orchestrator stands (a failure is logged, not returned) and launches
    // the workflow's rebind through it. No lock held.
    void resume_orchestrator_for_rebind(const ProjectId& project, const std::string& workflow, LookPastOperatorPause look_past);

    // Late-bound slot 5 (the host's in-flight rescan) and slot 6 (the host's workflow rebind
    // launcher), installed after the snapshot engine and machine coordinator in that order. Set
    // once: a second call keeps the first value.
    void set_in_flight_rescan(std::shared_ptr<InFlightRescan> rescan);
    void set_workflow_rebind_launcher(std::shared_ptr<WorkflowRebindLauncher> launcher);
    [[nodiscard]] std::shared_ptr<InFlightRescan> in_flight_rescan() const;
    [[nodiscard]] std::shared_ptr<WorkflowRebindLauncher> workflow_rebind_launcher() const;

private:
    // Runs the host's rescan for the scope on a task of its own and waits for it; a panic is logged
    // under `panic_message` and contained. Nothing without a rescan.
    void run_in_flight_rescan(const PauseScope& scope, std::string_view panic_message);

    platform::Guarded<std::shared_ptr<InFlightRescan>> m_in_flight_rescan {};
    platform::Guarded<std::shared_ptr<WorkflowRebindLauncher>> m_rebind_launcher {};
};

// The tools of a peer whose role is tester, in order; every other peer gets the configuration's set.
inline constexpr std::array<std::string_view, 18> kTesterToolNames = {
    "Bash",   "PowerShell", "TaskOutput", "TaskStop",  "Retrieve",  "Read",         "Grep",      "Glob",        "Write",
    "Skill",  "SendMessage", "Ack",       "ListAgents", "ChangeManifest", "CheckTime", "ContextUsage", "Compact", "Escalate",
};

// ---- Resume lookups over the locked roster.

// The Leader whose rebind the session's wake waits for: its own row's Leader, else the first Leader
// with a workflow up its parent chain when that Leader is dormant or ending.
[[nodiscard]] std::optional<SessionHandle> bound_leader(const Roster& roster, std::string_view handle);
// The (workflow, project) whose rebind answers for the session's wake, if any.
[[nodiscard]] std::optional<std::pair<std::string, ProjectId>> rebind_target(const Roster& roster, std::string_view handle);
// The handle and every live and dormant session below it, depth first from the root, each once.
[[nodiscard]] std::vector<SessionHandle> collect_subtree(const Roster& roster, std::string_view root);

} // namespace zerudur_runtime::registry
