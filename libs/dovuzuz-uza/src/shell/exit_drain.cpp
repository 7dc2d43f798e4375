#include "dovuzuz_uza/shell/exit_drain.h"

#include <platform/log.h>
#include <platform/sleep.h>

#include <atomic>
#include <thread>

namespace dovuzuz_uza::shell {

namespace {

constexpr std::string_view kLogTarget = "dovuzuz_uza";
constexpr std::string_view kTimedOutText
    = "graceful session drain timed out; forcing teardown (accepted event-log requests drain when their final writer handles drop)";

void warn_timed_out(std::chrono::milliseconds limit)
{
    platform::log::warn(kLogTarget, kTimedOutText,
                        {{"timeout_secs", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())}});
}

} // namespace

bool bounded_session_drain(const zerudur_runtime::registry::SessionDrain& drain, std::chrono::milliseconds limit)
{
    return !drain.wait_until(std::chrono::steady_clock::now() + limit);
}

ExitDrain session_drain_timeout(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, std::chrono::milliseconds limit)
{
    ExitDrain outcome {.timed_out = false, .drain = registry.drain_sessions()};
    outcome.timed_out = bounded_session_drain(outcome.drain, limit);
    if (outcome.timed_out)
        warn_timed_out(limit);
    return outcome;
}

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
            warn_timed_out(limit);
        });
        release();
        // The watchdog is stopped and joined here, before the result is read.
    }
    return !timed_out;
}

} // namespace dovuzuz_uza::shell
