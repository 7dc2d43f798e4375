#include "zerudur_core/run/model_call/stream_backoff.h"

#include "platform/sleep.h"

#include <algorithm>
#include <array>
#include <limits>

namespace zerudur_core::run::model_call {

using model::RouterError;
using model::RouterErrorKind;
using std::chrono::milliseconds;

namespace {

struct KindPolicy {
    bool retried_while_opening;
    bool retryable;
};

// Indexed by RouterErrorKind, in the kinds' declared order.
constexpr std::array<KindPolicy, 15> kKindPolicies {{
    {true, true},   // Network
    {true, true},   // StreamEndedWithoutTerminator
    {true, true},   // SseSafetyLimitExceeded
    {false, false}, // Auth
    {true, true},   // UpstreamUnavailable
    {true, true},   // GenerationFailed
    {true, true},   // Overloaded
    {true, false},  // RateLimited
    {false, false}, // BadRequest
    {false, false}, // InsufficientCredits
    {false, false}, // ParseError
    {true, true},   // InvalidToolCallArgs
    {false, false}, // ConfigError
    {true, false},  // QueueExhausted
    {false, false}, // EventLog
}};

const KindPolicy& policy_of(RouterErrorKind kind)
{
    return kKindPolicies.at(static_cast<std::size_t>(kind));
}

std::uint32_t effective_attempt(std::uint32_t attempt)
{
    return attempt >= 1 && attempt <= 6 ? attempt : 7;
}

milliseconds doubled_capped(milliseconds base, std::uint32_t attempt)
{
    // At most 6 doublings of at most 5 s: no overflow before the cap.
    const milliseconds delay = base * (std::int64_t {1} << (effective_attempt(attempt) - 1));
    return std::min(delay, kRetryDelayCap);
}

// Time since the epoch, or nothing when the clock reads before it.
std::optional<std::chrono::nanoseconds> since_epoch(const BackoffClock& clock)
{
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch());
    if (since.count() < 0)
        return std::nullopt;
    return since;
}

std::optional<zerudur_events::schema::PlanProvider> plan_of(redozuv_ivadidad::EndpointKind endpoint)
{
    using redozuv_ivadidad::EndpointKind;
    using zerudur_events::schema::PlanProvider;
    switch (endpoint) {
    case EndpointKind::OpenaiPlan:
        return PlanProvider::OpenAi;
    case EndpointKind::XaiPlan:
        return PlanProvider::Xai;
    case EndpointKind::KimiPlan:
        return PlanProvider::Kimi;
    case EndpointKind::MinimaxPlan:
        return PlanProvider::MiniMax;
    case EndpointKind::Openrouter:
        break;
    }
    return std::nullopt;
}

} // namespace

const BackoffClock& system_backoff_clock()
{
    static const BackoffClock clock {
        .now = [] { return std::chrono::system_clock::now(); },
        .sleep = [](std::chrono::nanoseconds delay, std::stop_token stop) {
            return platform::sleep_for(std::chrono::duration_cast<platform::Deadline::Clock::duration>(delay), std::move(stop));
        },
    };
    return clock;
}

milliseconds backoff_with_jitter(milliseconds base, const BackoffClock& clock)
{
    const auto since = since_epoch(clock);
    if (!since)
        return base;
    const auto sub_second_nanos = static_cast<std::uint64_t>((*since % std::chrono::seconds(1)).count());
    const auto quarter = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0) / 4);
    return base + milliseconds(static_cast<std::int64_t>(sub_second_nanos % (quarter + 1)));
}

milliseconds model_call_retry_base_delay(const RouterError& error, std::uint32_t attempt)
{
    if (error.kind == RouterErrorKind::RateLimited && error.retry_after) {
        const auto retry_after = std::max(*error.retry_after, std::chrono::nanoseconds::zero());
        if (retry_after >= kRetryDelayCap)
            return kRetryDelayCap;
        return std::chrono::duration_cast<milliseconds>(retry_after);
    }
    return doubled_capped(milliseconds(500), attempt);
}

milliseconds stream_retry_base_delay(std::uint32_t attempt, bool slow)
{
    return doubled_capped(slow ? milliseconds(5000) : milliseconds(500), attempt);
}

milliseconds compute_model_call_retry_delay(const RouterError& error, std::uint32_t attempt, const BackoffClock& clock)
{
    return backoff_with_jitter(model_call_retry_base_delay(error, attempt), clock);
}

milliseconds compute_stream_retry_delay(std::uint32_t attempt, bool slow, const BackoffClock& clock)
{
    return backoff_with_jitter(stream_retry_base_delay(attempt, slow), clock);
}

