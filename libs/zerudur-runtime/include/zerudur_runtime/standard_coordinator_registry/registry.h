// `StandardCoordinatorRegistry`: the one object that knows every agent session of the system, live
// or dormant, and what decides whether a session may run.
//
// Built once by the host at boot and shared by reference counting with every command and loop. All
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
#pragma once

#include "platform/broadcast.h"
#include "platform/guarded.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/standard_coordinator_registry/errors.h"
#include "zerudur_runtime/standard_coordinator_registry/roster.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_runtime::standard_coordinator_registry {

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
    std::shared_ptr<std::atomic<bool>> observer_switch = std::make_shared<std::atomic<bool>>(false);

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

struct RegistryInputs {
    std::shared_ptr<const ProjectAuthority> project_authority {};
    std::filesystem::path data_dir {};
    RegistryConfig config = RegistryConfig::standard();
    std::vector<FoundOrchestrator> orchestrators {};
    std::vector<FoundSession> dormant {};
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

// How the project authority answered an open, create or restore.
enum class RegistrationOutcome : std::uint8_t { NewProject, Reactivated, AlreadyActive };

class StandardCoordinatorRegistry {
public:
    //! Seeds the dormant table from what the host found at boot; nothing listens on the channels
    //! until somebody subscribes.
    [[nodiscard]] static std::shared_ptr<StandardCoordinatorRegistry> create(RegistryInputs inputs);

    StandardCoordinatorRegistry(const StandardCoordinatorRegistry&) = delete;
    StandardCoordinatorRegistry& operator=(const StandardCoordinatorRegistry&) = delete;
    ~StandardCoordinatorRegistry();

    //! Runs `body` on the locked roster. The body must not block, append to a log or call out.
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

    // ---- Queries (each takes the roster lock for its own duration and returns copies).
    [[nodiscard]] std::optional<SessionSummary> session_by_handle(std::string_view handle);
    //! Every live summary, then every dormant one.
    [[nodiscard]] std::vector<SessionSummary> list_sessions();
    [[nodiscard]] std::optional<zerudur_events::schema::AgentRole> session_role(std::string_view handle);
    [[nodiscard]] bool is_archived(std::string_view handle);
    [[nodiscard]] std::optional<HoldKind> hold_for_scope(const PauseScope& scope);
    [[nodiscard]] std::optional<SessionHandle> root_session_handle();
    [[nodiscard]] PauseDecisionView pause_decision_view();
    //! Asks the authority first, without the lock; none for a project it does not know.
    [[nodiscard]] std::optional<ProjectView> project_view(const ProjectId& project);
    //! UnknownProject, ProjectArchived or ProjectMissing, checked in that order.
    [[nodiscard]] std::expected<ProjectEntry, StandUpError> active_project(const ProjectId& project) const;

    // ---- Change channels.
    [[nodiscard]] platform::BroadcastReceiver<ProjectChange> subscribe_project_changes() const;
    [[nodiscard]] platform::BroadcastReceiver<RosterChange> subscribe_changes() const;
    [[nodiscard]] platform::BroadcastReceiver<PauseDecisionView> subscribe_pause_changes() const;
    void publish_project_change(ProjectChange change);
    void publish_roster_change(RosterChange change);
    //! Sends a fresh snapshot of the pause state; takes the roster lock, so call it without.
    void publish_pause_state();

    // ---- Admission and scope membership that take the lock themselves.
    //! Project scopes must be known to the project authority; a session scope must be in the roster.
    [[nodiscard]] std::expected<void, StandUpError> validate_scope(const PauseScope& scope) const;
    //! True when the session or a live descendant (testers and inspectors aside) is at work.
    [[nodiscard]] bool subtree_busy(std::string_view handle);
    //! Asks every live descendant (never the session itself) to park at its next boundary.
    void park_live_descendants(std::string_view handle);

    // ---- The global decision log and the project lifecycle logs. Blocking.
    [[nodiscard]] std::expected<void, StandUpError> append_project_event(const ProjectId& project,
                                                                         zerudur_events::schema::EventPayload payload,
                                                                         std::string_view actor);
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
    //! Writes the whole owed-wake set; failures are logged, never returned. Call without the roster lock.
    void snapshot_owed_wakes();

private:
    explicit StandardCoordinatorRegistry(RegistryInputs& inputs);

    //! The caller holds the roster lock (it is passed in).
    [[nodiscard]] std::expected<zerudur_events::writer::EventWriterHandle, StandUpError> global_decision_log(Roster& roster);
    [[nodiscard]] std::expected<zerudur_events::writer::EventWriterHandle, StandUpError> project_lifecycle_log(
        Roster& roster, ProjectServices& services, const ProjectId& project);
    [[nodiscard]] std::expected<void, StandUpError> append_global(zerudur_events::schema::EventPayload payload,
                                                                  std::string_view failure_prefix);

    std::filesystem::path m_data_dir;
    RegistryConfig m_config;
    std::shared_ptr<const ProjectAuthority> m_project_authority;
    platform::BroadcastSender<ProjectChange> m_project_changes;
    platform::BroadcastSender<RosterChange> m_session_changes;
    platform::BroadcastSender<PauseDecisionView> m_pause_changes;
    // Serialises owed-wake snapshots; taken before the roster lock and held across the append, so
    // the newest row is always the newest copy.
    std::mutex m_snapshot_lock;
    platform::Guarded<Roster> m_roster;
};

} // namespace zerudur_runtime::standard_coordinator_registry
