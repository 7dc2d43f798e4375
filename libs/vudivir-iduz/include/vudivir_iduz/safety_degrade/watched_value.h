// A watched value: one value with a version. Writers replace it and either announce the change,
// which wakes every receiver and counts as a change, or replace it silently, which wakes nobody and
// leaves a waiting receiver waiting (the health signals reset that way when the operator acknowledges
// them). Readers read the current value at any time; a receiver waits for the next announced change.
//
// `platform::WatchSender` announces every write; the silent replacement is why this cell exists.
// Writers and receivers may be on any thread; each receiver object is used by one thread at a time.
//
// Writers that decide under a lock of their own what to write hand each write an order number taken
// under that lock and write after releasing it: a write whose number is below the last one applied
// is dropped, so the cell ends at the latest decision without two locks ever being held at once.
#pragma once

#include "platform/sleep.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vudivir_iduz::safety_degrade {

template <typename T>
class WatchedValue;

template <typename T>
class WatchedReceiver {
public:
    // The current value, which from now on counts as seen.
    [[nodiscard]] T latest()
    {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }
    // Whether an announced change came since the last value seen.
    [[nodiscard]] bool has_changed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }
    // Waits for the next announced change and returns the value; nothing when `stop` was requested
    // or the deadline passed first.
    [[nodiscard]] std::optional<T> changed(platform::Deadline deadline, std::stop_token stop)
    {
        std::unique_lock lock(m_state->mutex);
        auto& state = *m_state;
        const auto ready = [&] { return state.version != m_seen; };
        const bool arrived = deadline.is_never() ? state.changed.wait(lock, stop, ready)
                                                 : state.changed.wait_until(lock, stop, deadline.when(), ready);
        if (!arrived)
            return std::nullopt;
        m_seen = state.version;
        return state.value;
    }

private:
    friend class WatchedValue<T>;
    struct State {
        explicit State(T initial)
            : value(std::move(initial))
        {
        }
        std::mutex mutex;
        std::condition_variable_any changed;
        T value;
        std::uint64_t version = 0;       // announced changes
        std::uint64_t applied_order = 0; // the order number of the last write applied
    };
    WatchedReceiver(std::shared_ptr<State> state, std::uint64_t seen)
        : m_state(std::move(state))
        , m_seen(seen)
    {
    }

    std::shared_ptr<State> m_state;
    std::uint64_t m_seen = 0;
};

template <typename T>
class WatchedValue {
public:
    explicit WatchedValue(T initial)
        : m_state(std::make_shared<State>(std::move(initial)))
    {
    }
    WatchedValue(const WatchedValue&) = delete;
    WatchedValue& operator=(const WatchedValue&) = delete;

    enum class Announce : std::uint8_t { Yes, Silently };

    // Replaces the value unless a write with a later `order` was applied already; `Yes` wakes every
    // receiver and counts as a change, `Silently` does neither.
    void write(T value, std::uint64_t order, Announce announce)
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (order < m_state->applied_order)
                return;
            m_state->applied_order = order;
            std::swap(m_state->value, value);
            if (announce == Announce::Silently)
                return;
            ++m_state->version;
        }
        m_state->changed.notify_all();
    }
    [[nodiscard]] T current() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    // A receiver for which the current value counts as seen.
    [[nodiscard]] WatchedReceiver<T> subscribe() const
    {
        std::lock_guard lock(m_state->mutex);
        return WatchedReceiver<T>(m_state, m_state->version);
    }

private:
    using State = typename WatchedReceiver<T>::State;
    std::shared_ptr<State> m_state;
};

} // namespace vudivir_iduz::safety_degrade