bool retry_after_exceeds_deadline(const RouterError& error, const BackoffClock& clock)
{
    if (error.kind != RouterErrorKind::RateLimited || !error.reset_at)
        return false;
    const auto since = since_epoch(clock);
    if (!since)
        return false;
    const std::int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(*since).count();
    const std::int64_t until_reset = *error.reset_at > now_seconds ? *error.reset_at - now_seconds : 0;
    std::int64_t worst_case_millis = 0;
    for (std::uint32_t attempt = 1; attempt <= kMaxOpeningRetries; ++attempt) {
        const milliseconds base = model_call_retry_base_delay(error, attempt);
        worst_case_millis += base.count() + base.count() / 4;
    }
    return until_reset > worst_case_millis / 1000;
}

bool is_retried_while_opening(RouterErrorKind kind)
{
    return policy_of(kind).retried_while_opening;
}

std::string format_model_call_failed(const RouterError& error)
{
    return "model call failed: " + error.to_string();
}

ModelCallFailure classify_model_call_failure(const RouterError& error, const ContextOverflowTest& is_context_overflow)
{
    using zerudur_events::schema::TurnFailureKind;
    ModelCallFailure failure;
    failure.reason = format_model_call_failed(error);
    failure.retryable = policy_of(error.kind).retryable;
    failure.slow = error.kind == RouterErrorKind::Overloaded || error.kind == RouterErrorKind::RateLimited;
    failure.context_overflow = (error.kind == RouterErrorKind::GenerationFailed || error.kind == RouterErrorKind::BadRequest)
        && is_context_overflow && is_context_overflow(error);
    if (error.kind == RouterErrorKind::Auth || error.kind == RouterErrorKind::RateLimited)
        failure.plan_provider = plan_of(error.endpoint);
    switch (error.kind) {
    case RouterErrorKind::RateLimited:
        failure.kind = failure.plan_provider ? TurnFailureKind::PlanRateLimited : TurnFailureKind::RateLimited;
        break;
    case RouterErrorKind::Auth:
        failure.kind = failure.plan_provider ? TurnFailureKind::PlanAuth : TurnFailureKind::Auth;
        break;
    case RouterErrorKind::InsufficientCredits:
        failure.kind = TurnFailureKind::OutOfCredits;
        break;
    default:
        failure.kind = TurnFailureKind::Other;
        break;
    }
    return failure;
}

namespace {

OpenOutcome token_outcome(RaceTokenWin win)
{
    if (win == RaceTokenWin::Cancelled)
        return OpeningCancelled {};
    return OpeningStopped {};
}

} // namespace

OpenOutcome open_model_stream(model::ModelCalls& model, const model::ChatRequest& request,
                              const std::optional<redozuv_ivadidad::ModelBinding>& binding, const platform::CancellationToken& cancel,
                              const platform::CancellationToken& stop, const BackoffClock& clock)
{
    const TokenRace race(&cancel, stop);
    std::uint32_t attempt = 0;
    for (;;) {
        if (const auto win = race.token_win())
            return token_outcome(*win);
        auto opened = binding ? model.chat_with_binding(request, *binding, race.stop_token()) : model.chat(request, race.stop_token());
        // A token that fired while the call was opening wins over whatever the call answered; a
        // stream opened meanwhile is dropped here, which ends it.
        if (const auto win = race.token_win())
            return token_outcome(*win);
        if (opened.has_value())
            return OpenedStream {std::move(opened).value()};
        RouterError error = std::move(opened).error();
        if (!is_retried_while_opening(error.kind) || retry_after_exceeds_deadline(error, clock) || attempt >= kMaxOpeningRetries)
            return OpeningFailed {std::move(error)};
        ++attempt;
        static_cast<void>(clock.sleep(compute_model_call_retry_delay(error, attempt, clock), race.stop_token()));
    }
}

BackoffOutcome backoff_sleep(std::uint32_t attempt, BackoffPace pace, const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                             const BackoffClock& clock)
{
    const TokenRace race(&cancel, stop);
    const auto outcome = [&race]() -> std::optional<BackoffOutcome> {
        const auto win = race.token_win();
        if (!win)
            return std::nullopt;
        return *win == RaceTokenWin::Cancelled ? BackoffOutcome::Cancelled : BackoffOutcome::Stopped;
    };
    if (auto ended = outcome())
        return *ended;
    static_cast<void>(clock.sleep(compute_stream_retry_delay(attempt, pace == BackoffPace::Slow, clock), race.stop_token()));
    if (auto ended = outcome())
        return *ended;
    return BackoffOutcome::Elapsed;
}

} // namespace zerudur_core::run::model_call
