// The credit alert and the safety degradation, started by `supervisor_start` on a booted host and
// driven through the real health signals the router reports to.
#include "vudivir_iduz/credit_alerts/credit_alerts.h"

#include "delta_loops/loop_fixture.h"
#include "delta_loops/process_log.h"

#include "vudivir_iduz/budget_watch/registry_holds.h"
#include "vudivir_iduz/safety_degrade/health.h"
#include "vudivir_iduz/zerudur_notice/zerudur_notice.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "redozuv_ivadidad/settings.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vudivir_iduz::credit_alerts {
namespace {

bool is_kind(const nlohmann::json& event, std::string_view kind) { return event.at("kind") == kind; }

TEST(CreditAlert, RunningOutHoldsTheFleetOnceAndComingBackLiftsNothing)
{
    state::bootstrap::recovery::test::DataDir dir;
    test_support::BootedHost host(dir.path());
    ASSERT_TRUE(host.ok());
    host.start_loops();
    auto& health = *host.state().credit_health;
    auto& coordinator = *host.state().runtime.factory.registry;

    // Calls that begin to succeed say nothing; the third rejection in a row after a success is the
    // streak. Repeated until the loop, subscribing on its own thread, has seen one.
    const auto raised = host.eventually(
        [&] {
            health.on_call_succeeded();
            health.on_credits_rejected();
            health.on_credits_rejected();
            health.on_credits_rejected();
        },
        "notificationRaised", [](const auto& event) { return is_kind(event, "credit"); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->at("title"), "Out of credits");
    // The hold reaches the interface through the pause delta loop, a thread of its own, so it may
    // arrive on either side of the notification.
    const auto holds_fleet = [](const nlohmann::json& event) {
        return event.at("type") == "pauseStateChanged" && event.at("outOfCredits").size() == 1;
    };
    EXPECT_TRUE(std::ranges::any_of(host.seen, holds_fleet) || host.next("pauseStateChanged", holds_fleet));
    EXPECT_TRUE(budget_watch::has_fleet_credit_hold(coordinator));

    health.on_call_succeeded();
    ASSERT_TRUE(host.next("notificationCleared"));
    EXPECT_TRUE(budget_watch::has_fleet_credit_hold(coordinator)) << "resuming is the operator's";
    EXPECT_EQ(test_support::process_log_notices_at_least(host.state(), zerudur_notice::kCreditAlertActor, 2),
              (std::vector<std::string> {out_of_credits_notice({}), std::string(kCreditsRestoredNotice)}));
}

TEST(SafetyDegrade, AFailingScreenMovesAutoToRulesOnlyAndTheRecoveryClearsTheNotice)
{
    state::bootstrap::recovery::test::DataDir dir;
    test_support::BootedHost host(dir.path());
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(host.state().settings->read_settings().permission_mode, redozuv_ivadidad::PermissionMode::Auto);
    host.start_loops();
    auto& health = *host.state().safety_screen_health;

    const auto raised = host.eventually(
        [&] {
            health.on_screen_succeeded();
            for (int rejection = 0; rejection < 3; ++rejection)
                health.on_screen_rejected("acme/small", "upstream-a", "reasoning cannot be disabled");
        },
        "notificationRaised", [](const auto& event) { return is_kind(event, "safety"); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->at("title"), "Auto mode switched to custom mode");
    EXPECT_EQ(host.state().settings->read_settings().permission_mode, redozuv_ivadidad::PermissionMode::RulesOnly);
    EXPECT_EQ(redozuv_ivadidad::Settings::load(dir.path()).value().settings.permission_mode, redozuv_ivadidad::PermissionMode::RulesOnly)
        << "the file changed before the settings in memory";

    health.on_screen_succeeded();
    ASSERT_TRUE(host.next("notificationCleared"));
    EXPECT_EQ(host.state().settings->read_settings().permission_mode, redozuv_ivadidad::PermissionMode::RulesOnly) << "never switched back";
    // The last two notices; a retry above, made before the loop listened, may have left a recovery
    // notice before them.
    const auto notices = test_support::process_log_notices_at_least(host.state(), zerudur_notice::kSafetyDegradeActor, 2);
    ASSERT_GE(notices.size(), 2u);
    EXPECT_TRUE(notices[notices.size() - 2].starts_with("Auto-mode safety screen is failing"));
    EXPECT_EQ(notices.back(), kSafetyRecoveredNotice);
}

} // namespace
} // namespace vudivir_iduz::credit_alerts
