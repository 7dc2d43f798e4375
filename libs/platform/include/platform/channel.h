// Multi-producer queues between threads: bounded (a full queue makes senders wait, which is how a fast
// producer is held back to the pace of its consumer) and unbounded.
//
// `Sender` is copyable: each copy is one more producer, on any thread. `Receiver` is movable and also
// copyable: copies share one queue and each item goes to exactly one of them, so several consumers can
// drain it. Each handle object is used by one thread at a time; the queue behind them is shared.
//
// Guarantees: items come out in the order they went in (per queue, across all producers). Items queued
// before the last Sender went away still drain; after that, receive reports Closed. Once the last
// Receiver is gone, or once a receiver closed the queue, every send fails with Closed and hands its
// item back; items still queued are destroyed (or, on close, handed to the closing receiver). Blocking calls wake promptly on their stop token and report Stopped; no callback, item
// destructor or other lock runs while the queue's own lock is held.
#pragma once

#include "platform/sleep.h"
#include "platform/try.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::optional<std::size_t> capacity)
        : capacity(capacity)
    {
    }

    std::mutex mutex;
    std::condition_variable_any has_item;
    std::condition_variable_any has_room;
    std::deque<T> items;
    const std::optional<std::size_t> capacity; // nullopt: unbounded
    std::size_t senders = 1;
    std::size_t receivers = 1;
    // Set by Receiver::close: the queue takes nothing more, whoever still holds a sender.
    bool closed = false;

    [[nodiscard]] bool refuses_items() const { return receivers == 0 || closed; }
    bool is_full() const { return capacity.has_value() && items.size() >= *capacity; }
};

} // namespace detail

template <typename T>
class Sender {
public:
    Sender(const Sender& other)
        : m_state(other.m_state)
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other)
    {
        if (this != &other)
            *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room (bounded queues), then queues the item.
    [[nodiscard]] std::expected<void, SendError<T>> send(T item, std::stop_token stop)
    {
        return send_until(std::move(item), Deadline::never(), std::move(stop));
    }

    [[nodiscard]] std::expected<void, SendError<T>> send_until(T item, Deadline deadline, std::stop_token stop)
    {
        {
            std::unique_lock lock(m_state->mutex);
            auto& state = *m_state;
            const auto outcome = detail::wait_ready(state.has_room, lock, stop, deadline,
                                                    [&] { return state.refuses_items() || !state.is_full(); });
            if (outcome != detail::WaitOutcome::Ready)
                return detail::send_failed(detail::to_error_kind(outcome), std::move(item));
            if (state.refuses_items())
                return detail::send_failed(WaitErrorKind::Closed, std::move(item));
            state.items.push_back(std::move(item));
        }
        m_state->has_item.notify_one();
        return {};
    }

    // Queues the item only if that needs no waiting: Full at capacity, Closed with no receiver left.
    [[nodiscard]] std::expected<void, SendError<T>> try_send(T item)
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->refuses_items())
                return detail::send_failed(WaitErrorKind::Closed, std::move(item));
            if (m_state->is_full())
                return detail::send_failed(WaitErrorKind::Full, std::move(item));
            m_state->items.push_back(std::move(item));
        }
        m_state->has_item.notify_one();
        return {};
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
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
            m_state->has_item.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
class Receiver {
public:
    Receiver(const Receiver& other)
        : m_state(other.m_state)
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(const Receiver& other)
    {
        if (this != &other)
            *this = Receiver(other);
        return *this;
    }
    Receiver& operator=(Receiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next item. Closed once every sender is gone and the queue is drained.
    [[nodiscard]] std::expected<T, WaitError> recv(std::stop_token stop)
    {
        return recv_until(Deadline::never(), std::move(stop));
    }

    [[nodiscard]] std::expected<T, WaitError> recv_until(Deadline deadline, std::stop_token stop)
    {
        std::optional<T> item;
        {
            std::unique_lock lock(m_state->mutex);
            auto& state = *m_state;
            const auto outcome = detail::wait_ready(state.has_item, lock, stop, deadline,
                                                    [&] { return !state.items.empty() || state.senders == 0 || state.closed; });
            if (outcome != detail::WaitOutcome::Ready)
                return std::unexpected(WaitError::of(detail::to_error_kind(outcome)));
            if (state.items.empty())
                return std::unexpected(WaitError::of(WaitErrorKind::Closed));
            item.emplace(std::move(state.items.front()));
            state.items.pop_front();
        }
        m_state->has_room.notify_one();
        return std::move(*item);
    }

    // Takes an item only if one is queued: Empty while senders remain, Closed after they are gone.
    [[nodiscard]] std::expected<T, WaitError> try_recv()
    {
        std::optional<T> item;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->items.empty())
                return std::unexpected(
                    WaitError::of(m_state->senders == 0 || m_state->closed ? WaitErrorKind::Closed : WaitErrorKind::Empty));
            item.emplace(std::move(m_state->items.front()));
            m_state->items.pop_front();
        }
        m_state->has_room.notify_one();
        return std::move(*item);
    }

    // Closes the queue from the receiving end and hands back what it still held, in order. In one
    // step under the queue's lock, so no send can land between the last item taken and the close:
    // every later send fails with Closed and gets its item back, and receives report Closed.
    [[nodiscard]] std::deque<T> close()
    {
        std::deque<T> remaining;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
            remaining.swap(m_state->items);
        }
        m_state->has_room.notify_all();
        m_state->has_item.notify_all();
        return remaining;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (!m_state)
            return;
        std::deque<T> abandoned;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->receivers == 0;
            if (last)
                abandoned.swap(m_state->items);
        }
        // Blocked senders must learn that nobody will ever read; abandoned items die outside the lock.
        if (last)
            m_state->has_room.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// A queue holding at most `capacity` items (at least one: a zero capacity is a programming error).
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity)
{
    if (capacity == 0)
        panic("a bounded channel needs a capacity of at least one");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_unbounded_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>(std::nullopt);
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace platform
