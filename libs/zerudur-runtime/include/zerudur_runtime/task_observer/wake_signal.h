// A one-bit wake-up between threads: whoever raises it wakes the one waiter early, and the wait
// consumes the raise. The task observer's feeder parks on its hub's signal; members' appends and
// releases raise it.
//
// Any thread may raise or poke; one thread waits at a time. The mutex is held only to flip the flag.
#pragma once

#include "platform/sleep.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace zerudur_runtime::task_observer {

class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void raise();
    // Wakes the waiter without raising, so that it looks at its `done` test again (a test clock
    // that moved on).
    void poke();
    // Waits until the signal is raised (answers true and clears it), `done` answers true, the
    // deadline passes or `stop` is requested (each answers false).
    [[nodiscard]] bool wait(const std::function<bool()>& done, platform::Deadline deadline, std::stop_token stop);
    [[nodiscard]] bool is_raised() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_raised = false;
};

} // namespace zerudur_runtime::task_observer
