// The exit drain: when the application ends, the host state is released on the thread that booted
// it, which stops every live session and waits for its run task. A session that ignores its stop
// switch would hold the exit up; after `limit` a WARN record says so ("graceful session drain timed
// out; ...", `timeout_secs`), once. Appends already accepted by the event logs still complete: each
// log's writer finishes its queue when its last handle goes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace dovuzuz_uza::shell {

inline constexpr std::chrono::seconds kExitDrainLimit {10};

// Waits until `limit` passed (true) or `stop` was requested (false). Production: a stop-aware sleep.
using DrainTimer = std::function<bool(std::chrono::seconds limit, std::stop_token stop)>;

// Runs `release` on the calling thread with a watchdog beside it; true when it ended within `limit`.
bool run_exit_drain(std::move_only_function<void()> release, std::chrono::seconds limit = kExitDrainLimit, DrainTimer timer = {});

} // namespace dovuzuz_uza::shell
