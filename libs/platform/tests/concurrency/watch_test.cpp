#include "background.h"

#include "platform/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Deadline;
using platform::WaitErrorKind;
using platform_test::run_in_background;

TEST(Watch, ReceiversSeeOnlyTheLatestChange)
{
    auto [tx, rx] = platform::make_watch<std::string>("initial");
    EXPECT_FALSE(rx.has_changed()) << "the value current at creation counts as seen";
    EXPECT_EQ(rx.recv_until(Deadline::after(std::chrono::milliseconds(1)), {}).error().kind, WaitErrorKind::TimedOut);

    tx.send("first");
    tx.send("second");
    EXPECT_TRUE(rx.has_changed());
    auto copy = rx; // remembers what rx had seen
    EXPECT_EQ(rx.recv({}).value(), "second");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(copy.latest(), "second");
    EXPECT_FALSE(copy.has_changed());

    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.latest(), "second");
}

TEST(Watch, ClosedOnlyAfterTheLastValueWasRead)
{
    auto [tx, rx] = platform::make_watch<int>(0);
    auto seen_all = tx.subscribe();
    tx.send(1);
    EXPECT_EQ(seen_all.latest(), 1);
    {
        auto gone = std::move(tx);
    }
    EXPECT_EQ(rx.recv({}).value(), 1);
    EXPECT_EQ(rx.recv({}).error().kind, WaitErrorKind::Closed);
    EXPECT_EQ(seen_all.recv({}).error().kind, WaitErrorKind::Closed);
    EXPECT_EQ(rx.latest(), 1) << "the last value stays readable";
}

TEST(WatchStress, ReadersFollowAWriterToItsLastValue)
{
    constexpr int kLast = 20000;
    auto [tx, rx] = platform::make_watch<int>(0);
    std::vector<platform_test::Background<std::pair<bool, int>>> readers;
    for (int index = 0; index < 4; ++index) {
        readers.push_back(run_in_background([rx = rx](std::stop_token stop) mutable {
            int previous = 0;
            for (;;) {
                auto value = rx.recv(stop);
                if (!value.has_value())
                    return std::pair(value.error().kind == WaitErrorKind::Closed, previous);
                if (*value <= previous)
                    return std::pair(false, *value); // values must only move forward
                previous = *value;
            }
        }));
    }
    for (int value = 1; value <= kLast; ++value)
        tx.send(value);
    {
        auto gone = std::move(tx);
    }
    for (auto& reader : readers)
        EXPECT_EQ(reader.wait(), std::optional(std::pair(true, kLast)));
}

} // namespace
