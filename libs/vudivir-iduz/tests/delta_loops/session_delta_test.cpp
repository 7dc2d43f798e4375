// The session and conversation delta loops and notification seeding, on a host booted through
// `start_host` with its loops started by `supervisor_start`: roster changes published on the real
// registry, real task logs, the real conversation index, a second boot over the same data folder.
#include "delta_loops/loop_fixture.h"

#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/state/project_registry.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform/uuid.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::delta_loops {
namespace {

namespace registry = zerudur_runtime::registry;
namespace schema = zerudur_events::schema;
namespace recovery_test = state::bootstrap::recovery::test;
using test_support::BootedHost;

schema::HumanEscalation agent_escalation(std::string summary)
{
    return schema::HumanEscalation {schema::HumanEscalation::AgentEscalation {std::move(summary)}};
}

void add_live(registry::StandardCoordinatorRegistry& coordinator, const registry::SessionSummary& summary)
{
    auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
    registry::LiveEntry entry {.inbound = sender};
    entry.summary = summary;
    coordinator.with_roster([&](registry::Roster& roster) { roster.live.insert_or_assign(summary.handle, std::move(entry)); });
}

bool has_notification(notification::NotificationCenter& center, live_event::NotificationKind kind, std::string_view title_part)
{
    for (const auto& listed : center.list()) {
        if (listed.kind == kind && listed.title.find(title_part) != std::string::npos)
            return true;
    }
    return false;
}

// Whoever reads the stream sees the roster's life in order: spawned, archived, frozen on an
// escalation waiting for the operator (posted, notified, attention), back to nominal, ended.
TEST(SessionDelta, RosterChangesReachTheInterfaceInOrder)
{
    recovery_test::DataDir dir;
    // The frozen session's log: genesis, then a freeze that waits for the operator's ruling.
    const auto frozen = dir.session(schema::AgentRole::Implementer, std::nullopt,
                                    {schema::AwaitingHumanEntered {agent_escalation("needs a decision on the schema"), 1'000}});
    BootedHost host(dir.path());
    ASSERT_TRUE(host.ok());
    host.start_loops();
    auto& coordinator = *host.state().runtime.factory.registry;

    const registry::SessionSummary summary {.name = "Implementer", .handle = frozen.handle, .role = schema::AgentRole::Implementer};
    add_live(coordinator, summary);
    const auto spawned = host.eventually([&] { coordinator.publish_roster_change(registry::roster_change::Spawned {summary}); }, "sessionSpawned");
    ASSERT_TRUE(spawned);
    EXPECT_EQ(spawned->at("session").at("sessionId"), frozen.handle);
    EXPECT_EQ(spawned->at("session").at("role"), "peer");
    EXPECT_EQ(spawned->at("session").at("agentType"), "implementer");
    EXPECT_EQ(spawned->at("session").at("liveness"), "live");
    const auto liveness = host.next("livenessChanged");
    ASSERT_TRUE(liveness);
    EXPECT_EQ(liveness->at("liveness"), "live");

    coordinator.publish_roster_change(registry::roster_change::ArchivedChanged {{frozen.handle}, 1});
    const auto archived = host.next("sessionArchivedChanged");
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->at("archived"), true);

    coordinator.publish_roster_change(registry::roster_change::Frozen {frozen.handle, frozen.task});
    const auto posted = host.next("escalationPosted");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->at("entry").at("why"), "needs a decision on the schema");
    const auto attention = host.next("statusChanged");
    ASSERT_TRUE(attention);
    EXPECT_EQ(attention->at("state"), "attention");
    EXPECT_TRUE(has_notification(*host.state().notifications, live_event::NotificationKind::Escalation, "Awaiting your decision"));

    // Upserted again, no longer frozen: nominal before the new view.
    coordinator.publish_roster_change(registry::roster_change::Spawned {summary});
    const auto nominal = host.next("statusChanged");
    ASSERT_TRUE(nominal);
    EXPECT_EQ(nominal->at("state"), "nominal");
    ASSERT_TRUE(host.next("sessionSpawned"));

    coordinator.publish_roster_change(registry::roster_change::Ended {frozen.handle});
    const auto ended = host.next("sessionEnded");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at("sessionId"), frozen.handle);
}

// A session gone dormant whose turn was running: the turn ends for the interface first.
TEST(SessionDelta, ASessionGoneDormantLosesItsRunningTurnFirst)
{
    recovery_test::DataDir dir;
    BootedHost host(dir.path());
    ASSERT_TRUE(host.ok());
    host.start_loops();
    auto& coordinator = *host.state().runtime.factory.registry;
    const auto handle = zerudur_runtime::factory::make_session_handle("implementer", platform::new_uuid_v7());
    coordinator.with_roster([&](registry::Roster& roster) {
        registry::DormantEntry entry {};
        entry.summary.handle = handle;
        roster.dormant.insert_or_assign(handle, std::move(entry));
    });
    // Once the loop listens, the session goes dormant while its turn runs.
    ASSERT_TRUE(host.eventually([&] { coordinator.publish_roster_change(registry::roster_change::ArchivedChanged {{handle}, 0}); },
                                "sessionArchivedChanged"));
    host.state().live_projection->set_turn_active(handle, true);
    coordinator.publish_roster_change(registry::roster_change::WentDormant {handle});
    const auto turn = host.next("turnActive");
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->at("active"), false);
    const auto liveness = host.next("livenessChanged");
    ASSERT_TRUE(liveness);
    EXPECT_EQ(liveness->at("liveness"), "dormant");
    EXPECT_EQ(liveness->at("dormant"), true);
    EXPECT_FALSE(host.state().live_projection->turn_active(handle));
}

