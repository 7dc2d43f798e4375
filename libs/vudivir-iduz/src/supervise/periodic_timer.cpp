#include "vudivir_iduz/supervise/periodic_timer.h"

#include "platform/sleep.h"

namespace vudivir_iduz::supervise {

LoopClock system_loop_clock()
{
    return LoopClock {
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep_until = [](std::chrono::steady_clock::time_point until, std::stop_token stop) {
            return platform::sleep_until(platform::Deadline::at(until), std::move(stop));
        },
    };
}

std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now, std::chrono::nanoseconds period)
{
    auto next = due + period;
    if (next < now) {
        const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - next);
        next += ((behind + period - std::chrono::nanoseconds(1)) / period) * period;
    }
    return next;
}

void run_periodic(std::chrono::nanoseconds period, const LoopClock& clock, std::stop_token stop, const std::function<void()>& tick)
{
    auto due = clock.now();
    while (!stop.stop_requested()) {
        tick();
        due = next_tick_after(due, clock.now(), period);
        if (!clock.sleep_until(due, stop))
            return;
    }
}

} // namespace vudivir_iduz::supervise
