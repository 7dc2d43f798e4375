// The pairing-flow guard over a real owner slot and a real driver lane (the platform's channel).
#include "dovuzuz_uza/relay/pairing_flow_guard.h"

#include <platform_test/log_capture.h>

#include <gtest/gtest.h>

namespace dovuzuz_uza::relay {
namespace {

struct NoWaiter {};
using Slot = vudivir_iduz::state::PairingOwnerSlot<NoWaiter>;

struct Fixture {
    platform::Guarded<Slot> slot;
    std::pair<platform::Sender<PairingOwnerReleased>, platform::Receiver<PairingOwnerReleased>> lane = platform::make_unbounded_channel<PairingOwnerReleased>();

    PairingFlowGuard::Release release()
    {
        return [this](const platform::Uuid& id) { return release_pairing_owner(slot, lane.first, id); };
    }
    platform::Uuid begin() { return *slot.with_lock([](Slot& owner) { return owner.begin_operator_pairing(); }); }
    bool empty() { return slot.with_lock([](Slot& owner) { return owner.is_empty(); }); }
};

TEST(PairingFlowGuard, ReleasesOnlyItsOwnFlow)
{
    platform_test::LogCapture logs;
    Fixture fixture;

    // Disarmed: nothing happens.
    auto first = fixture.begin();
    {
        PairingFlowGuard guard(fixture.release(), first);
        guard.disarm();
    }
    EXPECT_FALSE(fixture.empty());

    // Armed while its flow holds the slot and the driver runs: cleared and told.
    {
        PairingFlowGuard guard(fixture.release(), first);
    }
    EXPECT_TRUE(fixture.empty());
    auto told = fixture.lane.second.try_recv();
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, PairingOwnerReleased {first});

    // Another flow holds the slot: left alone; an empty slot too. A moved-from guard does nothing.
    auto second = fixture.begin();
    {
        PairingFlowGuard guard(fixture.release(), first);
        PairingFlowGuard moved(std::move(guard));
    }
    EXPECT_FALSE(fixture.empty());
    EXPECT_FALSE(fixture.lane.second.try_recv());

    // The driver has stopped: the slot is still cleared, and one warning names the flow.
    {
        PairingFlowGuard guard(fixture.release(), second);
        // The driver's end of the lane goes (before the guard, declared after it).
        auto driver_end = std::move(fixture.lane.second);
    }
    EXPECT_TRUE(fixture.empty());
    auto lines = logs.matching({"pairing flow owner was cleared after the relay driver stopped"});
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(second.to_string()), std::string::npos);
}

} // namespace
} // namespace dovuzuz_uza::relay
