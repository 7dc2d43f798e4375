#include "background.h"

#include "platform/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using platform::Deadline;
using platform::WaitErrorKind;
using platform_test::run_in_background;

TEST(Oneshot, DeliversOneValueThenReportsClosed)
{
    auto [tx, rx] = platform::make_oneshot<std::string>();
    EXPECT_EQ(rx.try_recv().error().kind, WaitErrorKind::Empty);
    EXPECT_EQ(rx.recv_until(Deadline::after(std::chrono::milliseconds(1)), {}).error().kind, WaitErrorKind::TimedOut);
    ASSERT_TRUE(std::move(tx).send("answer").has_value());
    EXPECT_EQ(rx.recv({}).value(), "answer");
    EXPECT_EQ(rx.recv({}).error().kind, WaitErrorKind::Closed);
    EXPECT_EQ(rx.try_recv().error().kind, WaitErrorKind::Closed);
}

TEST(Oneshot, ADroppedSenderIsSeenAsClosed)
{
    auto [tx, rx] = platform::make_oneshot<int>();
    auto waiter = run_in_background([rx = std::move(rx)](std::stop_token stop) mutable { return rx.recv(stop).error().kind; });
    {
        auto dropped = std::move(tx);
    }
    EXPECT_EQ(waiter.wait(), std::optional(WaitErrorKind::Closed));
}

TEST(Oneshot, SendingToAGoneReceiverHandsTheValueBack)
{
    auto [tx, rx] = platform::make_oneshot<std::unique_ptr<int>>();
    {
        auto gone = std::move(rx);
    }
    auto sent = std::move(tx).send(std::make_unique<int>(5));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, WaitErrorKind::Closed);
    ASSERT_NE(sent.error().item, nullptr);
    EXPECT_EQ(*sent.error().item, 5);
}

TEST(OneshotStress, AnswersAndStopsRacingABlockedReceiver)
{
    for (int round = 0; round < 500; ++round) {
        auto [tx, rx] = platform::make_oneshot<int>();
        auto answerer = run_in_background([tx = std::move(tx), round](std::stop_token) mutable {
            return std::move(tx).send(round).has_value();
        });
        auto answer = rx.recv_until(platform_test::failure_deadline(), {});
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        ASSERT_EQ(*answer, round);
        ASSERT_EQ(answerer.wait(), std::optional(true));

        auto [silent_tx, silent_rx] = platform::make_oneshot<int>();
        auto waiter = run_in_background([&silent_rx](std::stop_token stop) { return silent_rx.recv(stop).error().kind; });
        waiter.thread.request_stop();
        ASSERT_EQ(waiter.wait(), std::optional(WaitErrorKind::Stopped)) << "round " << round;
    }
}

} // namespace
