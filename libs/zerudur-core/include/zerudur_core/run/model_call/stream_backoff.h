// The retry policy of the run loop's model calls, in one place.
//
// Two levels: `open_model_stream` retries the opening of one model call itself (up to five times,
// for the router error kinds worth another try), and `backoff_sleep` is the wait the turn takes
// between whole model calls that stalled or failed. Both wait in stop races: the run-cancel token
// first, the operator's stop second, the timer last. `classify_model_call_failure` turns the router
// error that ended a call into the flags the turn reads to decide on a retry and its pace.
//
// Time comes in through a `BackoffClock`, so tests count attempts and check delays without sleeping.
// Everything runs on the session's thread; nothing here takes a lock.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/model/chat_stream.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_core/model/session_model.h"
#include "zerudur_core/run/model_call/stop_race.h"
#include "zerudur_events/schema/run.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace zerudur_core::run::model_call {

// The wall clock the jitter and the rate-limit reset check read, and the timer the backoff waits on.
struct BackoffClock {
    std::function<std::chrono::system_clock::time_point()> now;
    // Waits for the delay or until `stop` is requested; true when the whole delay passed.
    std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)> sleep;
};

// The system clock and a stop-aware sleep.
[[nodiscard]] const BackoffClock& system_backoff_clock();

inline constexpr std::chrono::milliseconds kRetryDelayCap {30'000};
// Retries of a failed opening after the first try: at most six calls to the model per model call.
inline constexpr std::uint32_t kMaxOpeningRetries = 5;

// `base` plus (the clock's sub-second nanoseconds mod (a quarter of `base` in whole ms + 1)) ms;
// `base` alone when the clock reads before the epoch.
[[nodiscard]] std::chrono::milliseconds backoff_with_jitter(std::chrono::milliseconds base, const BackoffClock& clock);

// The base delays, before jitter. Attempts count from 1; an attempt outside 1 to 6 counts as 7.
// Opening: a rate-limited error's Retry-After (capped at 30 s), else 500 ms doubled (attempt - 1) times.
[[nodiscard]] std::chrono::milliseconds model_call_retry_base_delay(const model::RouterError& error, std::uint32_t attempt);
// Between model calls: 500 ms (5 s when slow) doubled (attempt - 1) times, capped at 30 s.
[[nodiscard]] std::chrono::milliseconds stream_retry_base_delay(std::uint32_t attempt, bool slow);

// The base delays plus the jitter.
[[nodiscard]] std::chrono::milliseconds compute_model_call_retry_delay(const model::RouterError& error, std::uint32_t attempt,
                                                                       const BackoffClock& clock);
[[nodiscard]] std::chrono::milliseconds compute_stream_retry_delay(std::uint32_t attempt, bool slow, const BackoffClock& clock);

// True for a rate-limited error with a reset time further ahead than the worst-case wait of all
// five opening retries; false without a reset time or when the clock reads before the epoch.
[[nodiscard]] bool retry_after_exceeds_deadline(const model::RouterError& error, const BackoffClock& clock);

// Whether `open_model_stream` tries a failed opening of this kind again.
[[nodiscard]] bool is_retried_while_opening(model::RouterErrorKind kind);

// The router's context-overflow test (its pattern set lives above this crate), handed in by whoever
// builds the session.
using ContextOverflowTest = std::function<bool(const model::RouterError&)>;

// Why a model call failed, as the turn reads it.
struct ModelCallFailure {
    // "model call failed: {}" for a router error; a fixed text for a finish-reason failure.
    std::string reason {};
    bool retryable = false;
    bool slow = false;
    bool context_overflow = false;
    std::optional<zerudur_events::schema::PlanProvider> plan_provider {};
    zerudur_events::schema::TurnFailureKind kind = zerudur_events::schema::TurnFailureKind::Other;

    friend bool operator==(const ModelCallFailure&, const ModelCallFailure&) = default;
};

// "model call failed: {}" with the error's display text.
[[nodiscard]] std::string format_model_call_failed(const model::RouterError& error);
[[nodiscard]] ModelCallFailure classify_model_call_failure(const model::RouterError& error, const ContextOverflowTest& is_context_overflow);

struct OpenedStream {
    model::ChatStream stream;
};
struct OpeningCancelled {};
struct OpeningStopped {};
// The error that ended the opening: not retried, or the sixth in a row.
struct OpeningFailed {
    model::RouterError error;
};
using OpenOutcome = std::variant<OpenedStream, OpeningCancelled, OpeningStopped, OpeningFailed>;

// Opens the model's stream for one model call, with the binding chosen for it (else the session
// model's own), retrying a failed opening as the policy says. Each try is a new call to the model.
[[nodiscard]] OpenOutcome open_model_stream(model::ModelCalls& model, const model::ChatRequest& request,
                                            const std::optional<redozuv_ivadidad::ModelBinding>& binding,
                                            const platform::CancellationToken& cancel, const platform::CancellationToken& stop, const BackoffClock& clock);

enum class BackoffPace : std::uint8_t { Normal, Slow };
enum class BackoffOutcome : std::uint8_t { Elapsed, Cancelled, Stopped };

// Waits out the turn's retry delay for `attempt` (from 1) unless a token fires first.
[[nodiscard]] BackoffOutcome backoff_sleep(std::uint32_t attempt, BackoffPace pace, const platform::CancellationToken& cancel,
                                           const platform::CancellationToken& stop, const BackoffClock& clock);

} // namespace zerudur_core::run::model_call
