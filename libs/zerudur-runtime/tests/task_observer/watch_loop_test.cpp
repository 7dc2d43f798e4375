// The feeder and its watch loop, on a clock the test moves: what each tick does with the driver's
// answers, the wake at 20,000 pending characters, the close when the last member leaves, the restart
// back-off.
#include "zerudur_runtime/task_observer/watch_loop.h"

#include "observer_fixture.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::task_observer {
namespace {

using namespace std::chrono_literals;

const std::string kAnchor = "orchestrator-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

struct Watched {
    std::shared_ptr<test::ManualFeederClock> clock = std::make_shared<test::ManualFeederClock>();
    std::shared_ptr<test::RecordingDriver> driver = std::make_shared<test::RecordingDriver>();
    std::shared_ptr<ObserverHubRegistry> hubs = ObserverHubRegistry::create(
        ObserverHubsParts {.firehose = {}, .driver = driver, .feeder_clock = clock, .wall_clock = {}});
    // The first member starts the hub's watch task, which ticks once at once and then parks.
    std::shared_ptr<factory::SessionDisplaySink> anchor = hubs->sink_for(0, false, kAnchor, {}, std::nullopt);

    void await_park(std::uint64_t parks) { ASSERT_TRUE(test::wait_until([&] { return clock->parks() >= parks; })) << "the feeder never parked"; }
};

// One thread (the hub's watch task) ticks; the test thread appends and moves the clock.
TEST(ObserverFeeder, DrainsAWindowEveryThirtySecondsAndHandsItToTheDriver)
{
    Watched watched;
    watched.await_park(1);
    watched.anchor->answer_delta("step one ");
    watched.anchor->answer_delta("step two");
    watched.clock->advance(29s);
    EXPECT_TRUE(watched.driver->seen().empty()) << "the feeder waits the whole 30 seconds";
    watched.clock->advance(1s);
    ASSERT_TRUE(test::wait_until([&] { return watched.driver->seen().size() == 1; }));
    const auto [anchor, window] = watched.driver->seen()[0];
    EXPECT_EQ(anchor, kAnchor);
    EXPECT_TRUE(window.starts_with("Live trajectory window — ")) << window;
    EXPECT_NE(window.find("\ntext:\nstep one step two\n"), std::string::npos) << window;
    // After an observation the feeder ticks again at once, finds nothing and parks.
    watched.await_park(2);
    EXPECT_EQ(watched.driver->seen().size(), 1u);
}

TEST(ObserverFeeder, TwentyThousandPendingCharactersWakeItEarly)
{
    Watched watched;
    watched.await_park(1);
    watched.anchor->reasoning_delta(std::string(20'000, 'r'), false);
    ASSERT_TRUE(test::wait_until([&] { return watched.driver->seen().size() == 1; })) << "no window without the clock moving";
}

TEST(ObserverFeeder, SwitchedOffOrWithoutADriverItDropsWindowsAndNotReadyItKeepsThem)
{
    Watched watched;
    watched.await_park(1);
    watched.driver->enabled = false;
    watched.anchor->answer_delta("dropped while off");
    watched.clock->advance(30s);
    watched.await_park(2);
    watched.driver->enabled = true;
    watched.driver->ready = false;
    watched.anchor->answer_delta("kept ");
    watched.clock->advance(30s);
    watched.await_park(3);
    watched.anchor->answer_delta("until ready");
    watched.clock->advance(30s);
    watched.await_park(4);
    EXPECT_TRUE(watched.driver->seen().empty());
    watched.driver->ready = true;
    watched.clock->advance(30s);
    ASSERT_TRUE(test::wait_until([&] { return watched.driver->seen().size() == 1; }));
    const auto window = watched.driver->seen()[0].second;
    EXPECT_NE(window.find("\ntext:\nkept until ready\n"), std::string::npos) << window;
    EXPECT_EQ(window.find("dropped while off"), std::string::npos);

    // No driver: each tick drains and drops.
    auto clock = std::make_shared<test::ManualFeederClock>();
    auto hubs = ObserverHubRegistry::create(ObserverHubsParts {.firehose = {}, .driver = {}, .feeder_clock = clock, .wall_clock = {}});
    auto sink = hubs->sink_for(4, false, "implementer-x", {}, std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return clock->parks() >= 1; }));
    sink->answer_delta("nobody reads this");
    clock->advance(30s);
    ASSERT_TRUE(test::wait_until([&] { return clock->parks() >= 2; }));
    EXPECT_TRUE(hubs->live_hub("implementer-x")->drain_window(0).empty());
}

TEST(ObserverFeeder, TheLastMemberLeavingClosesTheHubAndEndsTheWatch)
{
    Watched watched;
    watched.await_park(1);
    auto hub = watched.hubs->live_hub(kAnchor);
    watched.anchor.reset();
    ASSERT_TRUE(test::wait_until([&] { return hub->is_closed(); })) << "the release wakes the feeder, which closes the hub";
    EXPECT_FALSE(hub->register_member("orchestrator-late").has_value());
    hub.reset();
    EXPECT_TRUE(test::wait_until([&] { return watched.hubs->live_hub(kAnchor) == nullptr; })) << "the watch task let the hub go";
}

TEST(ObserverWatch, RestartBackoffDoublesToThirtySeconds)
{
    const std::pair<std::uint32_t, std::int64_t> cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {UINT32_MAX, 30}};
    for (const auto& [streak, seconds] : cases)
        EXPECT_EQ(feeder_restart_backoff(streak).count(), seconds) << streak;
}

} // namespace
} // namespace zerudur_runtime::task_observer
