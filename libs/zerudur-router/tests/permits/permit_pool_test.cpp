#include "zerudur_router/permits/permit_pool.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zerudur_router::permits {
namespace {

using namespace std::chrono_literals;
using zerudur_core::model::RouterErrorKind;

constexpr auto kWaitLimit = 10s;

// Waits (bounded) until the pool has `count` queued waiters.
bool wait_for_waiters(const PermitPool& pool, std::size_t count)
{
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (pool.waiting() < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Threads: the test thread holds the only permit; three waiters queue in a known order.
TEST(PermitPool, ReturnedPermitGoesToTheLongestWaitingCallerInArrivalOrder)
{
    const PermitPool pool(1);
    auto held = pool.acquire_for(1s, {});
    ASSERT_TRUE(held.has_value());

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    for (int index = 0; index < 3; ++index) {
        waiters.emplace_back([&, index] {
            auto permit = pool.acquire_for(kWaitLimit, {});
            ASSERT_TRUE(permit.has_value());
            std::lock_guard lock(order_mutex);
            order.push_back(index);
            // Dropping the permit here hands it to the next waiter.
        });
        ASSERT_TRUE(wait_for_waiters(pool, static_cast<std::size_t>(index) + 1));
    }
    { auto released = std::move(*held); }
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int> {0, 1, 2}));
    EXPECT_EQ(pool.available(), 1U);
}

TEST(PermitPool, TimedOutAcquireIsQueueExhaustedWithTheConfiguredWaitAndOneWarning)
{
    const PermitPool pool(1);
    auto held = pool.acquire_for(1s, {});
    ASSERT_TRUE(held.has_value());

    platform_test::LogCapture logs;
    auto refused = acquire_permit(pool, kAuxPoolName, 30ms, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().cancelled);
    EXPECT_EQ(refused.error().error.kind, RouterErrorKind::QueueExhausted);
    EXPECT_EQ(refused.error().error.waited, 30ms);
    EXPECT_EQ(refused.error().error.to_string(), "router queue saturated; waited 30ms for a concurrency permit");
    EXPECT_EQ(logs.matching({"WARN", "router concurrency pool saturated; permit acquire timed out", "pool=aux", "waited_secs=0"}).size(), 1U);
    // Nothing was taken by the failed wait.
    EXPECT_EQ(pool.waiting(), 0U);
    EXPECT_EQ(pool.available(), 0U);
}

TEST(PermitPool, ProductionTimeOutReadsAsTwoMinutes)
{
    EXPECT_EQ(RouterError::queue_exhausted(kPermitAcquireTimeout).to_string(),
              "router queue saturated; waited 120s for a concurrency permit");
}

TEST(PermitPool, CancelledWaitGivesUpItsPlaceAndLogsNothing)
{
    const PermitPool pool(1);
    auto held = pool.acquire_for(1s, {});
    ASSERT_TRUE(held.has_value());

    platform_test::LogCapture logs;
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] { return acquire_permit(pool, kChatPoolName, kWaitLimit, stop.get_token()); });
    ASSERT_TRUE(wait_for_waiters(pool, 1));
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(kWaitLimit), std::future_status::ready);
    auto refused = waiter.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().cancelled);
    EXPECT_EQ(pool.waiting(), 0U);

    { auto released = std::move(*held); }
    EXPECT_EQ(pool.available(), 1U);
    EXPECT_TRUE(logs.matching({"router concurrency pool saturated"}).empty());
}

TEST(PermitPool, ClosedPoolRefusesAtOnceWithZeroWaitAndNoLog)
{
    const PermitPool pool(4);
    pool.close();
    platform_test::LogCapture logs;
    auto refused = acquire_permit(pool, kAuxPoolName, kWaitLimit, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.to_string(), "router queue saturated; waited 0ns for a concurrency permit");
    EXPECT_TRUE(logs.matching({"router concurrency pool saturated"}).empty());
}

TEST(PermitPool, PoolsAreIndependentAndAPermitDroppedOnAnotherThreadReturnsHome)
{
    const PermitPool chat(1);
    const PermitPool aux(1);
    auto chat_permit = chat.acquire_for(1s, {});
    ASSERT_TRUE(chat_permit.has_value());
    // A saturated chat pool does not hold up an aux caller, even with no time to wait.
    auto aux_permit = aux.acquire_for(0ns, {});
    ASSERT_TRUE(aux_permit.has_value());

    std::jthread([permit = std::move(*chat_permit)]() mutable { auto dropped = std::move(permit); }).join();
    EXPECT_EQ(chat.available(), 1U);
    EXPECT_EQ(aux.available(), 0U);
}

} // namespace
} // namespace zerudur_router::permits
