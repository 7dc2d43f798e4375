// The operator's ruling on an escalation (`submit_ruling`) and the redrive that gets the frozen work
// moving again.
//
// One road for every ruling: `record_operator_ruling` runs the redrive task on the blocking pool and
// waits for it. The task tells the two kinds of waiting session apart by the task's own log:
//   - a parked escalation (an agent's held tool call): the ruling goes to the parked session as an
//     input through the registry, which wakes it when it is dormant; a session that is gone leaves
//     the ruling nowhere to go, which is not an error;
//   - a pending freeze on the human edge: a project Orchestrator is resumed with the ruling through
//     the registry, the root assistant through its own conversation resume; no other session holds
//     the human edge.
// Either way the escalation's notification (keyed "<task id>:<seq>") is cleared and
// `escalationResolved` is published only once the ruling was delivered or the session resumed;
// every failure leaves both as they were, so the operator can rule again.
//
// The task id arrives from the interface or the phone: it is parsed as a task id before it names a
// log, so no other text ever reaches a path. The body blocks on SQLite and the registry; it holds no
// lock of its own.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class BlockingPool;
}
namespace zerudur_runtime::registry {
class StandardCoordinatorRegistry;
}
namespace vudivir_iduz::live_stream {
class LiveStream;
}
namespace vudivir_iduz::notification {
class NotificationCenter;
}
namespace vudivir_iduz::state {
struct AppState;
}

namespace vudivir_iduz::rulings {

using zerudur_events::EventSeq;
using zerudur_events::schema::AdjudicationVerdict;

inline constexpr std::string_view kRedriveTaskName = "redrive task";
inline constexpr std::string_view kMissingSeqText = "an adjudication ruling requires the escalation seq it resolves";
inline constexpr std::string_view kEmptyRationaleText = "operator rationale must not be empty";
inline constexpr std::string_view kNoActorText = "the parked session's log has no recorded actor to deliver the ruling to";
inline constexpr std::string_view kNoFrozenLogText = "no readable frozen session log for that task id";
inline constexpr std::string_view kNotPendingText = "that escalation is no longer the session's pending freeze — it may already be resolved";

// The arguments of `submit_ruling`, as the command decoded them.
struct RulingRequest {
    std::string task_id {};                 // unchecked text from the interface or the phone
    std::optional<EventSeq> escalation_seq {}; // optional on the wire, required here
    AdjudicationVerdict resolution = AdjudicationVerdict::Abort;
    std::string rationale {};
    bool desktop = false; // the desktop window; otherwise the phone companion
};

// Resumes the root assistant's conversation of `task`, frozen on the human edge, with the ruling.
// Answers the resume's display text on failure.
using TavRulingResume = std::function<std::expected<void, std::string>(const zerudur_events::TaskId& task,
                                                                       zerudur_events::schema::Ruling ruling)>;

// What the redrive works with; all borrowed for the call.
struct RulingServices {
    std::filesystem::path data_dir;
    zerudur_runtime::registry::StandardCoordinatorRegistry& registry;
    notification::NotificationCenter& notifications;
    live_stream::LiveStream& live;
    TavRulingResume tav_resume;
    // Where the redrive runs; none: on the caller's thread.
    platform::BlockingPool* pool = nullptr;
};

// The services of the running host: its registry, notices, hub, blocking pool and the root
// assistant's ruling resume.
[[nodiscard]] RulingServices ruling_services(state::AppState& state);

// The body of `submit_ruling`: the redrive on the blocking pool under "redrive task". Success, or the
// message the command answers with.
[[nodiscard]] std::expected<void, std::string> record_operator_ruling(const RulingServices& services, RulingRequest request);

// The redrive itself, on the calling thread.
[[nodiscard]] std::expected<void, std::string> run_redrive_task(const RulingServices& services, const RulingRequest& request);

// Whether an escalation at `seq` of the task's log is parked and unresolved, and then the session
// that parked it (the actor of the log's first `session.scope`). None when not parked.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> find_parked_escalation_actor(
    const std::filesystem::path& data_dir, const zerudur_events::TaskId& task, EventSeq seq);

} // namespace vudivir_iduz::rulings
