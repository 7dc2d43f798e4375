#include "dovuzuz_uza/shell/exit_drain.h"

#include <platform/log.h>
#include <platform/sleep.h>

#include <atomic>
#include <thread>

namespace dovuzuz_uza::shell {

bool run_exit_drain(std::move_only_function<void()> release, std::chrono::seconds limit, DrainTimer timer)
{
    if (!timer)
        timer = [](std::chrono::seconds wait, std::stop_token stop) { return platform::sleep_for(wait, stop); };
    std::atomic<bool> timed_out {false};
    {
        std::jthread watchdog([&timed_out, &timer, limit](std::stop_token stop) {
            if (!timer(limit, stop))
                return;
            timed_out = true;
            platform::log::warn("dovuzuz_uza",
                "graceful session drain timed out; forcing teardown (accepted event-log requests drain when their final writer handles drop)",
                {{"timeout_secs", static_cast<long long>(limit.count())}});
        });
        release();
        // The watchdog is stopped and joined here, before the result is read.
    }
    return !timed_out;
}

} // namespace dovuzuz_uza::shell
