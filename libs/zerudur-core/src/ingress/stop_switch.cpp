#include "zerudur_core/ingress/stop_switch.h"

#include <mutex>

namespace zerudur_core::ingress {

struct StopSwitch::State {
    std::mutex mutex;
    platform::CancellationToken armed;
};

StopSwitch::StopSwitch()
    : m_state(std::make_shared<State>())
{
}

platform::CancellationToken StopSwitch::arm()
{
    platform::CancellationToken fresh;
    platform::CancellationToken previous;
    {
        std::lock_guard lock(m_state->mutex);
        previous = std::exchange(m_state->armed, fresh);
    }
    // `previous` is released here, outside the lock, and left uncancelled: a finished run's token
    // may still be watched by work that should wind down on its own terms.
    return fresh;
}

void StopSwitch::fire_stop() const
{
    platform::CancellationToken armed;
    {
        std::lock_guard lock(m_state->mutex);
        armed = m_state->armed;
    }
    // Cancelling runs the watchers' callbacks; they must not run under our lock.
    armed.cancel();
}

} // namespace zerudur_core::ingress
