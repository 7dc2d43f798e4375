// The runtime services record: set-once slots that keep their first content, accessors that answer
// none until then, the live display subscription, the claim table of a workspace and a new group's
// shared state.
#include "zerudur_runtime/factory/runtime_services.h"

#include "zerudur_core/run/agent_session.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zerudur_runtime::factory {
namespace {

using namespace std::chrono_literals;

class NamedSnapshotter final : public zerudur_core::run::WorktreeSnapshotter {
public:
    explicit NamedSnapshotter(int id)
        : id(id)
    {
    }
    void capture(const std::filesystem::path&, const platform::CancellationToken&, std::string_view) override { }
    int id;
};

TEST(RuntimeServices, EachSlotKeepsItsFirstInstallationAndReleasesALaterOne)
{
    RuntimeServices services;
    EXPECT_EQ(services.snapshotter(), nullptr);
    EXPECT_FALSE(services.registry().has_value());
    EXPECT_EQ(services.live_sessions(), nullptr);
    EXPECT_FALSE(services.scheduling().has_value());
    EXPECT_FALSE(services.live_display().has_value());

    auto first = std::make_shared<NamedSnapshotter>(1);
    auto second = std::make_shared<NamedSnapshotter>(2);
    std::weak_ptr<NamedSnapshotter> second_seen = second;
    services.install_snapshotter(first);
    services.install_snapshotter(std::move(second));
    EXPECT_EQ(services.snapshotter(), first);
    EXPECT_TRUE(second_seen.expired()) << "the losing handle is released, not kept";

    // The registry's installer fills both of its slots; a second call changes neither.
    auto map = bus::LiveSessionMap::create();
    auto other_map = bus::LiveSessionMap::create();
    services.install_registry(registry::RegistryRef {}, map);
    services.install_registry(registry::RegistryRef {}, other_map);
    EXPECT_TRUE(services.registry().has_value());
    EXPECT_EQ(services.live_sessions(), map);

    // The group of three arrives as one.
    services.install_scheduling(SchedulingServices {});
    ASSERT_TRUE(services.scheduling().has_value());

    // A returned reference keeps the service alive on its own.
    auto held = services.snapshotter();
    first.reset();
    EXPECT_EQ(std::static_pointer_cast<NamedSnapshotter>(held)->id, 1);
}

// Eight threads race to install; exactly one wins and every reader sees the winner.
TEST(RuntimeServices, RacingInstallationsHaveExactlyOneWinner)
{
    for (int round = 0; round < 20; ++round) {
        RuntimeServices services;
        std::atomic<bool> go {false};
        std::vector<std::weak_ptr<NamedSnapshotter>> offered;
        std::vector<std::shared_ptr<NamedSnapshotter>> handles;
        for (int id = 0; id < 8; ++id) {
            handles.push_back(std::make_shared<NamedSnapshotter>(id));
            offered.push_back(handles.back());
        }
        {
            std::vector<std::jthread> threads;
            for (auto& handle : handles)
                threads.emplace_back([&, handle = std::move(handle)]() mutable {
                    while (!go.load())
                        std::this_thread::yield();
                    services.install_snapshotter(std::move(handle));
                });
            handles.clear();
            go.store(true);
        }
        int alive = 0;
        for (const auto& weak : offered)
            alive += weak.expired() ? 0 : 1;
        EXPECT_EQ(alive, 1);
        ASSERT_NE(services.snapshotter(), nullptr);
        EXPECT_FALSE(offered[static_cast<std::size_t>(std::static_pointer_cast<NamedSnapshotter>(services.snapshotter())->id)].expired());
    }
}

TEST(RuntimeServices, TheLiveDisplaySubscriptionExistsOnlyWithTheFirehoseAndSeesOnlyLaterEvents)
{
    RuntimeServices services;
    EXPECT_FALSE(services.subscribe_live_display_firehose().has_value());

    auto [firehose, keeper] = platform::make_broadcast<DisplayEvent>(kDisplayFirehoseCapacity);
    services.install_live_display(firehose);
    ASSERT_TRUE(firehose.send(DisplayEvent {.session_key = "before", .value = display::TurnStarted {}}).has_value());
    auto receiver = services.subscribe_live_display_firehose();
    ASSERT_TRUE(receiver.has_value());
    ASSERT_TRUE(firehose.send(DisplayEvent {.session_key = "after", .value = display::TurnEnded {}}).has_value());

    auto seen = receiver->recv_until(platform::Deadline::after(5s), {});
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->session_key, "after");
    EXPECT_FALSE(receiver->try_recv().has_value());
}

TEST(RuntimeServices, WorkspacesShareOneClaimTableAndAGroupStartsEmpty)
{
    platform_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    RuntimeServices services;

    const auto a = services.claim_table_for(dir.path() / "a");
    EXPECT_EQ(services.claim_table_for(dir.path() / "a" / "." ), a) << "one table per root, however the root is spelled";
    EXPECT_NE(services.claim_table_for(dir.path() / "b"), a);

    auto map = bus::LiveSessionMap::create();
    services.install_registry(registry::RegistryRef {}, map);
    const auto group = services.new_group_state(dir.path() / "a");
    EXPECT_EQ(group.claims, a);
    ASSERT_NE(group.live_sessions, nullptr);
    EXPECT_NE(group.live_sessions, map) << "a group has a live-session map of its own";
    EXPECT_TRUE(bus::snapshot_live_sessions(*group.live_sessions).empty());
    ASSERT_NE(group.observer_hub, nullptr);
    EXPECT_FALSE(group.observer_hub->is_filled());

    const auto unrooted = services.new_group_state(std::nullopt);
    EXPECT_EQ(unrooted.claims, services.claim_tables()->default_table());
}

} // namespace
} // namespace zerudur_runtime::factory
