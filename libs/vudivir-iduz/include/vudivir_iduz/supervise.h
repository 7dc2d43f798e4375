// The two wrappers every background activity of the host runs under, so that a failure inside one
// activity never takes the host down and is always reported under the activity's name.
//
// A restarting supervised loop runs its body on a named thread of its own. A body that returns is
// over, whatever made it return (its input closed, an error it chose to end on): it is logged at
// debug level and never started again. A body that panics (an exception escaping it) is replaced by
// a fresh one from the loop's factory after 1, 2, 4, 8 or 16 seconds; the sixth panic inside one
// 60-second window stops the loop until the application is started again. The window is anchored
// at the supervisor's start and re-anchored only by a panic that comes strictly more than 60 s after
// the current window began. A one-shot background task runs its body once; a panic is logged and
// nothing is restarted.
//
// Ownership: the spawned supervisors are `platform::Task`s held by a `Supervisors` set, which its
// owner (the host state) destroys on its own thread. Destroying the set, or calling `stop_all`,
// requests stop on every supervisor and joins them: a body sees the request on its stop token and
// is expected to return promptly; a body ended that way is a cancellation (no record, no restart),
// as is a back-off cut short by the stop.
//
// Time comes in through a `SupervisorClock` so the restart policy is tested without sleeping.
// Every value of one supervisor (streak, window start, back-off) is touched by its thread only.
#pragma once

#include "platform/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::supervise {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::supervise";

// The monotonic clock the window is measured on, and the stop-aware sleep of the back-off.
struct SupervisorClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits `delay` or until `stop` is requested; true when the whole delay passed.
    std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)> sleep;
};

// The steady clock and platform::sleep_for.
[[nodiscard]] const SupervisorClock& system_supervisor_clock();

inline constexpr std::chrono::seconds kPanicWindow {60};
inline constexpr std::uint32_t kGiveUpStreak = 6;

// The back-off after a panic, given the streak counted after it: 2^(streak-1) seconds (a streak of
// 0 counts as 1), or none when the streak is above 5, which means give up. The one rule behind both
// the back-off and the give-up test of `run_supervised`.
[[nodiscard]] std::optional<std::chrono::seconds> supervisor_backoff_delay(std::uint32_t streak);

// One start of a loop: runs until its input closes or `stop` is requested. An exception escaping it
// is the body's panic.
using LoopBody = std::move_only_function<void(std::stop_token)>;
// Makes a fresh body for every start (the first and each restart). It owns the shared handles the
// bodies need and gives each body its own references; a body re-acquires any one-time input (a
// receiver, a subscription) when it starts.
using LoopFactory = std::move_only_function<LoopBody()>;

// The supervisor's work on the calling thread: starts bodies from `factory` under the restart policy
// until one returns, `stop` is requested, or the loop gives up.
void run_supervised(std::string_view name, LoopFactory& factory, std::stop_token stop, const SupervisorClock& clock);
// The one-shot wrapper's work on the calling thread: runs `body` once and logs its panic.
void run_background_task(std::string_view name, LoopBody body, std::stop_token stop);

// The host's supervised loops and one-shot tasks. Spawning returns at once and cannot fail; the set
// keeps each supervisor's task until `stop_all` or its destruction joins them all. Spawning may
// happen from any thread; the set must be destroyed (or `stop_all` called) on a thread that is none
// of its own tasks.
class Supervisors {
public:
    explicit Supervisors(SupervisorClock clock = system_supervisor_clock());
    Supervisors(const Supervisors&) = delete;
    Supervisors& operator=(const Supervisors&) = delete;
    ~Supervisors();

    // `name`: lower-case words joined by underscores (`budget_watch`); it names the thread and the
    // records. Spawning after `stop_all` starts nothing.
    void spawn_supervised_loop(std::string name, LoopFactory factory);
    void spawn_background_task(std::string name, LoopBody body);

    // Requests stop on every supervisor and task and joins them, in spawn order.
    void stop_all();

private:
    void keep(platform::Task task);

    SupervisorClock m_clock;
    std::mutex m_mutex;
    bool m_stopped = false;             // guarded by m_mutex
    std::vector<platform::Task> m_tasks; // guarded by m_mutex; joined outside it
};

} // namespace vudivir_iduz::supervise
