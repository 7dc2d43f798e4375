// The liveness sweep over a booted host's registry and projection, at times the test chooses.
#include "vudivir_iduz/delta_loops/liveness_sweep.h"

#include "delta_loops/loop_fixture.h"

#include "vudivir_iduz/delta_loops/loop_host.h"
#include "vudivir_iduz/live_stream/live_projection.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform/time.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::delta_loops {
namespace {

namespace registry = zerudur_runtime::registry;
using test_support::BootedHost;

constexpr std::int64_t kTouched = 1'000'000'000;

// A projection whose touches are stamped at `kTouched`.
std::shared_ptr<live_stream::LiveProjection> fixed_projection()
{
    return std::make_shared<live_stream::LiveProjection>(platform::WallClock::fixed_at(kTouched));
}

void add_live(registry::StandardCoordinatorRegistry& coordinator, const std::string& handle, bool frozen = false)
{
    auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
    registry::LiveEntry entry {.inbound = sender};
    entry.summary.handle = handle;
    entry.summary.frozen = frozen ? 1 : 0;
    coordinator.with_roster([&](registry::Roster& roster) { roster.live.insert_or_assign(handle, std::move(entry)); });
}

struct SweepFixture {
    state::bootstrap::recovery::test::DataDir dir;
    BootedHost host {dir.path()};
    LoopHost loop_host = [&] {
        auto loop = loop_host_of(host.state());
        loop.projection = fixed_projection();
        return loop;
    }();
    registry::StandardCoordinatorRegistry& coordinator = *host.state().runtime.factory.registry;
    LivenessSweep sweep {loop_host};

    // The liveness events of one sweep at `now`.
    std::vector<std::pair<std::string, std::string>> sweep_at(std::int64_t now)
    {
        host.seen.clear();
        sweep.sweep(now);
        loop_host.stream->publish(live_event::SessionEnded {.session_id = "end-of-sweep"});
        EXPECT_TRUE(host.next("sessionEnded"));
        std::vector<std::pair<std::string, std::string>> events;
        for (const auto& event : host.seen) {
            if (event.at("type") == "livenessChanged")
                events.emplace_back(event.at("sessionId"), event.at("liveness"));
        }
        return events;
    }
};

TEST(LivenessSweep, AQuietSessionTurnsStaleOnlyPastNinetySecondsAndLiveAgainWhenTouched)
{
    SweepFixture f;
    ASSERT_TRUE(f.host.ok());
    add_live(f.coordinator, "worker-a");
    f.loop_host.projection->touch("worker-a");
    using Events = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::int64_t now;
        Events expected;
    };
    const Case cases[] = {
        {"first seen and not stale: nothing", kTouched + 1, {}},
        {"exactly 90 s is not stale", kTouched + kStaleAfterMicros, {}},
        {"one microsecond more is", kTouched + kStaleAfterMicros + 1, {{"worker-a", "stale"}}},
        {"still stale: said once", kTouched + 2 * kStaleAfterMicros, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.sweep_at(c.now), c.expected);
    }
    // A running turn is never stale, however long it has been quiet.
    f.loop_host.projection->set_turn_active("worker-a", true);
    EXPECT_EQ(f.sweep_at(kTouched + 10 * kStaleAfterMicros), (Events {{"worker-a", "live"}}));
}

TEST(LivenessSweep, FrozenSessionsLoseTheirTouchAndPruningReportsTheProjectPhaseThatRemains)
{
    SweepFixture f;
    ASSERT_TRUE(f.host.ok());
    add_live(f.coordinator, "worker-frozen", true);
    add_live(f.coordinator, "leader-kept");
    auto& projection = *f.loop_host.projection;
    projection.touch("worker-frozen");
    const zerudur_events::ProjectId project {platform::new_uuid_v7()};
    (void)projection.record_project_phase("leader-kept", project, "design");
    (void)projection.record_project_phase("leader-gone", project, "build");
    projection.set_parked("leader-gone", true);

    f.host.seen.clear();
    f.sweep.sweep(kTouched + 1);
    EXPECT_FALSE(projection.last_touch("worker-frozen")) << "a frozen session is not judged and keeps no touch";
    EXPECT_FALSE(projection.parked("leader-gone"));
    EXPECT_EQ(projection.project_phase(project), "design");
    const auto phase = f.host.next("projectPhaseChanged");
    ASSERT_TRUE(phase);
    EXPECT_EQ(phase->at("projectId"), project.to_string());
    EXPECT_EQ(phase->at("phase"), "design");
}

} // namespace
} // namespace vudivir_iduz::delta_loops
