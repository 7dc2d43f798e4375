#include "vudivir_iduz/delta_loops/loop_clock.h"

#include "platform/sleep.h"
#include "platform/time.h"

namespace vudivir_iduz::delta_loops {

const LoopClock& system_loop_clock()
{
    static const LoopClock clock {
        .now_epoch_micros = [] { return platform::now_epoch_micros(); },
        .sleep = [](std::chrono::nanoseconds delay, std::stop_token stop) {
            return platform::sleep_for(std::chrono::duration_cast<platform::Deadline::Clock::duration>(delay), std::move(stop));
        },
    };
    return clock;
}

void run_periodic(std::chrono::nanoseconds period, const LoopClock& clock, std::stop_token stop, const std::function<void()>& tick)
{
    const auto steady_now = [&] { return std::chrono::nanoseconds(std::chrono::microseconds(clock.now_epoch_micros())); };
    auto next = steady_now();
    while (!stop.stop_requested()) {
        tick();
        next += period;
        const auto now = steady_now();
        // Behind by whole periods: skip them rather than run them back to back.
        if (now >= next)
            next += ((now - next) / period + 1) * period;
        if (!clock.sleep(next - now, stop))
            return;
    }
}

} // namespace vudivir_iduz::delta_loops
