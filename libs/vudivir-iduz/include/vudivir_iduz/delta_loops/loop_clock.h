// The time a periodic host loop runs on: the wall clock its judgements read (epoch microseconds) and
// the stop-aware wait between its ticks. Production uses the system clocks; tests hand in a clock
// whose wait returns at once (or ends the loop), so no test sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace vudivir_iduz::delta_loops {

struct LoopClock {
    std::function<std::int64_t()> now_epoch_micros;
    // Waits `delay` or until `stop` is requested; true when the whole delay passed.
    std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)> sleep;
};

// The system clock and platform::sleep_for.
[[nodiscard]] const LoopClock& system_loop_clock();

// Runs `tick` at once and then every `period`, until `stop`; a tick that overran its period is
// followed by the next one at once, and missed ticks are skipped, not made up.
void run_periodic(std::chrono::nanoseconds period, const LoopClock& clock, std::stop_token stop, const std::function<void()>& tick);

} // namespace vudivir_iduz::delta_loops
