#include "vudivir_iduz/wake_bindings/wake_binding_sweep.h"

#include "vudivir_iduz/settings_access/settings_access.h"
#include "vudivir_iduz/state/conversation_registry.h"

#include "platform/log.h"
#include "platform/sleep.h"
#include "zerudur_router/router/router.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

namespace vudivir_iduz::wake_bindings {

namespace {
constexpr std::string_view kLogTarget = "vudivir_iduz::wake_bindings";
} // namespace

SweepClock system_sweep_clock()
{
    return SweepClock {
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep_until = [](std::chrono::steady_clock::time_point until, std::stop_token stop) {
            return platform::sleep_until(platform::Deadline::at(until), std::move(stop));
        },
    };
}

std::size_t remove_stale_wake_directives(redozuv_ivadidad::Settings& settings, const std::set<std::string, std::less<>>& known)
{
    return std::erase_if(settings.pending_wake_bindings, [&](const auto& entry) { return !known.contains(entry.first); });
}

SweepOutcome sweep_stale_wake_directives(const WakeSweepInputs& inputs)
{
    const auto settings = inputs.settings.lock();
    const auto router = inputs.router.lock();
    const auto registry = inputs.registry.lock();
    const auto conversations = inputs.conversations.lock();
    if (!settings || !router || !registry || !conversations || registry->is_shutting_down())
        return SweepOutcome::HostGone;

    auto guard = settings->settings_write_lock();
    std::set<std::string, std::less<>> known;
    for (const auto& session : registry->list_sessions())
        known.insert(session.handle);
    for (const auto& conversation : conversations->list())
        known.insert(zerudur_runtime::factory::tav_session_handle(conversation.id));

    auto updated = settings->read_settings();
    if (remove_stale_wake_directives(updated, known) == 0)
        return SweepOutcome::NothingStale;
    if (auto saved = updated.save(); !saved) {
        platform::log::warn(kLogTarget, "could not persist the stale wake-directive sweep", {{"error", saved.error().to_string()}});
        return SweepOutcome::SaveFailed;
    }
    settings->replace_settings(guard, updated);
    router->store_bindings(std::make_shared<const redozuv_ivadidad::Settings>(std::move(updated)));
    return SweepOutcome::Removed;
}

void run_wake_binding_sweep(const WakeSweepInputs& inputs, const SweepClock& clock, std::stop_token stop)
{
    auto next_tick = clock.now();
    while (!stop.stop_requested()) {
        (void)sweep_stale_wake_directives(inputs);
        next_tick += kSweepPeriod;
        const auto now = clock.now();
        if (next_tick <= now) {
            // Skipped, not made up: the next tick is the first one still ahead.
            const auto behind = (now - next_tick) / kSweepPeriod + 1;
            next_tick += behind * kSweepPeriod;
        }
        if (!clock.sleep_until(next_tick, stop))
            return;
    }
}

void spawn_wake_binding_sweep(supervise::Supervisors& supervisors, WakeSweepInputs inputs, SweepClock clock)
{
    supervisors.spawn_supervised_loop(std::string(kSweepLoopName), [inputs = std::move(inputs), clock = std::move(clock)]() -> supervise::LoopBody {
        return [inputs, clock](std::stop_token stop) { run_wake_binding_sweep(inputs, clock, std::move(stop)); };
    });
}

} // namespace vudivir_iduz::wake_bindings
