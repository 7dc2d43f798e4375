#include "background.h"

#include "platform/broadcast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::WaitError;
using platform::WaitErrorKind;
using platform_test::run_in_background;

// What a receiver reads until Closed: values as themselves, a lag as -missed.
std::vector<std::int64_t> drain(platform::BroadcastReceiver<int>& rx)
{
    std::vector<std::int64_t> seen;
    for (;;) {
        auto value = rx.try_recv();
        if (value.has_value())
            seen.push_back(*value);
        else if (value.error().kind == WaitErrorKind::Lagged)
            seen.push_back(-static_cast<std::int64_t>(value.error().missed));
        else
            return seen;
    }
}

TEST(Broadcast, ASlowReceiverGetsTheExactLagOnceThenTheOldestRetained)
{
    struct Case {
        const char* name;
        std::size_t capacity;
        int sent;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"below capacity", 4, 3, {0, 1, 2}},
        {"exactly full", 4, 4, {0, 1, 2, 3}},
        {"one overwritten", 4, 5, {-1, 1, 2, 3, 4}},
        {"many overwritten", 4, 10, {-6, 6, 7, 8, 9}},
        {"capacity one", 1, 3, {-2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = platform::make_broadcast<int>(c.capacity);
        for (int value = 0; value < c.sent; ++value)
            ASSERT_TRUE(tx.send(value).has_value());
        {
            auto gone = std::move(tx);
        }
        EXPECT_EQ(drain(rx), c.expected);
        EXPECT_EQ(rx.recv({}).error(), WaitError::of(WaitErrorKind::Closed));
    }
}

TEST(Broadcast, EveryReceiverGetsEveryValueFromWhereItJoined)
{
    auto [tx, first] = platform::make_broadcast<int>(8);
    ASSERT_TRUE(tx.send(1).has_value());
    auto joined_late = tx.subscribe();
    auto copy = first; // starts where first stands
    ASSERT_TRUE(tx.send(2).has_value());
    EXPECT_EQ(first.recv({}).value(), 1);
    auto copy_of_advanced = first;
    {
        auto gone = std::move(tx);
    }
    EXPECT_EQ(drain(first), (std::vector<std::int64_t> {2}));
    EXPECT_EQ(drain(copy), (std::vector<std::int64_t> {1, 2}));
    EXPECT_EQ(drain(copy_of_advanced), (std::vector<std::int64_t> {2}));
    EXPECT_EQ(drain(joined_late), (std::vector<std::int64_t> {2}));
}

TEST(Broadcast, SendingWithNoReceiverHandsTheValueBack)
{
    auto [tx, rx] = platform::make_broadcast<int>(2);
    {
        auto gone = std::move(rx);
    }
    auto sent = tx.send(3);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, WaitErrorKind::Closed);
    EXPECT_EQ(sent.error().item, 3);
}

TEST(BroadcastStress, LagCountsAccountForEveryValue)
{
    constexpr int kSent = 50000;
    auto [tx, rx] = platform::make_broadcast<int>(16);
    std::vector<platform_test::Background<std::pair<bool, std::uint64_t>>> receivers;
    for (int index = 0; index < 4; ++index) {
        receivers.push_back(run_in_background([rx = rx](std::stop_token stop) mutable {
            // Received values plus reported misses must add up to every value sent, in order.
            std::uint64_t accounted = 0;
            for (;;) {
                auto value = rx.recv(stop);
                if (value.has_value()) {
                    if (static_cast<std::uint64_t>(*value) != accounted)
                        return std::pair(false, accounted);
                    ++accounted;
                } else if (value.error().kind == WaitErrorKind::Lagged) {
                    accounted += value.error().missed;
                } else {
                    return std::pair(value.error().kind == WaitErrorKind::Closed, accounted);
                }
            }
        }));
    }
    {
        auto own = std::move(rx);
    }
    for (int value = 0; value < kSent; ++value)
        ASSERT_TRUE(tx.send(value).has_value());
    {
        auto gone = std::move(tx);
    }
    for (auto& receiver : receivers)
        EXPECT_EQ(receiver.wait(), std::optional(std::pair(true, std::uint64_t {kSent})));
}

} // namespace
