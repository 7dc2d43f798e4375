#include "platform/sleep.h"

#include <array>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

namespace platform {

namespace {

constexpr std::array<std::string_view, 6> kWaitErrorTexts = {
    "closed",         // Closed
    "full",           // Full
    "nothing ready",  // Empty
    "stopped",        // Stopped
    "timed out",      // TimedOut
    "lagged behind",  // Lagged
};

} // namespace

std::string_view display_text(WaitErrorKind kind)
{
    return kWaitErrorTexts.at(static_cast<std::size_t>(kind));
}

std::string WaitError::to_string() const
{
    if (kind == WaitErrorKind::Lagged)
        return fmt::format("{} by {} values", display_text(kind), missed);
    return std::string(display_text(kind));
}

Deadline::Clock::duration Deadline::remaining() const
{
    if (is_never())
        return Clock::duration::max();
    const auto now = Clock::now();
    return now >= m_when ? Clock::duration::zero() : m_when - now;
}

Deadline::Clock::time_point Deadline::saturating_add(Clock::time_point from, Clock::duration timeout)
{
    // A "very long" timeout such as duration::max() must mean "never", not wrap into the past.
    if (timeout <= Clock::duration::zero())
        return from;
    if (timeout >= Clock::time_point::max() - from)
        return Clock::time_point::max();
    return from + timeout;
}

bool sleep_for(Deadline::Clock::duration duration, std::stop_token stop)
{
    return sleep_until(Deadline::after(duration), std::move(stop));
}

bool sleep_until(Deadline deadline, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto outcome = detail::wait_ready(wake, lock, stop, deadline, [] { return false; });
    return outcome == detail::WaitOutcome::TimedOut;
}

} // namespace platform
