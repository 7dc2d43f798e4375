// The coordinator registry's tables: every session that runs now (live) or is parked to its event
// log (dormant), and everything that decides whether a session may run: the operator's pause
// decisions, budget, credit and maintenance holds, archived teams, parked sessions and project
// faults.
//
// All of it sits behind the registry's one roster lock (`StandardCoordinatorRegistry::with_roster`);
// the functions here take the locked `Roster` and never lock anything themselves. Queries return
// copies so the lock is released before anybody works with the result. When an operation completes,
// no handle is in both session tables.
#pragma once

#include "platform/cancellation.h"
#include "platform/task.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/ingress/stop_switch.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/registry/hold.h"
#include "zerudur_runtime/registry/pause_scope.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vaziror_ururu::mcp {
class McpManager;
}
namespace zerudur_snapshot {
class Rewinder;
}
namespace zerudur_runtime::claims {
class ClaimTableSet;
class ClaimNoticeSink;
} // namespace zerudur_runtime::claims
namespace zerudur_runtime::task_observer {
class ObserverHubRegistry;
}

namespace zerudur_runtime::registry {

using SessionHandle = std::string;
using zerudur_events::ProjectId;
using zerudur_events::TaskId;

// One session as every query describes it.
struct SessionSummary {
    std::string name {}; // "Tav", the project's name for an Orchestrator, else a readable name from the handle
    SessionHandle handle {};
    std::optional<std::string> workflow {};
    std::optional<SessionHandle> parent {}; // the supervising session
    std::optional<ProjectId> project {};
    std::uint8_t frozen = 0;  // 1 while the session waits for an operator ruling
    std::uint8_t seeded = 0;  // 1 in summaries seeded at construction from the boot survey; read by nobody here
    std::uint8_t subagent = 0; // 1 for a background subagent
    std::optional<zerudur_events::schema::AgentRole> role {}; // none for the root assistant
    bool operator==(const SessionSummary&) const = default;
};

struct LiveEntry {
    std::string working_folder {};
    SessionSummary summary {};
    zerudur_core::ingress::IngressSender inbound;
    // Set once a send to the queue has failed or the session has begun to shut down: it no longer
    // takes input.
    bool inbound_closed = false;
    platform::CancellationToken session_token {};
    std::optional<platform::Task> run_task {};
    std::shared_ptr<zerudur_core::ingress::IngressShared> ingress_shared {};
    platform::CancellationToken ingress_token {};
    // Cancelling it makes the session park itself to its log at its next boundary.
    platform::CancellationToken park_token {};
    zerudur_core::ingress::StopSwitch stop_switch {};
    std::optional<platform::Task> companion_a {};
    std::optional<platform::Task> companion_b {};
};

struct DormantEntry {
    SessionSummary summary {};
    std::string working_folder {};
    TaskId task {}; // names the session's log under the data directory
};

// Which Leader's team a dormant member belongs to, and whose workflow rebind answers for its wake.
struct RebindOwner {
    SessionHandle leader {};
    std::string workflow {};
    std::optional<std::string> quarantine {}; // present when the team's workflow recovery is quarantined: why
    std::optional<ProjectId> project {};
    bool operator==(const RebindOwner&) const = default;
};

enum class OperatorDecision : std::uint8_t { Paused, Resumed };

// A budget, credit or maintenance hold on one scope, with what the pause view shows of it.
struct HoldRecord {
    HoldKind kind {};
    std::string target {};
    std::int64_t spent_usd_micros = 0;
    std::int64_t cap_usd_micros = 0;
    bool operator==(const HoldRecord&) const = default;
};

// The memory scope a project's services are labelled with: "project:" and the project id.
[[nodiscard]] std::string project_memory_scope(const ProjectId& project);

// The per-project runtime services the roster keeps, shared by every session of the project. Its
// references to the registry are weak, so a project's services never keep the registry alive; the
// sessions upgrade them only when they call the registry, outside the roster lock. The lifecycle
// log is opened once, under the roster lock, the first time it is needed, and is owned here.
struct ProjectServices {
    ProjectId project {};
    std::string memory_scope {};
    // The registry as the project's bus-message sink, session waker and session lookup.
    RegistryRef registry {};
    // The project's claim tables: every session of the project claims the files it writes in the
    // table of its workspace root, and the registry's lease sweep walks them all.
    std::shared_ptr<claims::ClaimTableSet> claims {};
    // Where the facts the project's claim tables answer go: the registry, held weakly.
    std::shared_ptr<claims::ClaimNoticeSink> claim_notices {};
    // Owned: it closes when the last holder of these services lets them go.
    std::optional<zerudur_events::writer::EventLog> lifecycle_log {};
    // The project's one rewinder (rewinder.h in the snapshot crate), made with these services once
    // the snapshot engine is installed; none before. Shared with the project's sessions (the Rewind
    // tool) and the rewind commands: it carries the project's restore sink, which holds the
    // registry weakly.
    std::shared_ptr<zerudur_snapshot::Rewinder> rewinder {};
    // The project's task observer hubs (one per group anchor), made with these services when the
    // registry's configuration carries a maker: every project session's display sink comes from it.
    std::shared_ptr<task_observer::ObserverHubRegistry> observer_hubs {};
};

inline constexpr std::uint8_t kParkReasonMaintenance = 0;

struct Roster {
    // Run tasks of sessions that left `live`: a task reports its own end, so its join handle cannot
    // be dropped on that thread; it is kept here and joined later.
    std::vector<platform::Task> tasks {};
    // Join handles of live entries replaced under the same handle; their sessions were told to stop,
    // and the handles are joined when the registry goes.
    std::vector<platform::Task> superseded_tasks {};
    std::optional<SessionHandle> root_session {};
    std::map<ProjectId, std::shared_ptr<ProjectServices>> projects {};
    std::unordered_map<SessionHandle, LiveEntry> live {};
    std::map<ProjectId, SessionHandle> orchestrators {};
    std::map<PauseScope, OperatorDecision> operator_decisions {};
    std::map<PauseScope, HoldRecord> holds {}; // budget-cap and out-of-credits holds
    std::set<SessionHandle> archived {};       // roots of archived teams
    std::unordered_map<SessionHandle, DormantEntry> dormant {};
    std::map<SessionHandle, RebindOwner> rebind_owners {};
    std::map<SessionHandle, std::uint8_t> owed_wakes {}; // 1 when an operator pause took part in parking
    std::map<SessionHandle, std::set<std::uint8_t>> parked {};
    std::map<PauseScope, HoldRecord> maintenance_holds {};
    std::map<ProjectId, std::string> project_faults {};
    std::map<ProjectId, std::shared_ptr<const vaziror_ururu::mcp::McpManager>> project_mcp {};
    // The global decision log, owned by the registry: opened only under the roster lock, so one
    // process never opens two writers on it, and closed with the roster.
    std::optional<zerudur_events::writer::EventLog> global_log {};
};

// ---- Change messages on the registry's broadcast channels.

enum class ProjectChangeKind : std::uint8_t { Changed = 0, FaultCleared = 1, Deleted = 2 };

struct ProjectChange {
    ProjectId project {};
    ProjectChangeKind kind = ProjectChangeKind::Changed;
    bool operator==(const ProjectChange&) const = default;
};

namespace roster_change {
struct Spawned {
    SessionSummary summary;
    bool operator==(const Spawned&) const = default;
};
struct Ended {
    SessionHandle handle;
    bool operator==(const Ended&) const = default;
};
struct Frozen {
    SessionHandle handle;
    TaskId task;
    bool operator==(const Frozen&) const = default;
};
struct WentDormant {
    SessionHandle handle;
    bool operator==(const WentDormant&) const = default;
};
struct ArchivedChanged {
    std::vector<SessionHandle> handles;
    std::uint8_t archived = 0;
    bool operator==(const ArchivedChanged&) const = default;
};
struct BindingsReleased {
    SessionHandle leader;
    bool operator==(const BindingsReleased&) const = default;
};
} // namespace roster_change

using RosterChange = std::variant<roster_change::Spawned, roster_change::Ended, roster_change::Frozen,
                                  roster_change::WentDormant, roster_change::ArchivedChanged, roster_change::BindingsReleased>;

// A full snapshot of the pause state; every list sorted by scope.
struct PauseDecisionView {
    std::vector<std::pair<PauseScope, OperatorDecision>> operator_decisions {};
    std::vector<std::pair<PauseScope, HoldRecord>> budget_holds {};
    std::vector<std::pair<PauseScope, HoldRecord>> out_of_credits {};
    std::vector<std::pair<PauseScope, HoldRecord>> maintenance_holds {};
    std::uint64_t parked_by_maintenance = 0;
    bool operator==(const PauseDecisionView&) const = default;
};

// ---- Lookups and pause bookkeeping over the locked roster.

// Live first, then dormant; follows no rebinding.
[[nodiscard]] const SessionSummary* summary_for(const Roster& roster, std::string_view handle);
// The handle itself when archived, else its nearest archived ancestor.
[[nodiscard]] std::optional<SessionHandle> archived_root(const Roster& roster, std::string_view handle);
// The scopes covering a target, narrowest first.
[[nodiscard]] std::vector<PauseScope> scope_chain(const Roster& roster, const PauseScope& target);
[[nodiscard]] bool covers(const Roster& roster, const PauseScope& scope, const PauseScope& target);
[[nodiscard]] std::optional<OperatorDecision> effective_decision(const Roster& roster, const PauseScope& target);
// The first hold that blocks the target: archive, operator pause, budget or credits, maintenance.
[[nodiscard]] std::optional<HoldKind> hold_for(const Roster& roster, const PauseScope& target);
void record_pause(Roster& roster, const PauseScope& scope);
void record_resume(Roster& roster, const PauseScope& scope);
void clear_project_holds(Roster& roster, const ProjectId& project);
// Binds every dormant descendant of a bound session to the same Leader.
void propagate_rebind_owners(Roster& roster);
[[nodiscard]] PauseDecisionView build_pause_decision_view(const Roster& roster);

} // namespace zerudur_runtime::registry