TEST(ConversationDelta, ConversationChangesBecomeUpsertsAndRemovals)
{
    recovery_test::DataDir dir;
    BootedHost host(dir.path());
    ASSERT_TRUE(host.ok());
    host.start_loops();
    auto& conversations = *host.state().conversations;
    const zerudur_events::TaskId clone {platform::new_uuid_v7()};
    // Once the loop listens: a new conversation, titled from its first message.
    ASSERT_TRUE(host.eventually([&] { conversations.touch_and_persist(zerudur_events::TaskId {platform::new_uuid_v7()}, "warm-up", 1'000); },
                                "conversationUpserted"));

    conversations.touch_and_persist(clone, "Plan the release notes", 5'000);
    const auto upserted = host.next("conversationUpserted", [&](const auto& event) { return event.at("conversation").at("id") == clone.to_string(); });
    ASSERT_TRUE(upserted);
    EXPECT_EQ(upserted->at("conversation").at("id"), clone.to_string());
    EXPECT_EQ(upserted->at("conversation").at("title"), "Plan the release notes");

    ASSERT_TRUE(conversations.remove(clone));
    const auto removed = host.next("conversationRemoved");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("conversationId"), clone.to_string());
}

// A fresh body announces every project; a change for a project the index no longer lists, or a
// deletion, is a removal that takes the project's budget notice with it.
TEST(ProjectDelta, AFreshBodyAnnouncesEveryProjectAndARemovalClearsItsBudgetNotice)
{
    recovery_test::DataDir dir;
    std::filesystem::create_directories(dir.path() / "src" / "alpha");
    BootedHost host(dir.path());
    ASSERT_TRUE(host.ok());
    const auto opened = host.state().projects->open_project(dir.path() / "src" / "alpha", "alpha");
    ASSERT_TRUE(std::holds_alternative<state::ProjectOpened>(opened));
    const auto project = std::get<state::ProjectOpened>(opened).id;
    host.start_loops();
    const auto upserted = host.next("projectUpserted");
    ASSERT_TRUE(upserted);
    EXPECT_EQ(upserted->at("project").at("id"), project.to_string());
    EXPECT_EQ(upserted->at("project").at("name"), "alpha");

    host.state().notifications->raise(live_event::NotificationKind::Budget, project.to_string(), "Budget cap reached", "Paused", "alpha",
                                      live_event::NotificationRoute {live_event::NotificationRoute::SpendLimits {}});
    host.state().runtime.factory.registry->publish_project_change(
        registry::ProjectChange {.project = project, .kind = registry::ProjectChangeKind::Deleted});
    const auto removed = host.next("projectRemoved");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("projectId"), project.to_string());
    EXPECT_TRUE(host.state().notifications->list().empty());
}

// What waited for the operator when the host stopped is a notification again after the next start,
// and an escalation found both in the inbox scan and in the live projection is raised once.
TEST(NotificationSeed, ASecondBootRaisesTheFrozenEscalationsAndOpenQuestionsAgain)
{
    recovery_test::DataDir dir;
    {
        BootedHost first(dir.path());
        ASSERT_TRUE(first.ok());
        EXPECT_TRUE(first.state().notifications->list().empty());
    }
    dir.session(schema::AgentRole::Implementer, std::nullopt,
                {schema::AwaitingHumanEntered {agent_escalation("the migration would drop a table"), 2'000}});
    const auto asking = dir.session(
        schema::AgentRole::Designer, std::nullopt,
        {schema::UserQuestionPosed {
            .questions = {schema::UserQuestion {.question_id = "q1", .header = "Pick", .prompt = "Which palette?", .options = {}, .multi_select = false},
                          schema::UserQuestion {.question_id = "q2", .header = "Pick", .prompt = "Which font?", .options = {}, .multi_select = false}},
            .posed_at_epoch_micros = platform::now_epoch_micros(),
        }});

    BootedHost second(dir.path());
    ASSERT_TRUE(second.ok());
    second.start_loops();
    ASSERT_TRUE(second.next("notificationRaised", [](const nlohmann::json& event) { return event.at("kind") == "question"; }));
    const auto listed = second.state().notifications->list();
    std::size_t escalations = 0;
    std::size_t questions = 0;
    for (const auto& notification : listed) {
        if (notification.kind == live_event::NotificationKind::Escalation) {
            ++escalations;
            EXPECT_EQ(notification.body, "the migration would drop a table");
        }
        if (notification.kind == live_event::NotificationKind::Question) {
            ++questions;
            EXPECT_EQ(notification.body, "Which palette?") << "built from the first unanswered question";
        }
    }
    EXPECT_EQ(escalations, 1u);
    EXPECT_EQ(questions, 1u);
    (void)asking;
}

} // namespace
} // namespace vudivir_iduz::delta_loops
