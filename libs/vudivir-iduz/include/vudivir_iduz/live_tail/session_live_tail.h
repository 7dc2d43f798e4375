// The session live tail: every agent session that comes up gets one task that follows the session's
// own event log, from its first event, and turns what is appended there into the interface's live
// view and the operator's notices. Per event, in log order and each step finished before the next
// event is read: the session's last activity in the live projection (`LiveProjection::touch`), the
// session's live view (`apply_session_event`: title, todos, workflow board, parked flag, escalation
// parks), the transcript tail (`turnAppended` for each new transcript item, which is how a mail the
// session addressed to the operator reaches the operator), the design tail, the pass-through of the
// operator's questions, revealed design nodes and changed files, and, for new events only (above the
// start tip), the operator-facing side effects: the question time-out and notice of a question posed
// to the operator, their clearing when it is answered, and the live operator-park projection of a
// newly parked escalation that waits for the operator (`escalationPosted` and its notification).
//
// Replayed history (events at or below the start tip) updates the live view and the last activity,
// but publishes no transcript item, raises or clears no notice and arms no time-out.
//
// Threads: one tail per session, each on a task of its own started by `SessionTails` (the session-tail
// launcher) as the one-shot background task `session_live_tail`; a panic is logged and the tail is
// not restarted. The subscription reads the log on the tail's own task; the operator-park read, the
// one extra read of the disk, runs on the blocking pool and is awaited, one at a time per tail. The
// tail ends with the session's cancellation token, with the host's stop, or when the subscription
// ends (the log's writer closed); a blocking read in flight at cancellation runs to its end on the
// pool and its result is discarded. The shared services guard themselves; the tail holds no lock.
#pragma once

#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/supervise.h"
#include "vudivir_iduz/supervise/task_set.h"
#include "vudivir_iduz/transcript/transcript_item.h"

#include "platform/blocking_pool.h"
#include "platform/cancellation.h"
#include "platform/task.h"
#include "platform/time.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_tail_launcher.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::notification {
class NotificationCenter;
}
namespace vudivir_iduz::question_timeout {
class QuestionTimeouts;
}
namespace vudivir_iduz::state {
class ProjectRegistry;
}

namespace vudivir_iduz::live_tail {

inline constexpr std::string_view kLogTarget = "vudivir_iduz";
inline constexpr std::string_view kTailTaskName = "session_live_tail";

// The design document's share of the tail (the session's design graph, the rewrite notice and the
// design notice), implemented by the design work. The tail seeds it once at its start and hands it
// every event after; a session without one has no design graph.
class DesignTail {
public:
    virtual ~DesignTail() = default;
    // Folds the design events of the log up to `upper` (blocking: the tail runs it on the blocking
    // pool). Never fails its caller.
    virtual void seed(const std::filesystem::path& log_path, zerudur_events::EventSeq upper) = 0;
    // Called on the tail's task after the seed (or after its panic) and before the first event.
    virtual void refresh_notice() = 0;
    // One event of the log, in order; events the seed covered are the implementation's to skip.
    virtual void step(const zerudur_events::reader::StoredEvent& event) = 0;
};

// Makes the design tail and the workflow board of one session; none where the session has none.
using DesignTailFactory = std::function<std::unique_ptr<DesignTail>(std::string_view session_id,
                                                                    const std::optional<zerudur_events::ProjectId>& project)>;
using WorkflowBoardFactory = std::function<std::unique_ptr<live_stream::WorkflowBoardFold>(std::string_view session_id)>;

// What every tail reaches in the host. All shared with the host state.
struct TailServices {
    std::shared_ptr<live_stream::LiveStream> stream;
    std::shared_ptr<live_stream::LiveProjection> projection;
    std::shared_ptr<notification::NotificationCenter> notifications;
    std::shared_ptr<question_timeout::QuestionTimeouts> question_timeouts;
    std::shared_ptr<platform::BlockingPool> blocking_pool;
    // Names the project in an escalation's notification; without it the notification names none.
    std::shared_ptr<state::ProjectRegistry> projects {};
    // The consumers the workflow and design work own; empty until they are installed.
    DesignTailFactory design {};
    WorkflowBoardFactory board {};
};

// What one tail follows.
struct TailInputs {
    std::string session_id;
    zerudur_events::writer::EventWriterHandle writer;
    zerudur_events::EventSeq start_tip = 0;
    std::optional<zerudur_events::ProjectId> project {};
    std::optional<bool> subagent {};
    platform::CancellationToken token {};
};

// The project of a memory scope key "project:<uuid>"; none for any other key or a UUID that does not
// parse.
[[nodiscard]] std::optional<zerudur_events::ProjectId> project_of_scope_key(const std::optional<std::string>& scope_key);

// The task of a log file in a folder "task-<uuid>"; none otherwise.
[[nodiscard]] std::optional<zerudur_events::TaskId> task_of_log_path(const std::filesystem::path& log_path);

// The workflow id of a path ".../.kestrovin/workflows/<id>/ui-design/..." (either separator).
[[nodiscard]] std::optional<std::string> mockup_workflow_of(std::string_view path);

// One tail's per-event work, on the tail's task. Exposed so that tests drive it event by event.
class SessionTailSteps {
public:
    SessionTailSteps(TailInputs inputs, const TailServices& services);
    SessionTailSteps(const SessionTailSteps&) = delete;
    SessionTailSteps& operator=(const SessionTailSteps&) = delete;

    // The start-up steps before the subscription: the design seed (on the pool) and its notice.
    void start(std::stop_token stop);
    // Every step for one event; returns once all of them are done (or `stop` cut the park read short).
    void apply(const zerudur_events::reader::StoredEvent& event, std::stop_token stop);

    [[nodiscard]] const TailInputs& inputs() const { return m_inputs; }

private:
    void pass_through(const zerudur_events::reader::StoredEvent& event);
    void operator_side(const zerudur_events::reader::StoredEvent& event, std::stop_token stop);
    void project_operator_park(const zerudur_events::reader::StoredEvent& event, std::stop_token stop);

    TailInputs m_inputs;
    const TailServices& m_services;
    std::optional<zerudur_events::TaskId> m_task;
    std::filesystem::path m_log_path;
    transcript::TranscriptCursor m_transcript;
    live_stream::SessionTailState m_view;
    // Shared with the seed job, which a stopping tail may leave running on the pool.
    std::shared_ptr<DesignTail> m_design;
};

// The whole tail on the calling thread: start-up, then one subscription item at a time until the
// subscription ends, it fails ("session live tail ended"), the session's token is cancelled or
// `stop` is requested.
void run_session_live_tail(TailInputs inputs, const TailServices& services, std::stop_token stop);

// The session-tail launcher: starts one tail task per session that comes up, owns those tasks, and
// joins each finished one at the next launch. Destroying it (on the host's thread) stops and joins
// every tail. Any thread may launch; the lock is held only to keep or take tasks, never across a join.
class SessionTails {
public:
    explicit SessionTails(TailServices services);
    SessionTails(const SessionTails&) = delete;
    SessionTails& operator=(const SessionTails&) = delete;
    ~SessionTails();

    void launch(zerudur_runtime::factory::SessionTailStart start);
    // Stops and joins every tail; later launches start nothing.
    void stop_all();
    [[nodiscard]] std::size_t running_for_testing() const;

private:
    TailServices m_services;
    supervise::TaskSet m_tasks;
};

// The runtime's view of `tails`, held weakly: once the host let its tails go, a session that comes
// up gets none.
[[nodiscard]] std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher> session_tail_launcher(std::weak_ptr<SessionTails> tails);

} // namespace vudivir_iduz::live_tail
