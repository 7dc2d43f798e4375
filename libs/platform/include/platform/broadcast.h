// A broadcast channel: every receiver sees every value, in order, from a ring of fixed capacity.
// Senders never wait: when the ring is full the oldest value is overwritten, and a receiver that had
// not read it yet learns so once, as Lagged with the exact number of values it missed, then carries on
// from the oldest value still retained. A slow reader therefore costs itself values, never the sender
// time or memory.
//
// `BroadcastSender` and `BroadcastReceiver` are both copyable; a receiver copy starts where its
// original stands, and `subscribe()` makes a receiver that starts with the next value sent. Each handle
// object is used by one thread at a time. Once every sender is gone a receiver drains what is left for
// it, then gets Closed. Values are copied out to each receiver, so T must be copyable.
#pragma once

#include "platform/sleep.h"
#include "platform/try.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity)
        : capacity(capacity)
    {
    }

    std::mutex mutex;
    std::condition_variable_any has_value;
    std::deque<T> ring;
    const std::size_t capacity;
    std::uint64_t first_position = 0; // position of ring.front()
    std::uint64_t next_position = 0;  // position the next value sent will get
    std::size_t senders = 1;
    std::size_t receivers = 1;
};

} // namespace detail

template <typename T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& other)
        : m_state(other.m_state)
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(const BroadcastSender& other)
    {
        if (this != &other)
            *this = BroadcastSender(other);
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Publishes a value to every receiver; never waits. Closed (value handed back) when nobody listens,
    // because then nobody ever could read it.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value)
    {
        std::optional<T> overwritten;
        {
            std::lock_guard lock(m_state->mutex);
            auto& state = *m_state;
            if (state.receivers == 0)
                return detail::send_failed(WaitErrorKind::Closed, std::move(value));
            if (state.ring.size() == state.capacity) {
                overwritten.emplace(std::move(state.ring.front()));
                state.ring.pop_front();
                ++state.first_position;
            }
            state.ring.push_back(std::move(value));
            ++state.next_position;
        }
        m_state->has_value.notify_all();
        return {};
    }

    // A receiver that gets every value sent from now on.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
        return BroadcastReceiver<T>(m_state, m_state->next_position);
    }

private:
    template <typename U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);

    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (!m_state)
            return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->has_value.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
};

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(const BroadcastReceiver& other)
        : m_state(other.m_state)
        , m_position(other.m_position)
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
    }
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(const BroadcastReceiver& other)
    {
        if (this != &other)
            *this = BroadcastReceiver(other);
        return *this;
    }
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
            m_position = other.m_position;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The next value for this receiver. Lagged{missed} once after values were overwritten unread,
    // Closed after every sender is gone and everything retained has been read.
    [[nodiscard]] std::expected<T, WaitError> recv(std::stop_token stop)
    {
        return recv_until(Deadline::never(), std::move(stop));
    }

    [[nodiscard]] std::expected<T, WaitError> recv_until(Deadline deadline, std::stop_token stop)
    {
        std::unique_lock lock(m_state->mutex);
        auto& state = *m_state;
        const auto outcome = detail::wait_ready(state.has_value, lock, stop, deadline,
                                                [&] { return m_position < state.next_position || state.senders == 0; });
        if (outcome != detail::WaitOutcome::Ready)
            return std::unexpected(WaitError::of(detail::to_error_kind(outcome)));
        return take(state);
    }

    // The next value if one is there: Empty while senders remain, otherwise as recv.
    [[nodiscard]] std::expected<T, WaitError> try_recv()
    {
        std::lock_guard lock(m_state->mutex);
        auto& state = *m_state;
        if (m_position == state.next_position && state.senders != 0)
            return std::unexpected(WaitError::of(WaitErrorKind::Empty));
        return take(state);
    }

private:
    friend class BroadcastSender<T>;
    template <typename U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t position)
        : m_state(std::move(state))
        , m_position(position)
    {
    }

    // Called with the lock held.
    std::expected<T, WaitError> take(const detail::BroadcastState<T>& state)
    {
        if (m_position < state.first_position) {
            const std::uint64_t missed = state.first_position - m_position;
            m_position = state.first_position;
            return std::unexpected(WaitError::lagged(missed));
        }
        if (m_position == state.next_position)
            return std::unexpected(WaitError::of(WaitErrorKind::Closed));
        const auto index = static_cast<std::size_t>(m_position - state.first_position);
        ++m_position;
        return state.ring[index];
    }

    void release()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->receivers;
        }
        m_state.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::uint64_t m_position = 0;
};

// A broadcast channel retaining the last `capacity` values (at least one: zero is a programming error).
template <typename T>
[[nodiscard]] std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity)
{
    if (capacity == 0)
        panic("a broadcast channel needs a capacity of at least one");
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastReceiver<T> receiver(state, 0);
    return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

} // namespace platform
