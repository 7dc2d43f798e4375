// Notices to supervising sessions: when something happens to an agent that another session waits
// on (a driven peer finished its turn, a child filed an escalation or had one ruled, a background
// shell job ended, a background subagent finished or could not run), the waiting session is told in
// plain words. Each notice is an ordinary `Turn` item from the zerudur, with a reason, handed to the
// coordinator registry's delivery, which appends it to the recipient's log and wakes or queues it.
//
// Engine assembly builds the notifiers; the collaboration tools and the background-job machinery call
// them from their own threads. Each call reaches the registry through a weak reference upgraded for
// that one delivery, so a notifier never keeps the registry alive. A gone registry drops the notice
// silently; a failed delivery is logged at warning level and dropped; nothing is retried and the
// event being reported is never affected.
#pragma once

#include "vaziror_ururu/exec/background_jobs.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/turn_flow.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/spawn_error.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_runtime::factory {

using zerudur_events::schema::ZerudurReason;

// The registry's delivery as notifiers see it. `deliver` yields nothing when the registry is gone,
// else the delivery's result with the error's display text.
class NoticeRoute {
public:
    using Result = std::expected<void, std::string>;
    using Deliver = std::function<std::optional<Result>(std::string_view recipient, zerudur_core::ingress::IngressItem item)>;

    // A route that was never set: every notice is dropped.
    NoticeRoute() = default;
    explicit NoticeRoute(Deliver deliver)
        : m_deliver(std::move(deliver))
    {
    }
    // Through `StandardCoordinatorRegistry::deliver_to_session`, upgrading the weak reference per delivery.
    [[nodiscard]] static NoticeRoute to_registry(registry::RegistryRef registry);

    [[nodiscard]] std::optional<Result> deliver(std::string_view recipient, zerudur_core::ingress::IngressItem item) const;

private:
    Deliver m_deliver {};
};

// How the role catalogue classifies a supervising session.
enum class SupervisorKind : std::uint8_t { Orchestrator, Leader, RootAssistant, Other };
[[nodiscard]] SupervisorKind supervisor_kind_of(zerudur_events::schema::SenderRole role);
// The kind of a supervisor known by its handle: by its sender role when it is live (`live_role`),
// else by the built-in role its handle starts with ("orchestrator-…", "leader-…").
[[nodiscard]] SupervisorKind supervisor_kind_of_handle(std::string_view supervisor_handle,
                                                       std::optional<zerudur_events::schema::SenderRole> live_role);

// What the supervisor is told it can do about an escalation: by whether its sequence number is known
// and by who the supervisor is.
[[nodiscard]] std::string rule_agent_instruction(std::string_view child_handle, std::optional<zerudur_events::EventSeq> escalation_seq,
                                                 SupervisorKind supervisor);

// The notice texts; nothing where no notice is sent.
[[nodiscard]] std::string drive_completed_text(std::string_view child_handle, std::string_view report);
[[nodiscard]] std::string escalation_filed_text(std::string_view child_handle, zerudur_events::EventSeq seq, std::string_view summary,
                                                SupervisorKind supervisor);
[[nodiscard]] std::optional<std::string> escalation_ruled_text(std::string_view child_handle, std::string_view supervisor_handle,
                                                               SupervisorKind supervisor,
                                                               const zerudur_events::schema::RulerProvenance& ruler,
                                                               const zerudur_core::run::TurnOutcome& outcome);

class ChildNotifier {
public:
    ChildNotifier(SessionHandle child, SessionHandle supervisor, NoticeRoute route, SupervisorKind supervisor_kind)
        : m_child(std::move(child))
        , m_supervisor(std::move(supervisor))
        , m_route(std::move(route))
        , m_supervisor_kind(supervisor_kind)
    {
    }

    // To the session that drove the turn; reason `final-report`.
    void notify_drive_completed(std::string_view recipient, std::string_view report) const;
    // To the supervisor; reason `escalation-notice`.
    void notify_escalation_filed(zerudur_events::EventSeq seq, std::string_view summary) const;
    // To the supervisor, unless the supervisor ruled itself or the zerudur did; reason `escalation-notice`.
    void notify_escalation_ruled(const zerudur_events::schema::RulerProvenance& ruler, const zerudur_core::run::TurnOutcome& outcome) const;

    [[nodiscard]] const SessionHandle& child() const { return m_child; }
    [[nodiscard]] const SessionHandle& supervisor() const { return m_supervisor; }

private:
    void deliver_child_notice(std::string_view recipient, ZerudurReason reason, std::string text) const;

    SessionHandle m_child;
    SessionHandle m_supervisor;
    NoticeRoute m_route;
    SupervisorKind m_supervisor_kind;
};

// The run loop's notifier of a session that an agent supervises (a background subagent under the
// session that spawned it): a parked escalation and the outcome of a ruled one reach the supervisor
// as notices. Called on the child's task; each call is one delivery.
class SupervisorSessionNotifier final : public zerudur_core::run::SessionNotifier {
public:
    explicit SupervisorSessionNotifier(ChildNotifier notifier)
        : m_notifier(std::move(notifier))
    {
    }
    void escalation_parked(zerudur_events::EventSeq escalation_seq, std::string_view description) override;
    void report_to_ruler(const zerudur_events::schema::RulerProvenance& ruler, const zerudur_core::run::TurnOutcome& outcome) override;

    [[nodiscard]] const ChildNotifier& child_notifier() const { return m_notifier; }

private:
    ChildNotifier m_notifier;
};

// Nothing for a job still running.
[[nodiscard]] std::optional<std::string> background_job_finished_text(std::string_view job_id, std::string_view label,
                                                                      const vaziror_ururu::exec::JobStatus& status);

// The completion sink of a session's background jobs: tells the owning session, reason
// `background-complete`, no accountable agent.
class BackgroundJobNotifier final : public vaziror_ururu::exec::CompletionSink {
public:
    BackgroundJobNotifier(SessionHandle owner, NoticeRoute route)
        : m_owner(std::move(owner))
        , m_route(std::move(route))
    {
    }
    void notify_background_job_finished(std::string_view job_id, std::string_view label,
                                        const vaziror_ururu::exec::JobStatus& status) const;
    // True once the notice reached the session (or there was nothing to tell); false leaves it owed
    // in the job table, whose own redelivery is the only second attempt.
    [[nodiscard]] bool deliver_completion(std::string_view job_id, std::string_view command,
                                          const vaziror_ururu::exec::JobStatus& status) override;

private:
    [[nodiscard]] bool deliver(std::string_view job_id, std::string_view label, const vaziror_ururu::exec::JobStatus& status) const;

    SessionHandle m_owner;
    NoticeRoute m_route;
};

// How a background subagent ended, as its spawning session learns it.
struct BackgroundSubagentRecord {
    // The child's final report, as the conversation model renders it (it opens with the child's
    // name and task id, then its outcome and result).
    struct Finished {
        std::string report;
    };
    std::variant<Finished, SpawnError> outcome;
    std::string name {};
    zerudur_events::TaskId task_id {};
    // The child's role label ("party-pooper", a custom agent's name).
    std::string role {};
};

[[nodiscard]] std::string background_subagent_finished_text(const BackgroundSubagentRecord& record);

class BackgroundSubagentNotifier {
public:
    BackgroundSubagentNotifier(SessionHandle spawner, NoticeRoute route)
        : m_spawner(std::move(spawner))
        , m_route(std::move(route))
    {
    }
    void notify_background_subagent_finished(const BackgroundSubagentRecord& record) const;

private:
    SessionHandle m_spawner;
    NoticeRoute m_route;
};

} // namespace zerudur_runtime::factory
