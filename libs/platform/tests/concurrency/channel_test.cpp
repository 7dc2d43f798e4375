#include "background.h"

#include "platform/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Deadline;
using platform::WaitErrorKind;
using platform_test::run_in_background;

TEST(Channel, TrySendAtCapacityReportsFullAndHandsTheItemBack)
{
    auto [tx, rx] = platform::make_bounded_channel<std::string>(2);
    ASSERT_TRUE(tx.try_send("a").has_value());
    ASSERT_TRUE(tx.try_send("b").has_value());

    auto refused = tx.try_send("c");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, WaitErrorKind::Full);
    EXPECT_EQ(refused.error().item, "c");

    // A timed send at capacity gives up at its deadline with the item, instead of queueing it.
    auto timed = tx.send_until("d", Deadline::after(std::chrono::milliseconds(1)), {});
    ASSERT_FALSE(timed.has_value());
    EXPECT_EQ(timed.error().kind, WaitErrorKind::TimedOut);
    EXPECT_EQ(timed.error().item, "d");

    EXPECT_EQ(rx.try_recv().value(), "a");
    ASSERT_TRUE(tx.try_send("e").has_value());
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().value(), "e");
}

TEST(Channel, ItemsQueuedBeforeTheLastSenderWentStillDrainThenClosed)
{
    struct Case {
        const char* name;
        std::optional<std::size_t> capacity;
    };
    const Case cases[] = {{"bounded", 8}, {"unbounded", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = c.capacity ? platform::make_bounded_channel<int>(*c.capacity)
                                   : platform::make_unbounded_channel<int>();
        EXPECT_EQ(rx.try_recv().error().kind, WaitErrorKind::Empty);
        {
            auto second = tx;
            ASSERT_TRUE(tx.send(1, {}).has_value());
            ASSERT_TRUE(second.send(2, {}).has_value());
            auto sink = std::move(tx); // dropping every sender, including a moved-to one
        }
        EXPECT_EQ(rx.recv({}).value(), 1);
        EXPECT_EQ(rx.try_recv().value(), 2);
        EXPECT_EQ(rx.recv({}).error().kind, WaitErrorKind::Closed);
        EXPECT_EQ(rx.try_recv().error().kind, WaitErrorKind::Closed);
        EXPECT_EQ(rx.recv_until(Deadline::after(std::chrono::hours(1)), {}).error().kind, WaitErrorKind::Closed);
    }
}

TEST(Channel, SendAfterTheReceiverIsGoneFailsAndQueuedItemsAreReleased)
{
    auto [tx, rx] = platform::make_bounded_channel<std::shared_ptr<int>>(4);
    auto queued = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(queued, {}).has_value());
    EXPECT_EQ(queued.use_count(), 2);
    {
        auto gone = std::move(rx);
    }
    EXPECT_EQ(queued.use_count(), 1) << "items left in the queue must not outlive the last receiver";

    auto item = std::make_shared<int>(2);
    auto sent = tx.send(item, {});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, WaitErrorKind::Closed);
    EXPECT_EQ(sent.error().item, item);
    EXPECT_EQ(tx.try_send(item).error().kind, WaitErrorKind::Closed);
}

TEST(Channel, ClosingFromTheReceivingEndHandsBackWhatWasQueuedAndRefusesTheRest)
{
    auto [tx, rx] = platform::make_bounded_channel<int>(2);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx.try_send(2).has_value());
    // A sender blocked on the full queue is woken by the close and gets its item back.
    auto blocked = run_in_background([tx = tx](std::stop_token stop) mutable {
        auto error = tx.send(3, stop).error();
        return std::pair(error.kind, error.item);
    });

    EXPECT_EQ(rx.close(), (std::deque<int> {1, 2}));
    ASSERT_EQ(blocked.wait(), std::optional(std::pair(WaitErrorKind::Closed, 3)));
    // The sender still exists, yet the queue takes nothing and every receive says Closed.
    auto refused = tx.try_send(4);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, WaitErrorKind::Closed);
    EXPECT_EQ(refused.error().item, 4);
    EXPECT_EQ(rx.try_recv().error().kind, WaitErrorKind::Closed);
    EXPECT_EQ(rx.recv(std::stop_token {}).error().kind, WaitErrorKind::Closed);
}

TEST(Channel, WaitsEndWithoutTheirValue)
{
    auto [tx, rx] = platform::make_unbounded_channel<int>();
    EXPECT_EQ(rx.recv_until(Deadline::after(std::chrono::milliseconds(1)), {}).error().kind, WaitErrorKind::TimedOut);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(rx.recv(stopped.get_token()).error().kind, WaitErrorKind::Stopped);

    // A ready item wins over a stop that was already requested: stopping never drops a value.
    ASSERT_TRUE(tx.send(7, stopped.get_token()).has_value());
    EXPECT_EQ(rx.recv(stopped.get_token()).value(), 7);
}

