// The retry policy with a recorded clock: attempts are counted and delays checked without sleeping.
#include "model_call_fixture.h"

#include <gtest/gtest.h>

namespace model_call_test {
namespace {

using model::RouterError;
using model::RouterErrorKind;
using redozuv_ivadidad::EndpointKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::chrono::system_clock::time_point epoch_plus(std::chrono::nanoseconds since) { return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since)); }

// Each delay lies between its base and the base plus a quarter.
void expect_jittered(const std::vector<std::chrono::nanoseconds>& delays, const std::vector<milliseconds>& bases)
{
    ASSERT_EQ(delays.size(), bases.size());
    for (std::size_t index = 0; index < bases.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_GE(delays[index], bases[index]);
        EXPECT_LE(delays[index], bases[index] + milliseconds(bases[index].count() / 4));
    }
}

mc::OpenOutcome open(ScriptedModel& model, RecordingClock& clock, const platform::CancellationToken& stop = platform::CancellationToken::never())
{
    const platform::CancellationToken cancel;
    return mc::open_model_stream(model, model::ChatRequest {}, std::nullopt, cancel, stop, clock.clock);
}

TEST(BackoffWithJitter, AddsTheSubSecondClockModuloAQuarterPlusOne)
{
    struct Case {
        std::string_view name;
        std::chrono::nanoseconds since_epoch;
        milliseconds base;
        milliseconds expected;
    };
    const Case cases[] = {
        {"remainder", seconds(5) + std::chrono::nanoseconds(130), milliseconds(500), milliseconds(504)},
        {"whole seconds only", seconds(5), milliseconds(500), milliseconds(500)},
        {"largest jitter", seconds(1) + std::chrono::nanoseconds(125), milliseconds(500), milliseconds(625)},
        {"cap plus jitter", seconds(1) + std::chrono::nanoseconds(7500), milliseconds(30'000), milliseconds(37'500)},
        {"before the epoch", -seconds(3) - std::chrono::nanoseconds(130), milliseconds(500), milliseconds(500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClock clock;
        clock.now_point = epoch_plus(c.since_epoch);
        EXPECT_EQ(mc::backoff_with_jitter(c.base, clock.clock), c.expected);
    }
}

TEST(StreamBackoff, BaseDelaysDoubleAndCap)
{
    const RouterError overloaded = RouterError::overloaded("busy");
    const RouterError retry_after_45 = RouterError::rate_limited(EndpointKind::Openrouter, seconds(45), std::nullopt);
    const RouterError retry_after_2 = RouterError::rate_limited(EndpointKind::Openrouter, seconds(2), std::nullopt);
    EXPECT_EQ(mc::model_call_retry_base_delay(overloaded, 1), milliseconds(500));
    EXPECT_EQ(mc::model_call_retry_base_delay(overloaded, 5), milliseconds(8000));
    EXPECT_EQ(mc::model_call_retry_base_delay(overloaded, 0), milliseconds(30'000));
    EXPECT_EQ(mc::model_call_retry_base_delay(retry_after_45, 1), milliseconds(30'000));
    EXPECT_EQ(mc::model_call_retry_base_delay(retry_after_2, 4), milliseconds(2000));

    struct Case {
        std::uint32_t attempt;
        bool slow;
        milliseconds expected;
    };
    const Case cases[] = {{1, false, milliseconds(500)}, {3, false, milliseconds(2000)}, {1, true, milliseconds(5000)},
                          {3, true, milliseconds(20'000)}, {4, true, milliseconds(30'000)}, {0, false, milliseconds(30'000)},
                          {7, false, milliseconds(30'000)}, {0, true, milliseconds(30'000)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attempt << (c.slow ? " slow" : " normal"));
        EXPECT_EQ(mc::stream_retry_base_delay(c.attempt, c.slow), c.expected);
    }
}

TEST(OpenModelStream, RetriesAnOverloadedOpeningFiveTimesThenGivesUp)
{
    std::vector<Opening> openings;
    for (int index = 0; index < 6; ++index)
        openings.emplace_back(RouterError::overloaded("attempt " + std::to_string(index + 1)));
    ScriptedModel model(std::move(openings));
    RecordingClock clock;
    clock.now_point = epoch_plus(seconds(1'700'000'000) + milliseconds(999));

    const auto outcome = open(model, clock);

    ASSERT_TRUE(std::holds_alternative<mc::OpeningFailed>(outcome));
    EXPECT_EQ(std::get<mc::OpeningFailed>(outcome).error.detail, "attempt 6");
    EXPECT_EQ(model.calls, 6);
    expect_jittered(clock.sleeps, {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000)});
}

TEST(OpenModelStream, RateLimitsWaitOutRetryAfterUnlessTheResetIsTooFarAhead)
{
    struct Case {
        std::string_view name;
        std::optional<std::chrono::nanoseconds> retry_after;
        std::optional<std::int64_t> reset_in_seconds;
        int expected_calls;
    };
    const Case cases[] = {
        {"retry-after 45 s", seconds(45), std::nullopt, 2},
        {"reset ten seconds ahead", std::nullopt, 10, 2},
        {"reset ten minutes ahead", std::nullopt, 600, 1},
        {"reset already passed", std::nullopt, -30, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClock clock;
        const std::int64_t now_seconds = std::chrono::duration_cast<seconds>(clock.now_point.time_since_epoch()).count();
        std::optional<std::int64_t> reset_at;
        if (c.reset_in_seconds)
            reset_at = now_seconds + *c.reset_in_seconds;
        ScriptedModel model({RouterError::rate_limited(EndpointKind::Openrouter, c.retry_after, reset_at), ScriptedStream {}});

        const auto outcome = open(model, clock);

        EXPECT_EQ(model.calls, c.expected_calls);
        if (c.expected_calls == 1) {
            EXPECT_TRUE(std::holds_alternative<mc::OpeningFailed>(outcome));
            EXPECT_TRUE(clock.sleeps.empty());
            continue;
        }
        EXPECT_TRUE(std::holds_alternative<mc::OpenedStream>(outcome));
        if (c.retry_after)
            expect_jittered(clock.sleeps, {milliseconds(30'000)});
    }
}

TEST(OpenModelStream, KindsThatAreNeverRetriedFailAtOnce)
{
    const RouterError never_retried[] = {
        RouterError::auth(EndpointKind::Openrouter, "bad key"), RouterError::bad_request("nope"),
        RouterError::insufficient_credits("empty"),             RouterError::parse_error("garbled"),
        RouterError::config_error("unbound"),                   RouterError::event_log("disk"),
    };
    for (const RouterError& error : never_retried) {
        SCOPED_TRACE(error.to_string());
        ScriptedModel model({error, ScriptedStream {}});
        RecordingClock clock;
        const auto outcome = open(model, clock);
        ASSERT_TRUE(std::holds_alternative<mc::OpeningFailed>(outcome));
        EXPECT_EQ(std::get<mc::OpeningFailed>(outcome).error, error);
        EXPECT_EQ(model.calls, 1);
    }
}

TEST(OpenModelStream, ABindingChosenForTheCallIsUsedOnEveryTry)
{
    ScriptedModel model({RouterError::network("reset"), ScriptedStream {}});
    RecordingClock clock;
    const platform::CancellationToken cancel;
    const auto binding = redozuv_ivadidad::make_model_binding("vendor/model-a", "upstream-a");

    const auto outcome = mc::open_model_stream(model, model::ChatRequest {}, binding, cancel, platform::CancellationToken::never(), clock.clock);

    EXPECT_TRUE(std::holds_alternative<mc::OpenedStream>(outcome));
    EXPECT_EQ(model.bindings_used, (std::vector<std::optional<redozuv_ivadidad::ModelBinding>> {binding, binding}));
}

TEST(ClassifyModelCallFailure, FlagsFollowTheKind)
{
    const mc::ContextOverflowTest overflow = [](const RouterError& error) { return error.detail.find("prompt is too long") != std::string::npos; };
    using schema::PlanProvider;
    using schema::TurnFailureKind;
    struct Case {
        std::string_view name;
        RouterError error;
        bool retried_while_opening, retryable, slow, context_overflow;
        std::optional<PlanProvider> plan;
        TurnFailureKind kind;
    };
    const Case cases[] = {
        {"overloaded", RouterError::overloaded("prompt is too long"), true, true, true, false, std::nullopt, TurnFailureKind::Other},
        {"rate limited", RouterError::rate_limited(EndpointKind::Openrouter, std::nullopt, std::nullopt), true, false, true, false, std::nullopt,
         TurnFailureKind::RateLimited},
        {"plan rate limited", RouterError::rate_limited(EndpointKind::XaiPlan, std::nullopt, std::nullopt), true, false, true, false,
         PlanProvider::Xai, TurnFailureKind::PlanRateLimited},
        {"auth", RouterError::auth(EndpointKind::Openrouter, "bad"), false, false, false, false, std::nullopt, TurnFailureKind::Auth},
        {"plan auth", RouterError::auth(EndpointKind::MinimaxPlan, "bad"), false, false, false, false, PlanProvider::MiniMax,
         TurnFailureKind::PlanAuth},
        {"credits", RouterError::insufficient_credits("empty"), false, false, false, false, std::nullopt, TurnFailureKind::OutOfCredits},
        {"queue saturated", RouterError::queue_exhausted(seconds(120)), true, false, false, false, std::nullopt, TurnFailureKind::Other},
        {"overflowing bad request", RouterError::bad_request("prompt is too long: 250000 tokens"), false, false, false, true, std::nullopt,
         TurnFailureKind::Other},
        {"overflowing generation", RouterError::generation_failed("upstream: prompt is too long"), true, true, false, true, std::nullopt,
         TurnFailureKind::Other},
        {"bad tool arguments", RouterError::invalid_tool_call_args(0, "Read", "eof"), true, true, false, false, std::nullopt,
         TurnFailureKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = mc::classify_model_call_failure(c.error, overflow);
        EXPECT_EQ(mc::is_retried_while_opening(c.error.kind), c.retried_while_opening);
        EXPECT_EQ(failure.reason, "model call failed: " + c.error.to_string());
        EXPECT_EQ(failure.retryable, c.retryable);
        EXPECT_EQ(failure.slow, c.slow);
        EXPECT_EQ(failure.context_overflow, c.context_overflow);
        EXPECT_EQ(failure.plan_provider, c.plan);
        EXPECT_EQ(failure.kind, c.kind);
    }
}

TEST(BackoffSleep, WaitsTheTurnDelayUnlessATokenFires)
{
    const platform::CancellationToken cancel;
    const platform::CancellationToken stop = platform::CancellationToken();
    RecordingClock clock;
    EXPECT_EQ(mc::backoff_sleep(2, mc::BackoffPace::Slow, cancel, stop, clock.clock), mc::BackoffOutcome::Elapsed);
    expect_jittered(clock.sleeps, {milliseconds(10'000)});

    // The stop fires while the delay also runs out: the stop still wins.
    clock.on_sleep = [&stop] { stop.cancel(); };
    EXPECT_EQ(mc::backoff_sleep(1, mc::BackoffPace::Normal, cancel, stop, clock.clock), mc::BackoffOutcome::Stopped);

    // Both tokens fired: the run-cancel token is looked at first, and no sleep is started.
    clock.sleeps.clear();
    cancel.cancel();
    EXPECT_EQ(mc::backoff_sleep(1, mc::BackoffPace::Normal, cancel, stop, clock.clock), mc::BackoffOutcome::Cancelled);
    EXPECT_TRUE(clock.sleeps.empty());
}

} // namespace
} // namespace model_call_test
