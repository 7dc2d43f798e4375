// The escalation inbox over real task logs: what waits is listed with its floor and entry, a ruled
// escalation drops out, and an entry's notification is raised once under its id.
#include "vudivir_iduz/rulings/escalation_inbox.h"

#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/project_registry.h"

#include "../support/task_log.h"

#include "platform/blocking_pool.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/schema/payload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <variant>

namespace vudivir_iduz::rulings {
namespace {

namespace schema = zerudur_events::schema;

TEST(EscalationInbox, ListsWhatStillWaitsAndRaisesItsNotice)
{
    platform_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "src" / "greeting");
    const auto projects = state::ProjectRegistry::open(dir.path());
    const auto opened = projects->open_project(dir.path() / "src" / "greeting", "greeting");
    ASSERT_TRUE(std::holds_alternative<state::ProjectOpened>(opened));
    const auto project = std::get<state::ProjectOpened>(opened).id;
    test_support::TaskLog leader(dir.path(), "leader");
    leader.append(schema::EventPayload {schema::SessionScope {.project_id = project, .agent_type = schema::AgentRole::Leader, .workflow = {}}});
    const auto held = leader.append(schema::EventPayload {schema::EscalationParked {
        .reason = schema::HumanEscalation {schema::HumanEscalation::GatedAction {"Bash", "rm -rf build", std::nullopt, "rm -rf build"}},
        .parked_at_epoch_micros = 5'000'000, .pending_tool_use_seq = {}}});
    const auto asked = leader.append(schema::EventPayload {schema::EscalationParked {
        .reason = schema::HumanEscalation {schema::HumanEscalation::AgentEscalation {"which branch?"}}, .parked_at_epoch_micros = 6'000'000, .pending_tool_use_seq = {}}});
    leader.append(schema::EventPayload {schema::RulingApplied {schema::Ruling {
        .escalation_seq = asked, .pending_tool_use_seq = {}, .ruler = {schema::RulerProvenance::Operator {}}, .resolution = {}, .rationale = "main", .decided_at_epoch_micros = 7}}});

    log_fold_cache::SharedLogFoldCache cache;
    platform::BlockingPool pool {"inbox-test", 1};
    auto listed = list_escalation_inbox(dir.path(), cache, &pool);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const auto view = nlohmann::json::parse(listed->front().entry.text);
    const auto id = leader.task().to_string() + ":" + std::to_string(held);
    EXPECT_EQ(view.at("id"), id);
    EXPECT_EQ(view.at("kind"), "held-action");
    EXPECT_EQ(view.at("fromRole"), "leader");
    EXPECT_EQ(view.at("projectId"), project.to_string());
    EXPECT_EQ(view.at("createdAt"), 5000);

    live_stream::LiveStream stream;
    notification::NotificationCenter center(stream, {});
    EXPECT_TRUE(raise_escalation_notification(center, listed->front(), projects.get()));
    EXPECT_FALSE(raise_escalation_notification(center, listed->front(), projects.get()));
    const auto notices = center.list();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, live_event::NotificationKind::Escalation);
    EXPECT_EQ(notices[0].title, view.at("title").get<std::string>());
    EXPECT_EQ(notices[0].body, view.at("why").get<std::string>());
    EXPECT_EQ(notices[0].project, std::optional<std::string> {"greeting"});
    EXPECT_EQ(notices[0].route, (live_event::NotificationRoute {live_event::NotificationRoute::Escalation {id}}));

    // Once ruled, it leaves the list.
    leader.append(schema::EventPayload {schema::RulingApplied {schema::Ruling {
        .escalation_seq = held, .pending_tool_use_seq = {}, .ruler = {schema::RulerProvenance::Operator {}}, .resolution = {}, .rationale = "no", .decided_at_epoch_micros = 8}}});
    auto after = list_escalation_inbox(dir.path(), cache);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
}

// Entries without a readable id raise nothing; a project the registry does not list, or no registry
// at all, raises the notification without a project label.
TEST(EscalationInbox, ANoticeNeedsAnIdAndNamesOnlyAListedProject)
{
    struct Case {
        std::string_view name;
        std::string entry;
        bool with_registry;
        bool raised;
    };
    const auto unknown_project = platform::new_uuid_v7().to_string();
    const Case cases[] = {
        {"not JSON", "{oops", true, false},
        {"not an object", "[1]", true, false},
        {"no id", R"({"title":"t"})", true, false},
        {"id not a string", R"({"id":5})", true, false},
        {"unlisted project", R"({"id":"a:1","title":"t","why":"w","projectId":")" + unknown_project + R"("})", true, true},
        {"no registry", R"({"id":"a:2","title":"t","why":"w","projectId":")" + unknown_project + R"("})", false, true},
    };
    platform_test::TempDir dir;
    const auto projects = state::ProjectRegistry::open(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        live_stream::LiveStream stream;
        notification::NotificationCenter center(stream, {});
        const live_event::EscalationInboxEntry entry {.floor = live_event::EscalationFloor::Operator, .entry = {c.entry}};
        EXPECT_EQ(raise_escalation_notification(center, entry, c.with_registry ? projects.get() : nullptr), c.raised);
        const auto notices = center.list();
        ASSERT_EQ(notices.size(), c.raised ? 1u : 0u);
        if (c.raised) {
            EXPECT_EQ(notices[0].title, "t");
            EXPECT_EQ(notices[0].body, "w");
            EXPECT_EQ(notices[0].project, std::nullopt);
        }
    }
}

} // namespace
} // namespace vudivir_iduz::rulings
