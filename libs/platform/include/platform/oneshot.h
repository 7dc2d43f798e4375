// One-shot reply channels: "work there, answer here". The asking thread keeps the receiver and hands
// the sender along with the request; whoever does the work answers exactly once with
// `std::move(tx).send(value)`, which consumes the sender so a second answer cannot be written.
//
// Both handles are move-only and may live on different threads. A sender dropped without sending is
// seen by the receiver as Closed, so a request lost in a crashed or shut-down worker never leaves its
// asker waiting forever. Sending after the receiver is gone fails and hands the value back.
#pragma once

#include "platform/sleep.h"

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

namespace detail {

template <typename T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

} // namespace detail

template <typename T>
class OneshotSender {
public:
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        if (this != &other) {
            abandon();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneshotSender() { abandon(); }

    // Delivers the answer. Closed (with the value handed back) when the receiver is already gone.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) &&
    {
        auto state = std::move(m_state);
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive)
                return detail::send_failed(WaitErrorKind::Closed, std::move(value));
            state->value.emplace(std::move(value));
        }
        state->ready.notify_all();
        return {};
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void abandon()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // Waits for the answer. Closed when the sender was dropped unsent, or the answer was already taken.
    [[nodiscard]] std::expected<T, WaitError> recv(std::stop_token stop)
    {
        return recv_until(Deadline::never(), std::move(stop));
    }

    [[nodiscard]] std::expected<T, WaitError> recv_until(Deadline deadline, std::stop_token stop)
    {
        std::unique_lock lock(m_state->mutex);
        auto& state = *m_state;
        const auto outcome = detail::wait_ready(state.ready, lock, stop, deadline,
                                                [&] { return state.value.has_value() || !state.sender_alive; });
        if (outcome != detail::WaitOutcome::Ready)
            return std::unexpected(WaitError::of(detail::to_error_kind(outcome)));
        return take(state);
    }

    // The answer if it has arrived: Empty while the sender may still answer, Closed after.
    [[nodiscard]] std::expected<T, WaitError> try_recv()
    {
        std::lock_guard lock(m_state->mutex);
        auto& state = *m_state;
        if (!state.value.has_value() && state.sender_alive)
            return std::unexpected(WaitError::of(WaitErrorKind::Empty));
        return take(state);
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    static std::expected<T, WaitError> take(detail::OneshotState<T>& state)
    {
        if (!state.value.has_value())
            return std::unexpected(WaitError::of(WaitErrorKind::Closed));
        std::expected<T, WaitError> result(std::move(*state.value));
        state.value.reset();
        return result;
    }

    void release()
    {
        if (!m_state)
            return;
        std::optional<T> unread;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            unread.swap(m_state->value);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

} // namespace platform
