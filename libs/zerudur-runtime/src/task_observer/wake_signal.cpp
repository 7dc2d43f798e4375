#include "zerudur_runtime/task_observer/wake_signal.h"

namespace zerudur_runtime::task_observer {

void WakeSignal::raise()
{
    {
        std::lock_guard lock(m_mutex);
        m_raised = true;
    }
    m_changed.notify_all();
}

void WakeSignal::poke()
{
    // Taking the lock orders the poke after a waiter's last look at `done`.
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
}

bool WakeSignal::wait(const std::function<bool()>& done, platform::Deadline deadline, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    const auto ready = [&] { return m_raised || (done && done()); };
    if (deadline.is_never())
        m_changed.wait(lock, stop, ready);
    else
        m_changed.wait_until(lock, stop, deadline.when(), ready);
    const bool raised = m_raised;
    m_raised = false;
    return raised;
}

bool WakeSignal::is_raised() const
{
    std::lock_guard lock(m_mutex);
    return m_raised;
}

} // namespace zerudur_runtime::task_observer
