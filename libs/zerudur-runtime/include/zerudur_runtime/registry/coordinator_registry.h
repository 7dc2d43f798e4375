// `CoordinatorRegistry`: how every other component reaches the coordinator registry, and the small
// interfaces cut from it for components that need only a sliver (waking a session, delivering bus
// mail, listing sessions, waking with a scheduled directive).
//
// The registry object (`StandardCoordinatorRegistry`, registry.h) implements all of them; the host
// holds it as a shared `CoordinatorRegistry`, and the sessions the registry starts hold it weakly, so a
// session never keeps the registry alive. Operations marked "locked" take the roster lock only while
// they copy or edit the roster and return copies. Operations that take a `Roster&` run on the roster
// the caller has locked through `with_roster` and never lock it again. Every operation here may be
// called from any thread; the ones that append to a log or wait for a session block their caller, so
// they belong on threads that may block (a session's own thread, the blocking pool, a command
// thread), never on the GTK main thread.
#pragma once

#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/registry/errors.h"
#include "zerudur_runtime/registry/roster.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vaziror_ururu::mcp {
class McpManager;
}

namespace zerudur_runtime::registry {

using zerudur_core::ingress::IngressItem;

struct ProjectView;

// ---- How a session's run ended, as its task reports it once at the end of every run.

// The run loop's reason for parking. `ForSession` carries a handle; the other kinds carry nothing.
// Only `Completed`, `Retained` and `AwaitingRuling` change what the roster does with the session.
struct ParkCause {
    enum class Kind : std::uint8_t { ForSession, Completed, Other, Retained, AwaitingRuling };
    Kind kind = Kind::Other;
    SessionHandle session {}; // ForSession only
    bool operator==(const ParkCause&) const = default;
};

namespace session_exit {
// The run parked itself to its log; the session can be woken again.
struct Parked {
    ParkCause cause {};
    bool operator==(const Parked&) const = default;
};
// The run failed; the session stays resumable.
struct Faulted {
    std::string reason;
    bool operator==(const Faulted&) const = default;
};
// The run failed for good.
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
// The session is done for good.
struct Finished {
    bool operator==(const Finished&) const = default;
};
} // namespace session_exit

using SessionExit = std::variant<session_exit::Parked, session_exit::Faulted, session_exit::Failed, session_exit::Finished>;

// ---- Waking and delivering.

namespace wake_outcome {
// The session is live again under its own handle.
struct Resumed {
    SessionHandle handle;
    bool operator==(const Resumed&) const = default;
};
// Nothing was woken: the session's wake belongs to the rebind of `workflow` by the Orchestrator of
// `project`.
struct RecoveryBound {
    std::string workflow;
    ProjectId project;
    bool operator==(const RecoveryBound&) const = default;
};
} // namespace wake_outcome

using WakeOutcome = std::variant<wake_outcome::Resumed, wake_outcome::RecoveryBound>;

// The session that took a handed-over message: its handle, a clone of its inbound queue's sending end
// and a clone of the token its run obeys.
struct DeliveryTarget {
    SessionHandle handle;
    zerudur_core::ingress::IngressSender inbound;
    platform::CancellationToken token;
};

// One row of the agent directory, built from a `SessionSummary`: the unit bus audiences are matched
// against.
struct DirectoryRow {
    std::optional<SessionHandle> parent {};
    SessionHandle handle {};
    std::optional<zerudur_events::schema::AgentRole> role {}; // none for the root assistant
    zerudur_events::schema::SenderRole sender_role = zerudur_events::schema::SenderRole::Worker;
    bool subagent = false;
    bool operator==(const DirectoryRow&) const = default;
};

[[nodiscard]] DirectoryRow directory_row(const SessionSummary& summary);

// How `wake_with_directive` answered.
enum class DirectiveWakeStatus : std::uint8_t { Delivered, UnknownSession, Failed };
struct DirectiveWakeAnswer {
    DirectiveWakeStatus status = DirectiveWakeStatus::Delivered;
    SessionHandle handle {};
    std::string error {}; // Failed: the error's display text
    bool operator==(const DirectiveWakeAnswer&) const = default;
};

// ---- The small interfaces.

class SessionWaker {
public:
    virtual ~SessionWaker() = default;
    //! Finds the session, refuses on a fence, resumes a dormant one, and queues the item. Blocks while
    //! a rebind the wake depends on completes.
    [[nodiscard]] virtual std::expected<DeliveryTarget, RegistryError> wake_session(std::string_view handle, IngressItem item)
        = 0;
};

class BusDelivery {
public:
    virtual ~BusDelivery() = default;
    //! Appends the message to every matching dormant recipient's own log and wakes it, then nudges the
    //! matching live recipients whose queue holds items. `reached_live` names the sessions whose logs
    //! already hold the message from the sender's live fan-out: they get no second copy. Blocks until
    //! done; never fails (failures are logged per recipient).
    virtual void deliver_bus_message(const std::optional<ProjectId>& scope,
                                     const std::vector<zerudur_events::schema::BusAudience>& audiences,
                                     const DirectoryRow& sender, const zerudur_events::schema::EventPayload& payload,
                                     const std::vector<SessionHandle>& reached_live)
        = 0;
};

class SessionLookup {
public:
    virtual ~SessionLookup() = default;
    //! Every live summary, then every dormant one; locked.
    [[nodiscard]] virtual std::vector<SessionSummary> list_sessions() = 0;
    //! Directory rows of the dormant sessions a bus message in `scope` could reach; locked.
    [[nodiscard]] virtual std::vector<DirectoryRow> dormant_rows(const std::optional<ProjectId>& scope) = 0;
};

class DirectiveWaker {
public:
    virtual ~DirectiveWaker() = default;
    //! Wakes the session with a directive whose source is the zerudur reason.
    [[nodiscard]] virtual DirectiveWakeAnswer wake_with_directive(std::string_view handle,
                                                                  zerudur_events::schema::ZerudurReason reason,
                                                                  std::string text)
        = 0;
};

// ---- The registry's interface.

class CoordinatorRegistry : public SessionWaker, public BusDelivery, public SessionLookup, public DirectiveWaker {
public:
    ~CoordinatorRegistry() override = default;

