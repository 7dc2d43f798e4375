#include "background.h"

#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using platform::Deadline;
using platform::WaitErrorKind;
using platform_test::run_in_background;

TEST(Semaphore, PermitsAreOwnedAndReturnedWhenDropped)
{
    platform::Semaphore semaphore(3);
    auto two = semaphore.acquire_many(2, {});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_EQ(semaphore.try_acquire_many(2).error().kind, WaitErrorKind::Empty);
    EXPECT_EQ(semaphore.acquire_many_until(2, Deadline::after(std::chrono::milliseconds(1)), {}).error().kind,
              WaitErrorKind::TimedOut);

    auto moved = std::move(*two);
    EXPECT_EQ(two->count(), 0u);
    EXPECT_EQ(semaphore.available(), 1u) << "moving a permit must not return it";
    {
        auto released = std::move(moved);
    }
    EXPECT_EQ(semaphore.available(), 3u);

    semaphore.add_permits(2);
    EXPECT_EQ(semaphore.try_acquire_many(5).value().count(), 5u);
    EXPECT_EQ(semaphore.available(), 5u);
}

TEST(Semaphore, ClosingFailsWaitersButHeldPermitsStillReturn)
{
    platform::Semaphore semaphore(1);
    auto held = semaphore.acquire({});
    ASSERT_TRUE(held.has_value());
    auto waiter = run_in_background([semaphore](std::stop_token stop) { return semaphore.acquire(stop).error().kind; });
    semaphore.close();
    EXPECT_EQ(waiter.wait(), std::optional(WaitErrorKind::Closed));
    EXPECT_EQ(semaphore.try_acquire().error().kind, WaitErrorKind::Closed);
    {
        auto released = std::move(*held);
    }
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_EQ(semaphore.acquire({}).error().kind, WaitErrorKind::Closed);
}

TEST(Semaphore, APermitOutlivesEveryHandle)
{
    std::optional<platform::OwnedPermit> permit;
    {
        platform::Semaphore semaphore(1);
        permit.emplace(std::move(semaphore.acquire({}).value()));
    }
    permit.reset(); // must not touch freed state
}

TEST(SemaphoreStress, NeverMorePermitHoldersThanPermits)
{
    constexpr std::size_t kPermits = 3;
    platform::Semaphore semaphore(kPermits);
    std::atomic<int> holders = 0;
    std::atomic<int> most = 0;
    std::vector<platform_test::Background<bool>> workers;
    for (int index = 0; index < 8; ++index) {
        workers.push_back(run_in_background([&, semaphore](std::stop_token stop) {
            for (int round = 0; round < 2000; ++round) {
                auto permit = semaphore.acquire_many(round % 2 + 1, stop);
                if (!permit.has_value())
                    return false;
                const int now = holders.fetch_add(static_cast<int>(permit->count())) + static_cast<int>(permit->count());
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                holders.fetch_sub(static_cast<int>(permit->count()));
            }
            return true;
        }));
    }
    for (auto& worker : workers)
        ASSERT_EQ(worker.wait(), std::optional(true));
    EXPECT_LE(most.load(), static_cast<int>(kPermits));
    EXPECT_EQ(semaphore.available(), kPermits);
}

TEST(SemaphoreStress, StopRacingABlockedAcquireReturnsStopped)
{
    platform::Semaphore empty(0);
    for (int round = 0; round < 200; ++round) {
        auto waiter = run_in_background([empty](std::stop_token stop) { return empty.acquire(stop).error().kind; });
        waiter.thread.request_stop();
        ASSERT_EQ(waiter.wait(), std::optional(WaitErrorKind::Stopped)) << "round " << round;
    }
}

} // namespace
