// The stop race of every waiting step of the run loop: an operator's stop (and, for a few steps, the
// run's cancel token) must end a wait at once, even while slow work is under way. The operator's stop
// is a `platform::CancellationToken` like every other token of the run path; a step that nobody can
// stop is handed `CancellationToken::never()`.
//
// A race has up to three branches, always looked at in this order on every wake-up: the run-cancel
// token, the stop token, the work. A branch that is ready at the same moment as an earlier one loses,
// so a stop that fired while the work also finished still reports the stop. Blocking work goes to
// the blocking pool; when a token wins it cannot be interrupted there, so it runs to its end and its
// result is dropped.
//
// Everything here runs on the session's own thread; only the raced blocking work runs elsewhere.
// No lock is taken: tokens are observed through their own state and wake-ups.
#pragma once

#include "platform/blocking_pool.h"
#include "platform/cancellation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zerudur_core::run::model_call {

inline constexpr std::string_view kStopObservingReaderPanicText = "the stop-observing reader task panicked";

enum class RaceTokenWin : std::uint8_t { Cancelled, Stopped };

// The token side of one race: the cancel token is borrowed for the race's life, the stop is held. `stop_token()` is a
// token to hand to a blocking wait (it is requested when either token fires); `token_win()` says
// which token, if any, decides the race, the run-cancel token before the stop.
class TokenRace {
public:
    // `cancel` may be null for races that watch only the stop.
    TokenRace(const platform::CancellationToken* cancel, const platform::CancellationToken& stop);
    TokenRace(const TokenRace&) = delete;
    TokenRace& operator=(const TokenRace&) = delete;
    TokenRace(TokenRace&&) = delete;
    TokenRace& operator=(TokenRace&&) = delete;
    ~TokenRace();

    [[nodiscard]] std::stop_token stop_token() const { return m_source.get_token(); }
    [[nodiscard]] std::optional<RaceTokenWin> token_win() const;

private:
    struct Links;
    const platform::CancellationToken* m_cancel;
    platform::CancellationToken m_stop; // a copy: the same state, and no reference to a temporary
    std::stop_source m_source;
    std::unique_ptr<Links> m_links; // last: unregisters before the source goes
};

// Thrown on the session's thread when a raced blocking task panicked; the session task's boundary
// reports it as the task's panic, with the step's own text.
// `what()` is exactly the step's text; the blocking task's own panic is kept beside it for logs.
class BlockingStepPanic : public std::runtime_error {
public:
    BlockingStepPanic(std::string_view text, std::string task_panic)
        : std::runtime_error(std::string(text))
        , m_task_panic(std::move(task_panic))
    {
    }
    [[nodiscard]] const std::string& task_panic() const { return m_task_panic; }

private:
    std::string m_task_panic;
};

// Runs `work` on the pool and races it against the stop. Nothing when the stop won (the work still
// runs to its end and its result is dropped); otherwise the work's own result. A panic of the work
// throws `BlockingStepPanic` with `panic_text`.
template <typename F>
[[nodiscard]] std::optional<std::invoke_result_t<F&>> observe_blocking_step(platform::BlockingPool& pool, const platform::CancellationToken& stop,
                                                                            std::string_view panic_text, F work)
{
    auto outcome = pool.submit(std::string(panic_text), std::move(work));
    const TokenRace race(nullptr, stop);
    if (race.token_win())
        return std::nullopt;
    auto received = outcome.recv(race.stop_token());
    if (race.token_win())
        return std::nullopt;
    if (!received.has_value() || !received->has_value()) {
        // A closed reply means the pool dropped the job: that too is a lost blocking task.
        std::string detail = received.has_value() ? received->error().to_string() : std::string("the blocking task was dropped");
        throw BlockingStepPanic(panic_text, std::move(detail));
    }
    return std::move(**received);
}

// The blocking read of the run loop: a closure that owns what it reads from (a copy of the session's
// log-reader handle), raced against the stop with the reader's panic text.
template <typename F>
[[nodiscard]] std::optional<std::invoke_result_t<F&>> read_observing_stop(platform::BlockingPool& pool, const platform::CancellationToken& stop, F read)
{
    return observe_blocking_step(pool, stop, kStopObservingReaderPanicText, std::move(read));
}

} // namespace zerudur_core::run::model_call
