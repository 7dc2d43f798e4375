#include "vudivir_iduz/delta_loops/liveness_sweep.h"

#include "vudivir_iduz/delta_loops/roster_entries.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/live_stream/live_projection.h"

#include <limits>
#include <set>

namespace vudivir_iduz::delta_loops {

namespace {

// `now - then` without overflow, saturating at the ends of the range.
std::int64_t saturating_elapsed(std::int64_t now, std::int64_t then)
{
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, then, &elapsed))
        return then > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return elapsed;
}

} // namespace

LivenessSweep::LivenessSweep(LoopHost host)
    : m_host(std::move(host))
{
}

void LivenessSweep::sweep(std::int64_t now)
{
    auto coordinator = m_host.registry.lock();
    if (!coordinator)
        return;
    const auto entries = read_roster_entries(*coordinator);
    coordinator.reset();

    auto& projection = *m_host.projection;
    std::set<std::string, std::less<>> considered;
    std::set<std::string, std::less<>> listed;
    for (const auto& entry : entries) {
        const auto& handle = entry.summary.handle;
        listed.insert(handle);
        if (!entry.live || entry.frozen() || entry.dormant)
            continue;
        considered.insert(handle);
        const auto touched = projection.last_touch(handle);
        const bool stale = !projection.turn_active(handle) && touched && saturating_elapsed(now, *touched) > kStaleAfterMicros;
        const auto remembered = m_stale.find(handle);
        if ((remembered != m_stale.end() && remembered->second != stale) || (remembered == m_stale.end() && stale)) {
            m_host.stream->publish(live_event::LivenessChanged {
                .session_id = handle,
                .liveness = stale ? live_event::SessionLiveness::Stale : live_event::SessionLiveness::Live,
                .dormant = false,
            });
        }
        m_stale.insert_or_assign(handle, stale);
    }

    std::erase_if(m_stale, [&](const auto& entry) { return !considered.contains(entry.first); });
    projection.retain_last_touches(considered);
    projection.retain_session_state(listed);
    for (auto& [project, change] : projection.retain_project_phases(listed))
        m_host.stream->publish(live_event::ProjectPhaseChanged {.project_id = project.value, .phase = std::move(change.phase)});
}

void LivenessSweep::run(std::stop_token stop, const LoopClock& clock)
{
    run_periodic(kLivenessSweepPeriod, clock, stop, [&] { sweep(clock.now_epoch_micros()); });
}

} // namespace vudivir_iduz::delta_loops
