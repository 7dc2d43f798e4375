// Deadlines, stop-aware sleeps, and the reasons a wait can end without what it waited for.
//
// Every blocking call of the platform's concurrency primitives takes a std::stop_token and, in its
// `_until` form, a Deadline; all of them report a wait that ended early through the same WaitError, so
// a caller handles "stopped" and "timed out" the same way whatever it was waiting on. Any thread may
// call these functions. A wait that can complete at once completes even when its stop was already
// requested: stopping interrupts waiting, it never throws away a value that is ready.
#pragma once

#include "platform/cause.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A point on the steady clock after which a wait gives up. `never()` waits without a time limit.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    [[nodiscard]] static Deadline at(Clock::time_point when) { return Deadline(when); }
    [[nodiscard]] static Deadline after(Clock::duration timeout) { return Deadline(saturating_add(Clock::now(), timeout)); }
    [[nodiscard]] static Deadline never() { return Deadline(Clock::time_point::max()); }

    [[nodiscard]] Clock::time_point when() const { return m_when; }
    [[nodiscard]] bool is_never() const { return m_when == Clock::time_point::max(); }
    [[nodiscard]] bool has_passed() const { return !is_never() && Clock::now() >= m_when; }
    // Time left until the deadline, zero once it has passed; Clock::duration::max() for never().
    [[nodiscard]] Clock::duration remaining() const;

    friend bool operator==(const Deadline&, const Deadline&) = default;

private:
    explicit Deadline(Clock::time_point when)
        : m_when(when)
    {
    }
    static Clock::time_point saturating_add(Clock::time_point from, Clock::duration timeout);

    Clock::time_point m_when;
};

// Sleeps for `duration`, or until `stop` is requested. Returns true when it slept the whole time.
[[nodiscard]] bool sleep_for(Deadline::Clock::duration duration, std::stop_token stop);
// Sleeps until `deadline`, or until `stop` is requested. Returns true when the deadline was reached.
[[nodiscard]] bool sleep_until(Deadline deadline, std::stop_token stop);

// Why a wait, send or receive ended without its value. Reaches logs only as text.
enum class WaitErrorKind : std::uint8_t {
    Closed,   // the other side is gone (or the semaphore was closed) and nothing is left to take
    Full,     // a bounded queue is at capacity (try_send only)
    Empty,    // nothing is ready yet (try_ forms only)
    Stopped,  // the caller's stop token was triggered while waiting
    TimedOut, // the deadline passed while waiting
    Lagged,   // a broadcast receiver fell behind and values were overwritten
};

[[nodiscard]] std::string_view display_text(WaitErrorKind kind);

struct WaitError {
    WaitErrorKind kind {};
    // For Lagged: how many values this receiver missed. Zero for every other kind.
    std::uint64_t missed = 0;
    Cause cause;

    [[nodiscard]] static WaitError of(WaitErrorKind kind)
    {
        WaitError error;
        error.kind = kind;
        return error;
    }
    [[nodiscard]] static WaitError lagged(std::uint64_t missed)
    {
        WaitError error = of(WaitErrorKind::Lagged);
        error.missed = missed;
        return error;
    }

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const WaitError& a, const WaitError& b) { return a.kind == b.kind && a.missed == b.missed; }
};

// A failed send hands its item back, so the caller can retry, reroute or report it.
template <typename T>
struct SendError {
    WaitErrorKind kind {};
    T item;

    [[nodiscard]] std::string to_string() const { return std::string(display_text(kind)); }
};

namespace detail {

// Builds the failed result in place: moving a SendError through std::unexpected makes g++ 12 report
// a spurious maybe-uninitialized for items that are themselves std::expected.
template <typename T>
std::expected<void, SendError<T>> send_failed(WaitErrorKind kind, T&& item)
{
    return std::expected<void, SendError<T>>(std::unexpect, kind, std::move(item));
}

} // namespace detail

namespace detail {

enum class WaitOutcome : std::uint8_t { Ready, Stopped, TimedOut };

// Waits on `cv` (a std::condition_variable_any) until `ready()` holds, `stop` is requested or the
// deadline passes; `ready()` is checked last, so a value that arrived in time is never lost.
template <typename Cv, typename Lock, typename Ready>
WaitOutcome wait_ready(Cv& cv, Lock& lock, const std::stop_token& stop, Deadline deadline, Ready ready)
{
    const bool is_ready = deadline.is_never() ? cv.wait(lock, stop, std::move(ready))
                                              : cv.wait_until(lock, stop, deadline.when(), std::move(ready));
    if (is_ready)
        return WaitOutcome::Ready;
    return stop.stop_requested() ? WaitOutcome::Stopped : WaitOutcome::TimedOut;
}

inline WaitErrorKind to_error_kind(WaitOutcome outcome)
{
    return outcome == WaitOutcome::Stopped ? WaitErrorKind::Stopped : WaitErrorKind::TimedOut;
}

} // namespace detail

} // namespace platform
