// The timer of the host's periodic background loops: the first tick comes at once, later ones on the
// loop's grid of `period`; ticks missed while a tick ran long (or the process was suspended) are
// skipped, not made up, so a slow pass never causes a burst of passes.
//
// Time comes in through a `LoopClock` so loops are tested on a scripted clock without sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace vudivir_iduz::supervise {

// The monotonic clock of a periodic loop and its stop-aware wait (true when the point was reached).
struct LoopClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::chrono::steady_clock::time_point until, std::stop_token stop)> sleep_until;
};

// The steady clock and platform::sleep_until.
[[nodiscard]] LoopClock system_loop_clock();

// The next tick after one due at `due` whose pass ended at `now`: the first grid point still ahead
// (a point exactly at `now` counts as ahead).
[[nodiscard]] std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                                    std::chrono::steady_clock::time_point now,
                                                                    std::chrono::nanoseconds period);

// Runs `tick` at once and then on every tick of the grid until `stop` is requested.
void run_periodic(std::chrono::nanoseconds period, const LoopClock& clock, std::stop_token stop, const std::function<void()>& tick);

} // namespace vudivir_iduz::supervise
