// The credit and safety-screen health signals as sequences of router reports on a scripted clock,
// watched through receivers; the safety notice in a real notification center; and the dismissal that
// acknowledges the condition behind a notice.
#include "vudivir_iduz/safety_degrade/health.h"
#include "vudivir_iduz/safety_degrade/notification_dismissal.h"

#include "../notification/recording_sink.h"

#include <gtest/gtest.h>

#include <thread>

namespace vudivir_iduz::safety_degrade {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ScriptedNow {
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point {} + 1000s);
    MonotonicNow clock() const
    {
        return [now = now] { return *now; };
    }
};

// One router report or acknowledgement, `after` the previous step on the scripted clock, and what a
// receiver subscribed at the start sees after it: a change (with its value) or none.
struct Step {
    enum class Op { Success, Rejected, Acknowledge } op;
    std::chrono::milliseconds after = 0ms;
    std::optional<bool> announced {}; // the flag announced by this step; none: no change seen
};

TEST(CreditHealth, TheFlagFollowsStreaksAndQuietSpells)
{
    using Op = Step::Op;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"no success yet: rejections announce nothing, the flag was never up",
         {{Op::Rejected, 0ms, {}}, {Op::Rejected, 0ms, {}}, {Op::Rejected, 0ms, {}}, {Op::Rejected, 0ms, {}}}},
        {"after a success the third rejection in a row drops the flag, once",
         {{Op::Success, 0ms, true}, {Op::Rejected, 1s, {}}, {Op::Rejected, 1s, {}}, {Op::Rejected, 1s, false}, {Op::Rejected, 1s, {}}}},
        {"a rejection 59 s after a success keeps the flag; one at 60 s drops it at once",
         {{Op::Success, 0ms, true}, {Op::Rejected, 59s, {}}, {Op::Success, 0ms, {}}, {Op::Rejected, 60s, false}}},
        {"a success in between starts the streak again",
         {{Op::Success, 0ms, true}, {Op::Rejected, 1s, {}}, {Op::Rejected, 1s, {}}, {Op::Success, 1s, {}}, {Op::Rejected, 1s, {}},
          {Op::Rejected, 1s, {}}, {Op::Rejected, 1s, false}}},
        {"acknowledging drops the flag silently and restarts the streak; the next success announces again",
         {{Op::Success, 0ms, true}, {Op::Rejected, 1s, {}}, {Op::Rejected, 1s, {}}, {Op::Acknowledge, 0ms, {}}, {Op::Success, 0ms, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNow clock;
        const auto health = CreditHealth::create(clock.clock());
        auto flag = health->subscribe_succeeding();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            *clock.now += step.after;
            switch (step.op) {
            case Op::Success: health->on_upstream_success(); break;
            case Op::Rejected: health->on_credits_exhausted(); break;
            case Op::Acknowledge: health->acknowledge(); break;
            }
            ASSERT_EQ(flag.has_changed(), step.announced.has_value());
            if (step.announced) {
                EXPECT_EQ(flag.latest(), *step.announced);
            }
        }
    }
}

TEST(CreditHealth, EverySuccessAnnouncesTheCounterAndWakesAWaitingWatcher)
{
    const auto health = CreditHealth::create();
    auto successes = health->subscribe_successes();
    std::optional<std::uint64_t> woke_with;
    {
        std::jthread watcher([&] { woke_with = successes.changed(platform::Deadline::after(10s), {}); });
        health->on_call_succeeded();
    }
    EXPECT_EQ(woke_with, std::optional<std::uint64_t>(1));
    health->on_call_succeeded();
    EXPECT_TRUE(successes.has_changed()) << "announced although the flag was already up";
    EXPECT_EQ(successes.latest(), 2u);
    health->acknowledge();
    EXPECT_FALSE(health->subscribe_succeeding().latest());
}

TEST(SafetyScreenHealth, TheFaultFollowsTheRejectionStreak)
{
    const auto health = SafetyScreenHealth::create();
    auto fault = health->subscribe_fault();
    health->on_screen_rejected("m1", "u1", "e1");
    health->on_screen_rejected("m2", "u2", "e2");
    health->on_screen_succeeded();
    EXPECT_FALSE(fault.has_changed()) << "two rejections and a success leave no fault";

    for (int i = 1; i <= 3; ++i)
        health->on_safety_model_rejected("m" + std::to_string(i), "u", "e" + std::to_string(i));
    ASSERT_TRUE(fault.has_changed());
    const SafetyScreenFault third {.message = "e3", .model = "m3", .upstream = "u"};
    EXPECT_EQ(fault.latest(), std::optional(third));
    health->on_screen_rejected("m4", "u", "e4");
    EXPECT_FALSE(fault.has_changed()) << "the first fault of a streak stays";

    health->on_safety_model_answered();
    ASSERT_TRUE(fault.has_changed());
    EXPECT_EQ(fault.latest(), std::nullopt);

    for (int i = 0; i < 3; ++i)
        health->on_screen_rejected("m", "u", "e");
    ASSERT_TRUE(fault.has_changed());
    (void)fault.latest();
    health->acknowledge();
    EXPECT_FALSE(fault.has_changed()) << "acknowledged silently";
    EXPECT_EQ(fault.latest(), std::nullopt);
}

struct CenterFixture {
    live_stream::LiveStream stream;
    std::shared_ptr<notification_test::RecordingSink> sink = std::make_shared<notification_test::RecordingSink>();
    notification::NotificationCenter center {stream, {}, platform::WallClock::fixed_at(5'000'000)};
    CenterFixture() { stream.subscribe(sink); }
};

