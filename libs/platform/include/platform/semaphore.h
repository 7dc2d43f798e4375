// A counting semaphore whose permits are owned objects: an `OwnedPermit` gives its permits back when it
// is destroyed, so a permit cannot leak on an early return and can be moved into the task that needs
// it (a pool of concurrent model calls, a cap on parallel jobs).
//
// `Semaphore` is a handle: copies share one pool of permits, and a permit keeps that pool alive, so
// it may outlive every handle. Any thread may call any function. Acquiring waits until enough permits
// are free, the caller's stop is requested, the deadline passes or the semaphore is closed; waiters are
// not served first come, first served, so a large `acquire_many` can be overtaken by small ones.
// Closing fails every current and future acquire with Closed; permits already held stay valid and are
// returned as usual.
#pragma once

#include "platform/sleep.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>

namespace platform {

namespace detail {
struct SemaphoreState;
}

class OwnedPermit {
public:
    OwnedPermit(const OwnedPermit&) = delete;
    OwnedPermit& operator=(const OwnedPermit&) = delete;
    OwnedPermit(OwnedPermit&& other) noexcept;
    OwnedPermit& operator=(OwnedPermit&& other) noexcept;
    ~OwnedPermit();

    // How many permits this object holds (zero once moved from).
    [[nodiscard]] std::size_t count() const { return m_count; }

private:
    friend class Semaphore;
    OwnedPermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);
    void release();

    std::shared_ptr<detail::SemaphoreState> m_state;
    std::size_t m_count = 0;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    // Copies share the pool. Moving copies too, so a moved-from handle stays usable.
    Semaphore(const Semaphore&) = default;
    Semaphore& operator=(const Semaphore&) = default;
    ~Semaphore() = default;

    [[nodiscard]] std::expected<OwnedPermit, WaitError> acquire(std::stop_token stop) const;
    [[nodiscard]] std::expected<OwnedPermit, WaitError> acquire_until(Deadline deadline, std::stop_token stop) const;
    // Takes `count` permits at once or none; a count above what the semaphore will ever have waits
    // until stopped, timed out or closed.
    [[nodiscard]] std::expected<OwnedPermit, WaitError> acquire_many(std::size_t count, std::stop_token stop) const;
    [[nodiscard]] std::expected<OwnedPermit, WaitError> acquire_many_until(std::size_t count, Deadline deadline,
                                                                           std::stop_token stop) const;
    // Empty when not enough permits are free right now, Closed after close().
    [[nodiscard]] std::expected<OwnedPermit, WaitError> try_acquire() const;
    [[nodiscard]] std::expected<OwnedPermit, WaitError> try_acquire_many(std::size_t count) const;

    void add_permits(std::size_t count) const;
    [[nodiscard]] std::size_t available() const;
    void close() const;
    [[nodiscard]] bool is_closed() const;

private:
    std::shared_ptr<detail::SemaphoreState> m_state;
};

} // namespace platform
