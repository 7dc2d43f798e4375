#include "zerudur_core/ingress/notify.h"

namespace zerudur_core::ingress {

void Notify::notify()
{
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
        ++m_generation;
    }
    m_condition.notify_all();
}

bool Notify::wait_until(platform::Deadline deadline, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    const auto outcome = platform::detail::wait_ready(m_condition, lock, stop, deadline, [&] { return m_permit; });
    if (outcome != platform::detail::WaitOutcome::Ready)
        return false;
    m_permit = false;
    return true;
}

bool Notify::try_take()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_permit, false);
}

std::uint64_t Notify::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

} // namespace zerudur_core::ingress
