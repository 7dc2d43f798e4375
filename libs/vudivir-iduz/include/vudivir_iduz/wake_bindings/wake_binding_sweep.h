// The hourly sweep of stale wake directives: a directive whose session no longer exists anywhere in
// the system (neither listed by the coordinator registry, live or dormant, nor a root-assistant
// conversation of the conversation index) would wait in the settings for ever; the supervised loop
// `wake_binding_sweep` removes such directives, saves `settings.json`, swaps the saved settings in and
// hands them to the router. It takes the settings write lock before anything else, like every
// settings writer, and writes nothing when nothing is stale.
//
// The sweep holds the registry, the settings and the router weakly: a tick that finds one of them
// gone (the host is shutting down) does nothing, since without the registry's list every agent
// session's directive would look stale. Time comes in through a `SweepClock`.
#pragma once

#include "vudivir_iduz/supervise.h"

#include "redozuv_ivadidad/settings.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

namespace zerudur_router::router {
class Router;
}
namespace vudivir_iduz::settings_access {
class SettingsAccess;
}
namespace vudivir_iduz::state {
class ConversationRegistry;
}

namespace vudivir_iduz::wake_bindings {

inline constexpr std::string_view kSweepLoopName = "wake_binding_sweep";
inline constexpr std::chrono::hours kSweepPeriod {1};

// What the sweep reads and writes, all held weakly.
struct WakeSweepInputs {
    std::weak_ptr<settings_access::SettingsAccess> settings;
    std::weak_ptr<zerudur_router::router::Router> router;
    zerudur_runtime::registry::RegistryRef registry;
    std::weak_ptr<const state::ConversationRegistry> conversations;
};

// The monotonic clock of the hourly timer and its stop-aware wait (true when the point was reached).
struct SweepClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::chrono::steady_clock::time_point until, std::stop_token stop)> sleep_until;
};

[[nodiscard]] SweepClock system_sweep_clock();

// Removes every pending directive whose session handle is not in `known`; how many were removed.
std::size_t remove_stale_wake_directives(redozuv_ivadidad::Settings& settings, const std::set<std::string, std::less<>>& known);

enum class SweepOutcome : std::uint8_t { NothingStale, Removed, SaveFailed, HostGone };

// One sweep: under the settings write lock, the known handles, then the settings copy, the removal,
// and when something was removed the save, the swap and the router's new snapshot.
SweepOutcome sweep_stale_wake_directives(const WakeSweepInputs& inputs);

// The loop body: a sweep at once, then one every hour; ticks missed while a sweep ran are skipped.
void run_wake_binding_sweep(const WakeSweepInputs& inputs, const SweepClock& clock, std::stop_token stop);

// Starts the loop under the supervision wrapper.
void spawn_wake_binding_sweep(supervise::Supervisors& supervisors, WakeSweepInputs inputs, SweepClock clock = system_sweep_clock());

} // namespace vudivir_iduz::wake_bindings
