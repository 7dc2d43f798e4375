// The feeder of one group's hub and the watch loop around it. The feeder drains the group's new output
// into a trajectory window every 30 seconds, or as soon as 20,000 characters are pending, and hands it
// to the group's observer for one observation turn through the `ObserverDriver`. The watch loop
// restarts a feeder that panicked, after 1, 2, 4, 8, 16, then 30 seconds. Both end when the hub has
// no member left, closing it so that the group's next member opens a fresh one.
//
// Runs on the hub's watch task (owned by the hub registry); every wait is on the injected clock and
// watches the task's stop token.
#pragma once

#include "zerudur_runtime/task_observer/hub.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace zerudur_runtime::task_observer {

inline constexpr std::chrono::seconds kFeederParkInterval {30};
inline constexpr std::string_view kFeederLoopName = "task-observer";
inline constexpr std::string_view kNoDriverText = "no observer driver is wired for this coordinator; dropping the drained window";

enum class TickStep : std::uint8_t { Stop, Park, Again };

struct FeederContext {
    std::shared_ptr<ObserverHub> hub;
    std::weak_ptr<ObserverDriver> driver;
    std::shared_ptr<const FeederClock> clock;
    platform::WallClock wall_clock {};
};

// One pass; a failure is the text the feeder logs before it parks. `healthy` is set once an
// observation turn ran.
[[nodiscard]] std::expected<TickStep, std::string> feeder_tick(const FeederContext& context, bool& healthy, std::stop_token stop);
// Ticks until the hub closes or `stop` is requested.
void observer_feeder(const FeederContext& context, bool& healthy, std::stop_token stop);
// The feeder, restarted after a panic with the growing back-off.
void run_observer_watch(const FeederContext& context, std::stop_token stop);
// Seconds before the restart after the `streak`th panic in a row (1-based).
[[nodiscard]] std::chrono::seconds feeder_restart_backoff(std::uint32_t streak);

} // namespace zerudur_runtime::task_observer
