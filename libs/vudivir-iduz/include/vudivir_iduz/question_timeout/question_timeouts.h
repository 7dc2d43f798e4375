// Question time-outs: an agent that asked the operator something waits at most 30 minutes, measured
// from when the question was asked (so a restart gives no fresh half hour). When the time is up the
// host answers on the operator's behalf: the asking session is woken through the coordinator
// registry with one answer per open question, no option selected and the free text "operator is
// away, continue if able", from the zerudur with the reason question-timeout.
//
// `QuestionTimeouts` is the table of armed time-outs, one entry per session, held in the host state.
// The session's live tail arms an entry when questions are posed and disarms it when the answer
// arrives; the boot re-arms every question still open in the logs with the time it was first asked.
// The supervised loop `question_timeout_scheduler` waits for the earliest due entry or a change of
// the table and runs the delivery pass. A failed delivery (the registry is gone or refuses the wake)
// is retried 30 seconds after the pass began. Each arm takes a new generation, so a delivery in
// flight for an entry that was re-armed meanwhile neither removes nor reschedules the new entry.
//
// Any thread may arm, disarm or release; the pass runs on the scheduler loop. The table's lock is
// held only for map work: the wake, which may resume a dormant session, runs with it released.
// Time comes in through a `QuestionClock`, so tests drive the deadlines without sleeping.
#pragma once

#include "vudivir_iduz/supervise.h"

#include "platform/time.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::question_timeout {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::question_timeout";
inline constexpr std::string_view kSchedulerName = "question_timeout_scheduler";

// How long the operator has to answer, from the moment the question was asked.
inline constexpr std::chrono::microseconds kAnswerWindow {1'800'000'000};
// How long after a failed delivery pass the next attempt comes.
inline constexpr std::chrono::seconds kRetryDelay {30};

using SteadyTime = std::chrono::steady_clock::time_point;

// The wall clock that dates the questions, the monotonic clock of deadlines, and the scheduler's
// stop-aware wait until a point on it (true when the point was reached).
struct QuestionClock {
    platform::WallClock wall {};
    std::function<SteadyTime()> now;
    std::function<bool(SteadyTime until, std::stop_token stop)> sleep_until;
};

// The system clocks and platform::sleep_until.
[[nodiscard]] QuestionClock system_question_clock();

struct QuestionTimeoutEntry {
    std::vector<std::string> question_ids {};
    SteadyTime deadline {};
    SteadyTime next_attempt {}; // the deadline when armed; pushed on by a failed attempt
    std::uint64_t generation = 0;
    friend bool operator==(const QuestionTimeoutEntry&, const QuestionTimeoutEntry&) = default;
};

// Wakes one session with its time-out answers; the refusal's text on failure. The production one is
// `registry_wake`.
using WakeWithAnswers = std::function<std::expected<void, std::string>(std::string_view session_handle,
                                                                       zerudur_core::ingress::IngressItem answers)>;

// Wakes through the coordinator registry (`wake_session`), upgrading the weak reference per call; a
// registry that is gone is a failed attempt.
[[nodiscard]] WakeWithAnswers registry_wake(zerudur_runtime::registry::RegistryRef registry);

// How the scheduler's wait ended.
enum class SchedulerWake : std::uint8_t { Due, TableChanged, Stopped };

class QuestionTimeouts {
public:
    explicit QuestionTimeouts(QuestionClock clock = system_question_clock());
    QuestionTimeouts(const QuestionTimeouts&) = delete;
    QuestionTimeouts& operator=(const QuestionTimeouts&) = delete;

    // Arms (or re-arms, replacing the entry) the session's time-out for its open questions, asked at
    // `asked_at_epoch_micros`: due when 30 minutes have passed since then, at once when they have,
    // after the full 30 minutes when the time lies in the future. Wakes the scheduler.
    void arm(std::string_view session_handle, std::int64_t asked_at_epoch_micros,
             std::span<const zerudur_events::schema::UserQuestion> open_questions);
    // Forgets the session's time-out, if any, and wakes the scheduler either way.
    void disarm(std::string_view session_handle);
    // When the session's deadline has passed, makes its entry due at once (and wakes the scheduler);
    // otherwise changes nothing.
    void release_overdue(std::string_view session_handle);

    // A copy of the session's entry.
    [[nodiscard]] std::optional<QuestionTimeoutEntry> entry(std::string_view session_handle) const;
    [[nodiscard]] std::size_t size() const;

    // One delivery pass: wakes every session whose next attempt has come with its time-out answers,
    // through the registry if it is still there; removes each delivered entry and pushes each failed
    // one 30 seconds past the pass's start, unless it was re-armed or disarmed meanwhile.
    void deliver_due(const zerudur_runtime::registry::RegistryRef& registry);
    void deliver_due(const WakeWithAnswers& wake);

    // The scheduler's wait: until the earliest next attempt (none: no timer), a change of the table
    // since it was last seen, or `stop`.
    [[nodiscard]] SchedulerWake wait_for_due_or_change(std::stop_token stop);

    [[nodiscard]] const QuestionClock& clock() const { return m_clock; }

private:
    void signal();

    QuestionClock m_clock;
    std::atomic<std::uint64_t> m_generation {0};
    mutable std::mutex m_mutex;
    std::map<std::string, QuestionTimeoutEntry, std::less<>> m_entries; // guarded by m_mutex
    std::uint64_t m_changes = 0;                                        // guarded by m_mutex; counts signals
    std::uint64_t m_changes_seen = 0;                                   // guarded by m_mutex; by the scheduler
    std::optional<std::stop_source> m_waiter {};                        // guarded by m_mutex; the scheduler's wait
};

// The body of `question_timeout_scheduler`: waits for a due entry or a change, runs the delivery pass
// when one is due, until `stop`.
void run_question_timeout_scheduler(QuestionTimeouts& table, const zerudur_runtime::registry::RegistryRef& registry,
                                    std::stop_token stop);

// Starts `question_timeout_scheduler` under the supervision wrapper. The table is shared with the
// host state; the registry is held weakly, so the loop never keeps it alive.
void spawn_question_timeout_scheduler(supervise::Supervisors& supervisors, std::shared_ptr<QuestionTimeouts> table,
                                      zerudur_runtime::registry::RegistryRef registry);

} // namespace vudivir_iduz::question_timeout