TEST(Channel, BlockedSenderResumesAsRoomIsMadeAndKeepsItsOrder)
{
    auto [tx, rx] = platform::make_bounded_channel<int>(1);
    auto producer = run_in_background([tx = std::move(tx)](std::stop_token stop) mutable {
        for (int value = 0; value < 100; ++value) {
            if (!tx.send(value, stop).has_value())
                return false;
        }
        return true;
    });
    for (int expected = 0; expected < 100; ++expected) {
        auto value = rx.recv_until(platform_test::failure_deadline(), {});
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        ASSERT_EQ(*value, expected);
    }
    EXPECT_EQ(producer.wait(), std::optional<bool>(true));
}

TEST(ChannelStress, EveryItemIsReceivedExactlyOnceByManyConsumers)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 20000;
    struct Case {
        const char* name;
        std::optional<std::size_t> capacity;
    };
    const Case cases[] = {{"bounded, constant back-pressure", 8}, {"unbounded", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = c.capacity ? platform::make_bounded_channel<int>(*c.capacity)
                                   : platform::make_unbounded_channel<int>();
        std::vector<platform_test::Background<std::vector<int>>> consumers;
        for (int index = 0; index < kConsumers; ++index) {
            consumers.push_back(run_in_background([rx = rx](std::stop_token stop) mutable {
                std::vector<int> received;
                for (;;) {
                    auto value = rx.recv(stop);
                    if (!value.has_value())
                        return received;
                    received.push_back(*value);
                }
            }));
        }
        {
            auto last_receiver = std::move(rx); // only the consumers' copies stay
        }
        std::vector<platform_test::Background<bool>> producers;
        for (int index = 0; index < kProducers; ++index) {
            producers.push_back(run_in_background([tx = tx, index](std::stop_token stop) mutable {
                for (int value = 0; value < kPerProducer; ++value) {
                    if (!tx.send(index * kPerProducer + value, stop).has_value())
                        return false;
                }
                return true;
            }));
        }
        {
            auto last_sender = std::move(tx); // consumers see Closed once the producers finish
        }
        for (auto& producer : producers)
            ASSERT_EQ(producer.wait(), std::optional<bool>(true));

        std::vector<int> all;
        for (auto& consumer : consumers) {
            auto received = consumer.wait();
            ASSERT_TRUE(received.has_value()) << "a consumer did not see Closed";
            // One consumer takes items in queue order, so each producer's values rise within it.
            std::vector<int> last_seen(kProducers, -1);
            for (int value : *received) {
                ASSERT_GT(value, last_seen[value / kPerProducer]);
                last_seen[value / kPerProducer] = value;
            }
            all.insert(all.end(), received->begin(), received->end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), std::size_t {kProducers * kPerProducer});
        for (int index = 0; index < kProducers * kPerProducer; ++index)
            ASSERT_EQ(all[index], index);
    }
}

TEST(ChannelStress, StopRacingBlockedWaitsReturnsStopped)
{
    for (int round = 0; round < 200; ++round) {
        auto [tx, rx] = platform::make_bounded_channel<int>(1);
        ASSERT_TRUE(tx.try_send(0).has_value());
        auto [idle_tx, idle_rx] = platform::make_unbounded_channel<int>();

        auto sender = run_in_background([&tx](std::stop_token stop) { return tx.send(1, stop).error().kind; });
        auto receiver = run_in_background([&idle_rx](std::stop_token stop) { return idle_rx.recv(stop).error().kind; });
        sender.thread.request_stop();
        receiver.thread.request_stop();
        ASSERT_EQ(sender.wait(), std::optional(WaitErrorKind::Stopped)) << "round " << round;
        ASSERT_EQ(receiver.wait(), std::optional(WaitErrorKind::Stopped)) << "round " << round;
    }
}

TEST(ChannelStress, ClosingWakesEveryBlockedWaiter)
{
    for (int round = 0; round < 50; ++round) {
        // Receivers blocked on an empty queue see Closed when the last sender goes...
        auto [tx, rx] = platform::make_unbounded_channel<int>();
        std::vector<platform_test::Background<WaitErrorKind>> receivers;
        for (int index = 0; index < 4; ++index)
            receivers.push_back(run_in_background([rx = rx](std::stop_token stop) mutable { return rx.recv(stop).error().kind; }));
        {
            auto gone = std::move(tx);
        }
        for (auto& receiver : receivers)
            ASSERT_EQ(receiver.wait(), std::optional(WaitErrorKind::Closed));

        // ...and senders blocked on a full queue see Closed, with their item, when the last receiver goes.
        auto [full_tx, full_rx] = platform::make_bounded_channel<int>(1);
        ASSERT_TRUE(full_tx.try_send(0).has_value());
        std::vector<platform_test::Background<std::pair<WaitErrorKind, int>>> senders;
        for (int index = 1; index <= 4; ++index) {
            senders.push_back(run_in_background([tx = full_tx, index](std::stop_token stop) mutable {
                auto error = tx.send(index, stop).error();
                return std::pair(error.kind, error.item);
            }));
        }
        {
            auto gone = std::move(full_rx);
        }
        for (int index = 1; index <= 4; ++index)
            ASSERT_EQ(senders[index - 1].wait(), std::optional(std::pair(WaitErrorKind::Closed, index)));
    }
}

} // namespace
