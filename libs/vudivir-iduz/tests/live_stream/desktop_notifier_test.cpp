// The production desktop notifier: posting returns at once and shows nothing; the notification
// reaches the desktop's notification service (the test wrapper's daemon) when the main loop runs.
#include "vudivir_iduz/desktop_notifier.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>

namespace vudivir_iduz::live_stream {
namespace {

TEST(DesktopNotifier, PostsToTheMainLoopAndShowsThere)
{
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "needs the test wrapper's D-Bus session and notification daemon";
    platform_test::LogCapture logs;
    LiveStream hub;
    hub.set_desktop_notifier(main_loop_desktop_notifier("kestrovin-tests"));
    hub.publish(live_event::NotificationRaised {live_event::NotificationRecord {
        .id = 1, .kind = live_event::NotificationKind::Escalation, .title = "Deploy?", .body = "b", .project = std::nullopt, .since = 0,
        .route = live_event::NotificationRoute {live_event::NotificationRoute::Escalation {"t:1"}}}});
    // Nothing ran on the publisher's thread: the source waits for the loop.
    ASSERT_TRUE(g_main_context_pending(nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(logs.matching({"DEBUG", "desktop notification shown"}).size(), 1u);
}

} // namespace
} // namespace vudivir_iduz::live_stream
