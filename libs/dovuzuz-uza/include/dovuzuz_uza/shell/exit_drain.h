// The exit drain: when the application ends, the live agent sessions get a bounded time to wind
// down before the process tears down.
//
// `session_drain_timeout` asks the coordinator registry to drain its sessions (every live session's
// tokens cancelled and stop switch fired, every session task handed back) and waits for the drained
// tasks up to `limit`, 10 s in the application. The drain is looked at before the deadline, so a
// drain that ends at the very moment the limit passes counts as finished. When the limit passes
// first, a WARN record says so ("graceful session drain timed out; ...", `timeout_secs`) and the
// caller tears down without waiting further: it keeps the answered drain (whose tasks are still
// running) until the process ends instead of destroying it. Appends the event logs acknowledged are
// stored already; accepted ones complete as each log's last writer handle drops.
//
// `run_exit_drain` runs the release of the host state with the same watchdog beside it, for a
// release that itself outlasts the limit.
#pragma once

#include "zerudur_runtime/registry/registry.h"

#include <chrono>
#include <functional>
#include <stop_token>

namespace dovuzuz_uza::shell {

inline constexpr std::chrono::seconds kExitDrainLimit {10};

// What the exit branch's drain came to. `drain` still holds the tasks that had not ended when the
// limit passed: the caller keeps it alive until the process ends.
struct ExitDrain {
    bool timed_out = false;
    zerudur_runtime::registry::SessionDrain drain {};
};

// True when `limit` passed before every drained task ended.
[[nodiscard]] bool bounded_session_drain(const zerudur_runtime::registry::SessionDrain& drain,
                                         std::chrono::milliseconds limit = kExitDrainLimit);

// Drains the registry's sessions and waits for them within `limit`; warns once when it passes.
[[nodiscard]] ExitDrain session_drain_timeout(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                              std::chrono::milliseconds limit = kExitDrainLimit);

// Waits until `limit` passed (true) or `stop` was requested (false). Production: a stop-aware sleep.
using DrainTimer = std::function<bool(std::chrono::seconds limit, std::stop_token stop)>;

// Runs `release` on the calling thread with a watchdog beside it; true when it ended within `limit`.
bool run_exit_drain(std::move_only_function<void()> release, std::chrono::seconds limit = kExitDrainLimit, DrainTimer timer = {});

} // namespace dovuzuz_uza::shell