TEST(SafetyNotice, TitleBodyAndRouteByWhetherTheModeWasSwitched)
{
    // 199 ASCII bytes and then a three-byte character across the 200-byte mark, 300 bytes in all.
    std::string long_message(199, 'x');
    long_message += "\u20ac";
    long_message += std::string(300 - long_message.size(), 'y');
    struct Case {
        const char* name;
        bool switched;
        std::string message;
        std::string title;
        std::string consequence;
        std::string quoted;
    };
    const Case cases[] = {
        {"blocking", false, "reasoning is mandatory", "Auto-mode safety screen failing", "and every action it was asked to screen is being blocked",
         "reasoning is mandatory"},
        {"switched", true, "bad", "Auto mode switched to custom mode",
         "so the standing permission mode was switched from auto to custom mode \u2014 your rules still apply, but nothing is screening what "
         "they don't cover",
         "bad"},
        {"a long message is cut before the character that crosses 200 bytes", false, long_message, "Auto-mode safety screen failing",
         "and every action it was asked to screen is being blocked", std::string(199, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CenterFixture f;
        const SafetyScreenFault fault {.message = c.message, .model = "acme/fast", .upstream = "Acme"};
        EXPECT_TRUE(raise_safety_notice(f.center, fault, c.switched));
        EXPECT_FALSE(raise_safety_notice(f.center, fault, !c.switched)) << "a listed notice stays as it is";
        const auto listed = f.center.list();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].kind, notification::NotificationKind::Safety);
        EXPECT_EQ(listed[0].title, c.title);
        EXPECT_EQ(listed[0].body, "The safety screen's model (acme/fast via Acme) rejected 3 screening calls in a row, " + c.consequence +
                                      ". Likely cause: that model cannot run with reasoning switched off, which the screen requires. Rebind "
                                      "the auto-mode safety role in Settings, then switch back to auto mode. Upstream said: " +
                                      c.quoted);
        EXPECT_EQ(listed[0].project, std::nullopt);
        const auto raised = f.sink->events().at(0);
        EXPECT_EQ(raised.at("route"), nlohmann::json::parse(R"({"kind":"models","role":"auto_mode_safety"})"));
    }
}

TEST(SafetyNotice, Summary)
{
    const SafetyScreenFault fault {.message = "m", .model = "acme/fast", .upstream = "Acme"};
    EXPECT_EQ(safety_degrade_summary(fault, true),
              "Auto-mode safety screen is failing \u2014 its model (acme/fast via Acme) keeps rejecting screening calls (it likely cannot run "
              "with reasoning off), and the standing permission mode was switched from auto to custom mode. Rebind the safety role in "
              "Settings, then switch back to auto mode.");
    EXPECT_EQ(safety_degrade_summary(fault, false),
              "Auto-mode safety screen is failing \u2014 its model (acme/fast via Acme) keeps rejecting screening calls (it likely cannot run "
              "with reasoning off), and auto-screened actions are being blocked. Rebind the safety role in Settings, then switch back to auto "
              "mode.");
}

TEST(SafetyNotice, ClearingResetsTheScreenWhetherOrNotANoticeIsListed)
{
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed);
        CenterFixture f;
        const auto health = SafetyScreenHealth::create();
        auto fault = health->subscribe_fault();
        for (int i = 0; i < 3; ++i)
            health->on_screen_rejected("m", "u", "e");
        ASSERT_TRUE(fault.latest().has_value());
        if (listed) {
            EXPECT_TRUE(raise_safety_notice(f.center, *health->subscribe_fault().latest(), false));
        }
        health->on_screen_rejected("m", "u", "e");

        clear_safety_notice(f.center, *health);
        EXPECT_TRUE(f.center.list().empty());
        EXPECT_EQ(f.sink->types().size(), listed ? 2u : 0u);
        EXPECT_FALSE(fault.has_changed());
        EXPECT_EQ(fault.latest(), std::nullopt);
        health->on_screen_rejected("m", "u", "e");
        health->on_screen_rejected("m", "u", "e");
        EXPECT_FALSE(fault.has_changed()) << "the streak starts again from zero";
    }
}

} // namespace
} // namespace vudivir_iduz::safety_degrade

namespace vudivir_iduz::safety_degrade {
namespace {

TEST(NotificationDismissal, AcknowledgesTheConditionBehindCreditAndSafetyNotices)
{
    struct Case {
        const char* name;
        notification::NotificationKind kind;
        bool credit_acknowledged;
        bool safety_acknowledged;
    };
    const Case cases[] = {
        {"credit", notification::NotificationKind::Credit, true, false},
        {"safety", notification::NotificationKind::Safety, false, true},
        {"budget", notification::NotificationKind::Budget, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CenterFixture f;
        const auto credit = CreditHealth::create();
        const auto safety = SafetyScreenHealth::create();
        credit->on_call_succeeded();
        for (int i = 0; i < 3; ++i)
            safety->on_screen_rejected("m", "u", "e");
        ASSERT_TRUE(f.center.raise(c.kind, "k", "t", "", std::nullopt, notification::NotificationRoute {notification::NotificationRoute::Credits {}}));

        EXPECT_EQ(dismiss_notification(f.center, *credit, *safety, 99), std::nullopt);
        EXPECT_TRUE(credit->subscribe_succeeding().latest()) << "an unknown id acknowledges nothing";

        const auto dismissed = dismiss_notification(f.center, *credit, *safety, 1);
        ASSERT_TRUE(dismissed.has_value());
        EXPECT_EQ(dismissed->key, std::optional<std::string>("k"));
        EXPECT_EQ(credit->subscribe_succeeding().latest(), !c.credit_acknowledged);
        EXPECT_EQ(safety->subscribe_fault().latest().has_value(), !c.safety_acknowledged);
        EXPECT_TRUE(f.center.list().empty());
    }
}

} // namespace
} // namespace vudivir_iduz::safety_degrade
