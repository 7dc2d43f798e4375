#include "background.h"

#include "platform/cancellation.h"
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using platform::CancellationToken;
using platform::Deadline;
using platform::WaitErrorKind;
using platform_test::run_in_background;

TEST(Cancellation, CancellingAParentReachesEveryDescendantButNeverUpwards)
{
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

// The never-cancelled token is one shared state: a cancel through any copy must reach no other holder,
// while a child made from it still cancels on its own.
TEST(Cancellation, TheNeverTokenIgnoresCancelAndItsChildrenStayTheirOwn)
{
    const CancellationToken never = CancellationToken::never();
    int called = 0;
    auto registration = never.on_cancel([&] { ++called; });
    CancellationToken::never().cancel();
    never.cancel();
    EXPECT_FALSE(never.is_cancelled());
    EXPECT_FALSE(CancellationToken::never().is_cancelled());
    EXPECT_FALSE(never.stop_token().stop_possible());
    EXPECT_EQ(called, 0);
    EXPECT_EQ(never.wait_until(Deadline::after(std::chrono::milliseconds(1)), {}).error().kind, WaitErrorKind::TimedOut);

    auto child = never.child();
    EXPECT_FALSE(child.is_cancelled());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_FALSE(never.is_cancelled());
}

TEST(Cancellation, CallbacksRunOnceAndNotAfterTheirRegistrationIsGone)
{
    CancellationToken token;
    int called = 0;
    int dropped_called = 0;
    auto registration = token.on_cancel([&] { ++called; });
    {
        auto dropped = token.on_cancel([&] { ++dropped_called; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(called, 1);
    EXPECT_EQ(dropped_called, 0);

    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(Cancellation, WaitEndsOnCancelStopOrDeadline)
{
    CancellationToken token;
    EXPECT_EQ(token.wait_until(Deadline::after(std::chrono::milliseconds(1)), {}).error().kind, WaitErrorKind::TimedOut);

    auto caller_gives_up = run_in_background([token](std::stop_token stop) { return token.wait(stop).error().kind; });
    caller_gives_up.thread.request_stop();
    EXPECT_EQ(caller_gives_up.wait(), std::optional(WaitErrorKind::Stopped));

    auto waiter = run_in_background([token](std::stop_token stop) { return token.wait(stop).has_value(); });
    token.cancel();
    EXPECT_EQ(waiter.wait(), std::optional(true));
    EXPECT_TRUE(token.wait({}).has_value());
}

TEST(Cancellation, BridgesToAndFromStopTokens)
{
    // A task's stop reaches a token made under it...
    std::atomic<bool> saw_cancel = false;
    {
        std::jthread task([&](std::stop_token stop) {
            auto token = CancellationToken::child_of(stop);
            saw_cancel = token.wait_until(platform_test::failure_deadline(), {}).has_value();
        });
    }
    EXPECT_TRUE(saw_cancel);

    // ...and cancelling a token interrupts any wait that takes its stop_token.
    CancellationToken token;
    auto [tx, rx] = platform::make_unbounded_channel<int>();
    auto receiver = run_in_background([&rx, stop = token.stop_token()](std::stop_token) { return rx.recv(stop).error().kind; });
    token.cancel();
    EXPECT_EQ(receiver.wait(), std::optional(WaitErrorKind::Stopped));
}

} // namespace