    // ---- Projects.
    //! UnknownProject, ProjectArchived or ProjectMissing, else gets or creates the project's services.
    [[nodiscard]] virtual std::expected<void, StandUpError> ensure_project_services(const ProjectId& project) = 0;
    //! Appends to the project's lifecycle log under `actor`; blocks until the row is stored.
    [[nodiscard]] virtual std::expected<void, StandUpError> append_project_event(
        const ProjectId& project, zerudur_events::schema::EventPayload payload, std::string_view actor)
        = 0;
    //! Answers the running Orchestrator, resumes a dormant one, or stands a fresh one up.
    [[nodiscard]] virtual std::expected<SessionHandle, StandUpError> stand_up_orchestrator(const ProjectId& project) = 0;
    [[nodiscard]] virtual std::optional<ProjectView> project_view(const ProjectId& project) = 0;

    // ---- Handing input to one session.
    //! The operator's message; nothing runs until the future is waited on. A plain operator message
    //! lifts the archive of the target's team and looks past an operator pause.
    [[nodiscard]] virtual std::future<std::expected<DeliveryTarget, RegistryError>> deliver_operator_message(
        std::string handle, IngressItem item)
        = 0;
    //! Appends the item's text to the recipient's own log first, then queues it (live) or wakes the
    //! dormant session; a crash between the two loses nothing, since the text is on the log.
    [[nodiscard]] virtual std::expected<void, RegistryError> deliver_to_session(std::string_view handle, IngressItem item) = 0;

    // ---- Queries; locked.
    [[nodiscard]] virtual std::optional<zerudur_events::schema::AgentRole> session_role(std::string_view handle) = 0;
    [[nodiscard]] virtual bool is_archived(std::string_view handle) = 0;
    [[nodiscard]] virtual std::optional<HoldKind> hold_for_scope(const PauseScope& scope) = 0;
    [[nodiscard]] virtual std::optional<SessionHandle> root_session_handle() = 0;
    [[nodiscard]] virtual std::optional<SessionSummary> session_by_handle(std::string_view handle) = 0;
    [[nodiscard]] virtual PauseDecisionView pause_decision_view() = 0;

    // ---- Change channels. A receiver sees only what was sent after it subscribed.
    [[nodiscard]] virtual platform::BroadcastReceiver<ProjectChange> subscribe_project_changes() const = 0;
    [[nodiscard]] virtual platform::BroadcastReceiver<RosterChange> subscribe_changes() const = 0;
    [[nodiscard]] virtual platform::BroadcastReceiver<PauseDecisionView> subscribe_pause_changes() const = 0;

    // ---- Session ends and parking.
    //! Called once at the end of every run from the session's own task; never fails.
    virtual void on_session_exit(const SessionHandle& handle, const TaskId& task, SessionExit exit) = 0;
    //! Asks the scope's standing sessions to park to their logs; answers the handles asked.
    virtual std::vector<SessionHandle> park_scoped_sessions(const PauseScope& scope) = 0;

    // ---- Resume, for the factory's tasks. Both run on the roster the caller has locked.
    //! The session that answers for a dormant recipient's wake: the Leader whose rebind it waits for.
    [[nodiscard]] virtual std::optional<SessionHandle> dormant_recipient(const Roster& roster, std::string_view handle) const = 0;
    //! Turns a dormant entry back into a live session, or answers the rebind its wake belongs to.
    [[nodiscard]] virtual std::expected<WakeOutcome, StandUpError> resume_dormant(Roster& roster, std::string_view handle) = 0;

    // ---- Configuration and per-project MCP managers.
    [[nodiscard]] virtual std::shared_ptr<const vaziror_ururu::mcp::McpManager> global_mcp_manager() const = 0;
    [[nodiscard]] virtual std::shared_ptr<std::atomic<bool>> observer_switch() const = 0;
    [[nodiscard]] virtual std::optional<std::chrono::seconds> hibernate_idle_threshold() const = 0;
    //! With a manager: stores it for the project, dropping the old one; without: removes the entry.
    virtual void set_project_mcp_manager(const ProjectId& project, std::shared_ptr<const vaziror_ururu::mcp::McpManager> manager)
        = 0;
    //! Reads the table only; creates nothing.
    [[nodiscard]] virtual std::shared_ptr<const vaziror_ururu::mcp::McpManager> project_mcp_manager(const ProjectId& project) = 0;

    // ---- Despawn.
    //! The operator's despawn of a session and everything below it. The registry forgets them for
    //! good (their logs stay on disk); live ones are told to stop and not awaited. NoSuchSession for
    //! an unknown handle; residents and cadence sessions are refused with their texts.
    [[nodiscard]] virtual std::expected<void, StandUpError> despawn_subtree(std::string_view handle) = 0;
};

} // namespace zerudur_runtime::registry
