#include "zerudur_core/ingress/stop_switch.h"

#include <gtest/gtest.h>

using zerudur_core::ingress::StopSwitch;

namespace {

// One thread arms and fires; the switch's copies share one state.
TEST(StopSwitchTest, FiringCancelsOnlyTheArmedRun)
{
    StopSwitch session_switch;
    const StopSwitch registry_copy = session_switch;

    auto first_run = session_switch.arm();
    registry_copy.fire_stop();
    registry_copy.fire_stop();
    EXPECT_TRUE(first_run.is_cancelled());

    // A stop between runs cancels only the finished run's token; the next run starts clean.
    registry_copy.fire_stop();
    auto second_run = session_switch.arm();
    EXPECT_FALSE(second_run.is_cancelled());

    // Arming while an older token is still watched leaves that token alone.
    auto third_run = session_switch.arm();
    EXPECT_FALSE(second_run.is_cancelled());
    registry_copy.fire_stop();
    EXPECT_TRUE(third_run.is_cancelled());
    EXPECT_FALSE(second_run.is_cancelled());
}

} // namespace
