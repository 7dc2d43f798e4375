#include "background.h"

#include "platform/blocking_pool.h"
#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::BlockingPool;
using platform::WaitErrorKind;

TEST(BlockingPool, JobsAnswerThroughTheirReceiverAndAPanicStaysWithItsJob)
{
    BlockingPool pool("blocking", 2);
    auto value = pool.submit("compute", [] { return std::string("done"); });
    auto failing = pool.submit("fold log", []() -> int { throw std::runtime_error("log folding broke"); });
    std::atomic<int> ran = 0;
    auto nothing = pool.submit("touch", [&] { ++ran; });

    EXPECT_EQ(value.recv_until(platform_test::failure_deadline(), {}).value().value(), "done");
    auto panic = failing.recv_until(platform_test::failure_deadline(), {}).value();
    ASSERT_FALSE(panic.has_value());
    EXPECT_EQ(panic.error().to_string(), "task fold log panicked: log folding broke");
    EXPECT_TRUE(nothing.recv_until(platform_test::failure_deadline(), {}).value().has_value());
    EXPECT_EQ(ran.load(), 1);

    // Both workers survived the panic.
    std::vector<platform::OneshotReceiver<std::expected<int, platform::TaskPanic>>> later;
    for (int index = 0; index < 20; ++index)
        later.push_back(pool.submit("again", [index] { return index; }));
    for (int index = 0; index < 20; ++index)
        EXPECT_EQ(later[index].recv_until(platform_test::failure_deadline(), {}).value().value(), index);
}

TEST(BlockingPool, ShutdownRunsWhatWasQueuedAndRefusesWhatComesAfter)
{
    constexpr int kQueued = 100;
    auto pool = std::make_unique<BlockingPool>("drain", 1);
    platform::Semaphore gate(0);
    // The only worker waits at the gate, so everything below is still queued when shutdown begins.
    auto blocker = pool->submit("gate", [gate] { return gate.acquire_until(platform_test::failure_deadline(), {}).has_value(); });
    std::atomic<int> ran = 0;
    std::vector<platform::OneshotReceiver<std::expected<void, platform::TaskPanic>>> queued;
    for (int index = 0; index < kQueued; ++index)
        queued.push_back(pool->submit("count", [&] { ++ran; }));

    // Opens the gate only once a probe is refused, which proves shutdown has begun.
    auto opener = platform_test::run_in_background([&](std::stop_token stop) {
        const auto give_up = platform_test::failure_deadline();
        while (!stop.stop_requested() && !give_up.has_passed()) {
            auto probe = pool->submit("probe", [] {});
            if (probe.try_recv().error().kind == WaitErrorKind::Closed) {
                gate.add_permits(1);
                return true;
            }
        }
        return false;
    });
    pool->shutdown();
    EXPECT_EQ(opener.wait(), std::optional(true));
    EXPECT_EQ(ran.load(), kQueued);
    for (auto& receiver : queued)
        EXPECT_TRUE(receiver.try_recv().has_value());
    EXPECT_TRUE(blocker.try_recv().value().value());
    EXPECT_EQ(pool->submit("late", [] {}).try_recv().error().kind, WaitErrorKind::Closed);
}

} // namespace
