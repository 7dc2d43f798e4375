#include "zerudur_runtime/task_observer/watch_loop.h"

#include "platform/log.h"
#include "platform/task.h"

#include <algorithm>
#include <thread>

namespace zerudur_runtime::task_observer {

namespace {

constexpr std::string_view kWatchTarget = "zerudur_runtime::task_observer::watch_loop";
constexpr std::string_view kBackgroundTarget = "zerudur_runtime::background";

} // namespace

std::chrono::seconds feeder_restart_backoff(std::uint32_t streak)
{
    const std::uint32_t exponent = std::min<std::uint32_t>(streak == 0 ? 0 : streak - 1, 5);
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t {1} << exponent, 30));
}

std::expected<TickStep, std::string> feeder_tick(const FeederContext& context, bool& healthy, std::stop_token stop)
{
    ObserverHub& hub = *context.hub;
    if (hub.close_if_empty())
        return TickStep::Stop;
    static_cast<void>(hub.take_pending_characters());

    auto driver = context.driver.lock();
    if (!driver) {
        static_cast<void>(hub.drain_window(0));
        return std::unexpected(std::string(kNoDriverText));
    }
    if (!driver->observation_enabled()) {
        static_cast<void>(hub.drain_window(0));
        return TickStep::Park;
    }
    if (!driver->observer_ready(hub.anchor()))
        return TickStep::Park;
    auto entries = hub.drain_window(0);
    if (entries.empty())
        return TickStep::Park;

    const ObservationOutcome outcome = driver->observe(hub.anchor(), render_trajectory_window(hub.anchor(), entries, context.wall_clock), stop);
    using Kind = ObservationOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Completed:
        break;
    case Kind::DidNotComplete:
        platform::log::warn(kWatchTarget, "observer observation turn did not complete", {{"group", hub.anchor()}, {"reason", outcome.text}});
        break;
    case Kind::EndedEscalated:
        platform::log::warn(kWatchTarget, "observer observation turn ended escalated after the driver's rulings",
                            {{"group", hub.anchor()}, {"summary", outcome.text}});
        break;
    case Kind::RulingRefused:
        platform::log::warn(kWatchTarget, "observer observation turn reported a ruling refusal", {{"group", hub.anchor()}, {"reason", outcome.text}});
        break;
    case Kind::Failed:
        return std::unexpected(outcome.text);
    }
    healthy = true;
    return TickStep::Again;
}

void observer_feeder(const FeederContext& context, bool& healthy, std::stop_token stop)
{
    while (!stop.stop_requested()) {
        auto step = feeder_tick(context, healthy, stop);
        if (step && *step == TickStep::Stop)
            return;
        if (step && *step == TickStep::Again) {
            std::this_thread::yield();
            continue;
        }
        if (!step)
            platform::log::warn(kBackgroundTarget, "background tick failed; degrading (the loop parks and continues)",
                                {{"loop", kFeederLoopName}, {"error", step.error()}});
        context.clock->park(*context.hub->wake(), kFeederParkInterval, stop);
    }
}

void run_observer_watch(const FeederContext& context, std::stop_token stop)
{
    std::uint32_t streak = 0;
    while (!stop.stop_requested()) {
        bool healthy = false;
        std::string panic;
        try {
            observer_feeder(context, healthy, stop);
            return;
        } catch (...) {
            panic = platform::current_exception_text();
        }
        streak = healthy ? 1 : (streak == UINT32_MAX ? streak : streak + 1);
        const auto backoff = feeder_restart_backoff(streak);
        platform::log::error(kWatchTarget, "observer feeder panicked; restarting after backoff",
                             {{"group", context.hub->anchor()},
                              {"streak", static_cast<std::int64_t>(streak)},
                              {"backoff_ms", static_cast<std::int64_t>(backoff.count() * 1000)},
                              {"panic", panic.empty() ? std::string("non-string panic payload") : panic}});
        if (context.hub->close_if_empty())
            return;
        context.clock->park(*context.hub->wake(), backoff, stop);
    }
}

} // namespace zerudur_runtime::task_observer
