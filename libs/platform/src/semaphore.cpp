#include "platform/semaphore.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace platform {

namespace detail {

struct SemaphoreState {
    std::mutex mutex;
    std::condition_variable_any released;
    std::size_t available = 0;
    bool closed = false;
};

} // namespace detail

OwnedPermit::OwnedPermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : m_state(std::move(state))
    , m_count(count)
{
}

OwnedPermit::OwnedPermit(OwnedPermit&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_count(std::exchange(other.m_count, 0))
{
}

OwnedPermit& OwnedPermit::operator=(OwnedPermit&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        m_count = std::exchange(other.m_count, 0);
    }
    return *this;
}

OwnedPermit::~OwnedPermit()
{
    release();
}

void OwnedPermit::release()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->available += m_count;
    }
    // Every waiter re-checks: one freed permit may satisfy a small request while a large one waits on.
    m_state->released.notify_all();
    m_state.reset();
    m_count = 0;
}

Semaphore::Semaphore(std::size_t permits)
    : m_state(std::make_shared<detail::SemaphoreState>())
{
    m_state->available = permits;
}

std::expected<OwnedPermit, WaitError> Semaphore::acquire(std::stop_token stop) const
{
    return acquire_many_until(1, Deadline::never(), std::move(stop));
}

std::expected<OwnedPermit, WaitError> Semaphore::acquire_until(Deadline deadline, std::stop_token stop) const
{
    return acquire_many_until(1, deadline, std::move(stop));
}

std::expected<OwnedPermit, WaitError> Semaphore::acquire_many(std::size_t count, std::stop_token stop) const
{
    return acquire_many_until(count, Deadline::never(), std::move(stop));
}

std::expected<OwnedPermit, WaitError> Semaphore::acquire_many_until(std::size_t count, Deadline deadline,
                                                                    std::stop_token stop) const
{
    std::unique_lock lock(m_state->mutex);
    auto& state = *m_state;
    const auto outcome = detail::wait_ready(state.released, lock, stop, deadline,
                                            [&] { return state.closed || state.available >= count; });
    if (outcome != detail::WaitOutcome::Ready)
        return std::unexpected(WaitError::of(detail::to_error_kind(outcome)));
    if (state.closed)
        return std::unexpected(WaitError::of(WaitErrorKind::Closed));
    state.available -= count;
    return OwnedPermit(m_state, count);
}

std::expected<OwnedPermit, WaitError> Semaphore::try_acquire() const
{
    return try_acquire_many(1);
}

std::expected<OwnedPermit, WaitError> Semaphore::try_acquire_many(std::size_t count) const
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed)
        return std::unexpected(WaitError::of(WaitErrorKind::Closed));
    if (m_state->available < count)
        return std::unexpected(WaitError::of(WaitErrorKind::Empty));
    m_state->available -= count;
    return OwnedPermit(m_state, count);
}

void Semaphore::add_permits(std::size_t count) const
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->available += count;
    }
    m_state->released.notify_all();
}

std::size_t Semaphore::available() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->available;
}

void Semaphore::close() const
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }
    m_state->released.notify_all();
}

bool Semaphore::is_closed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

} // namespace platform
