// A watch cell: one writer publishes the latest value of something (a setting, a state, a fence) and
// any number of readers wait for it to change. Readers that fall behind see only the newest value:
// intermediate values are not queued, which is the point.
//
// `WatchSender` is move-only (there is one writer) and makes new readers with `subscribe()`.
// `WatchReceiver` is copyable; a copy remembers what its original had seen. Each handle object is used
// by one thread at a time. A new receiver counts the value current at its creation as seen.
// When the sender goes, the cell is closed: a receiver still gets a value it had not seen yet, and
// Closed after that. Values are copied out, so T must be copyable.
#pragma once

#include "platform/sleep.h"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace platform {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchState {
    explicit WatchState(T initial)
        : value(std::move(initial))
    {
    }

    std::mutex mutex;
    std::condition_variable_any changed;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
};

} // namespace detail

template <typename T>
class WatchSender {
public:
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every waiting receiver. With no receiver the value is still kept,
    // for receivers subscribed later.
    void send(T value)
    {
        {
            std::lock_guard lock(m_state->mutex);
            std::swap(m_state->value, value);
            ++m_state->version;
        }
        m_state->changed.notify_all();
        // `value` now holds the replaced value, destroyed here outside the lock.
    }

    [[nodiscard]] WatchReceiver<T> subscribe() const
    {
        std::lock_guard lock(m_state->mutex);
        return WatchReceiver<T>(m_state, m_state->version);
    }

private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state))
    {
    }

    void close()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->changed.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
};

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver&) = default;
    WatchReceiver& operator=(const WatchReceiver&) = default;
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
    ~WatchReceiver() = default;

    // The current value, which from now on counts as seen.
    [[nodiscard]] T latest()
    {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }

    // Whether a value newer than the last one seen is waiting, without taking it.
    [[nodiscard]] bool has_changed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }

    // Waits for a value newer than the last one seen and returns it. Closed once the sender is gone
    // and the newest value has been seen.
    [[nodiscard]] std::expected<T, WaitError> recv(std::stop_token stop)
    {
        return recv_until(Deadline::never(), std::move(stop));
    }

    [[nodiscard]] std::expected<T, WaitError> recv_until(Deadline deadline, std::stop_token stop)
    {
        std::unique_lock lock(m_state->mutex);
        auto& state = *m_state;
        const auto outcome = detail::wait_ready(state.changed, lock, stop, deadline,
                                                [&] { return state.version != m_seen || !state.sender_alive; });
        if (outcome != detail::WaitOutcome::Ready)
            return std::unexpected(WaitError::of(detail::to_error_kind(outcome)));
        if (state.version == m_seen)
            return std::unexpected(WaitError::of(WaitErrorKind::Closed));
        m_seen = state.version;
        return state.value;
    }

private:
    friend class WatchSender<T>;
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : m_state(std::move(state))
        , m_seen(seen)
    {
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen = 0;
};

template <typename T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial)
{
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> receiver(state, 0);
    return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

} // namespace platform
