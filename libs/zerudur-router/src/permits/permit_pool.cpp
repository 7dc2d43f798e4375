#include "zerudur_router/permits/permit_pool.h"

#include "platform/log.h"

#include <condition_variable>
#include <list>
#include <mutex>

namespace zerudur_router::permits {

namespace detail {

// A waiter is served by handing it a unit directly (`granted`), so a unit returned while others
// wait can never be taken by a newcomer that has not queued.
struct Waiter {
    std::condition_variable_any wake;
    bool granted = false;
};

struct PoolState {
    std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    std::list<Waiter*> queue;

    void give_back()
    {
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
            Waiter* first = queue.front();
            queue.pop_front();
            first->granted = true;
            first->wake.notify_one();
            return;
        }
        ++available;
    }
};

} // namespace detail

RouterPermit::RouterPermit(std::shared_ptr<detail::PoolState> state)
    : m_state(std::move(state))
{
}

RouterPermit::RouterPermit(RouterPermit&& other) noexcept
    : m_state(std::move(other.m_state))
{
}

RouterPermit& RouterPermit::operator=(RouterPermit&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

RouterPermit::~RouterPermit()
{
    release();
}

void RouterPermit::release()
{
    if (m_state) {
        m_state->give_back();
        m_state.reset();
    }
}

PermitPool::PermitPool(std::size_t permits)
    : m_state(std::make_shared<detail::PoolState>())
{
    m_state->available = permits;
}

std::expected<RouterPermit, PermitWaitEnd> PermitPool::acquire_for(std::chrono::nanoseconds timeout, std::stop_token stop) const
{
    using Clock = std::chrono::steady_clock;
    // A time-out too large to add to the clock waits without a deadline.
    const auto now = Clock::now();
    const bool unbounded = timeout >= Clock::time_point::max() - now;
    const auto deadline = unbounded ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(timeout);

    std::unique_lock lock(m_state->mutex);
    if (m_state->closed)
        return std::unexpected(PermitWaitEnd::Closed);
    if (m_state->queue.empty() && m_state->available > 0) {
        --m_state->available;
        return RouterPermit(m_state);
    }

    detail::Waiter waiter;
    m_state->queue.push_back(&waiter);
    const auto served = [&] { return waiter.granted || m_state->closed; };
    if (unbounded)
        waiter.wake.wait(lock, stop, served);
    else
        waiter.wake.wait_until(lock, stop, deadline, served);

    // A unit granted in the same instant as the time-out or the stop is still taken: it was handed
    // over and must not be lost.
    if (waiter.granted)
        return RouterPermit(m_state);
    m_state->queue.remove(&waiter);
    if (m_state->closed)
        return std::unexpected(PermitWaitEnd::Closed);
    if (stop.stop_requested())
        return std::unexpected(PermitWaitEnd::Cancelled);
    return std::unexpected(PermitWaitEnd::TimedOut);
}

std::size_t PermitPool::available() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->available;
}

std::size_t PermitPool::waiting() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->queue.size();
}

void PermitPool::close() const
{
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    for (detail::Waiter* waiter : m_state->queue)
        waiter->wake.notify_one();
}

std::expected<RouterPermit, PermitRefusal> acquire_permit(const PermitPool& pool, std::string_view pool_name,
                                                          std::chrono::nanoseconds acquire_timeout, std::stop_token stop)
{
    auto permit = pool.acquire_for(acquire_timeout, std::move(stop));
    if (permit)
        return std::move(*permit);
    switch (permit.error()) {
    case PermitWaitEnd::Cancelled:
        return std::unexpected(PermitRefusal {.cancelled = true, .error = {}});
    case PermitWaitEnd::Closed:
        return std::unexpected(PermitRefusal {.cancelled = false, .error = RouterError::queue_exhausted(std::chrono::nanoseconds::zero())});
    case PermitWaitEnd::TimedOut:
        break;
    }
    platform::log::warn("zerudur_router::permits::permit_pool", "router concurrency pool saturated; permit acquire timed out",
                        {{"pool", pool_name},
                         {"waited_secs", std::chrono::duration_cast<std::chrono::seconds>(acquire_timeout).count()}});
    return std::unexpected(PermitRefusal {.cancelled = false, .error = RouterError::queue_exhausted(acquire_timeout)});
}

} // namespace zerudur_router::permits
