// The stop race of blocking steps: the blocking work runs on a real pool thread, the race on the
// test's thread. Waits on the pool use deadlines and fail rather than hang.
#include "zerudur_core/run/model_call/stop_race.h"

#include "platform/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace zerudur_core::run::model_call {
namespace {

TEST(ReadObservingStop, AStopAlreadyFiredWinsAndTheReadStillRunsToItsEnd)
{
    platform::BlockingPool pool("stop-race-test", 1);
    const platform::CancellationToken stop = platform::CancellationToken();
    stop.cancel();
    auto [finished_sender, finished] = platform::make_oneshot<int>();

    const auto result = read_observing_stop(pool, stop, [sender = std::move(finished_sender)]() mutable {
        static_cast<void>(std::move(sender).send(42));
        return 42;
    });

    EXPECT_FALSE(result.has_value());
    const auto ran = finished.recv_until(platform::Deadline::after(std::chrono::seconds(10)), {});
    ASSERT_TRUE(ran.has_value()) << "the abandoned read never ran";
    EXPECT_EQ(*ran, 42);
}

TEST(ReadObservingStop, WithoutAStopTheReadDecides)
{
    platform::BlockingPool pool("stop-race-test", 1);
    EXPECT_EQ(read_observing_stop(pool, platform::CancellationToken::never(), [] { return std::string("rows"); }), std::optional<std::string>("rows"));
    const platform::CancellationToken unfired = platform::CancellationToken();
    EXPECT_EQ(read_observing_stop(pool, unfired, [] { return 7; }), std::optional<int>(7));
}

TEST(ObserveBlockingStep, APanickingTaskPanicsWithTheStepText)
{
    platform::BlockingPool pool("stop-race-test", 1);
    const auto panicking = [] () -> int { throw std::logic_error("broken invariant"); };
    try {
        static_cast<void>(observe_blocking_step(pool, platform::CancellationToken::never(), "the per-turn projection blocking task panicked", panicking));
        FAIL() << "no panic";
    } catch (const BlockingStepPanic& panic) {
        EXPECT_STREQ(panic.what(), "the per-turn projection blocking task panicked");
        EXPECT_NE(panic.task_panic().find("broken invariant"), std::string::npos);
    }
    EXPECT_THROW(static_cast<void>(read_observing_stop(pool, platform::CancellationToken::never(), panicking)), BlockingStepPanic);
}

TEST(TokenRace, TheRunCancelIsLookedAtBeforeTheStop)
{
    const platform::CancellationToken cancel;
    const platform::CancellationToken stop = platform::CancellationToken();
    const TokenRace race(&cancel, stop);
    EXPECT_FALSE(race.token_win().has_value());
    EXPECT_FALSE(race.stop_token().stop_requested());
    stop.cancel();
    EXPECT_EQ(race.token_win(), RaceTokenWin::Stopped);
    EXPECT_TRUE(race.stop_token().stop_requested());
    cancel.cancel();
    EXPECT_EQ(race.token_win(), RaceTokenWin::Cancelled);
    EXPECT_FALSE(platform::CancellationToken::never().stop_token().stop_possible());
}

} // namespace
} // namespace zerudur_core::run::model_call
