#include "background.h"

#include "platform/sleep.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::Deadline;
using platform::WaitError;
using platform::WaitErrorKind;

TEST(Deadline, RemainingNeverGoesNegativeAndHugeTimeoutsMeanNever)
{
    struct Case {
        const char* name;
        Deadline deadline;
        bool is_never;
        bool has_passed;
    };
    const Case cases[] = {
        {"never", Deadline::never(), true, false},
        {"zero timeout", Deadline::after(0s), false, true},
        {"negative timeout", Deadline::after(-5s), false, true},
        {"an hour", Deadline::after(1h), false, false},
        {"longest timeout saturates", Deadline::after(Deadline::Clock::duration::max()), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.deadline.is_never(), c.is_never);
        EXPECT_EQ(c.deadline.has_passed(), c.has_passed);
        if (c.is_never)
            EXPECT_EQ(c.deadline.remaining(), Deadline::Clock::duration::max());
        else if (c.has_passed)
            EXPECT_EQ(c.deadline.remaining(), Deadline::Clock::duration::zero());
        else
            EXPECT_GT(c.deadline.remaining(), 59min);
    }
}

TEST(Sleep, ReportsWhetherItSleptTheWholeTime)
{
    EXPECT_TRUE(platform::sleep_for(1ms, {}));
    EXPECT_TRUE(platform::sleep_until(Deadline::after(-1s), {}));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(platform::sleep_for(1h, stopped.get_token()));

    auto sleeper = platform_test::run_in_background([](std::stop_token stop) { return platform::sleep_for(1h, stop); });
    sleeper.thread.request_stop();
    EXPECT_EQ(sleeper.wait(), std::optional(false));
}

TEST(WaitError, EveryKindHasItsText)
{
    struct Case {
        WaitError error;
        const char* text;
    };
    const Case cases[] = {
        {WaitError::of(WaitErrorKind::Closed), "closed"},
        {WaitError::of(WaitErrorKind::Full), "full"},
        {WaitError::of(WaitErrorKind::Empty), "nothing ready"},
        {WaitError::of(WaitErrorKind::Stopped), "stopped"},
        {WaitError::of(WaitErrorKind::TimedOut), "timed out"},
        {WaitError::lagged(3), "lagged behind by 3 values"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.to_string(), c.text);
}

} // namespace
