// The human edge: operator notices appended to a real task log and read back (and the one warning
// of a log that shut down), the ruling error texts, and operator attention for questions over a real
// notification center and live stream, with a recording desktop and a settable clock.
#include "vudivir_iduz/human_edge/human_edge.h"

#include "../notification/recording_sink.h"

#include "platform/blocking_pool.h"
#include "platform/sleep.h"
#include "platform/uuid.h"
#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace vudivir_iduz::human_edge {
namespace {

namespace schema = zerudur_events::schema;
using notification::NotificationKind;
using zerudur_events::writer::EventLog;

struct TaskLog {
    platform_test::TempDir dir;
    zerudur_events::TaskId task {platform::new_uuid_v7()};
    std::filesystem::path path = zerudur_events::store::task_events_db_path(dir.path(), task);
    std::optional<EventLog> log;

    TaskLog()
    {
        std::filesystem::create_directories(path.parent_path());
        auto opened = EventLog::open(path, zerudur_events::store::LogScope::task(task));
        EXPECT_TRUE(opened) << opened.error().to_string();
        log.emplace(std::move(*opened));
    }
    std::vector<zerudur_events::reader::StoredEvent> events() const
    {
        return zerudur_events::reader::EventReader::open(path).value().all_events().value();
    }
};

std::vector<std::string> notice_bodies(const TaskLog& task)
{
    std::vector<std::string> bodies;
    for (const auto& event : task.events()) {
        if (event.kind != "bus.outbound_send")
            continue;
        EXPECT_EQ(event.actor_id, "dovuzuz-uza::human-edge");
        const auto& message = std::get<schema::OutboundSend>(event.payload.value).message;
        EXPECT_EQ(message.audience, (std::vector<schema::BusAudience> {schema::BusAudience {schema::BusAudience::User {}}}));
        bodies.push_back(message.body);
    }
    std::ranges::sort(bodies);
    return bodies;
}

TEST(OperatorNotice, AppendsUnderTheHumanEdgesLabelOnItsOwnJob)
{
    TaskLog task;
    platform::BlockingPool pool("notice-test", 2);
    // Two notices on their own jobs: nobody waits for them, both land (in either order).
    start_operator_notice(pool, "The operator paused this project.", task.log->writer);
    start_operator_notice(pool, "The operator is back.", task.log->writer);
    pool.shutdown();
    EXPECT_EQ(notice_bodies(task), (std::vector<std::string> {"The operator is back.", "The operator paused this project."}));
}

TEST(OperatorNotice, ALogWhoseWriterShutDownGivesExactlyOneWarning)
{
    TaskLog task;
    const auto writer = task.log->writer;
    task.log->close();
    platform_test::LogCapture capture;
    append_operator_notice("lost", writer);
    const auto lines = capture.lines();
    std::size_t warnings = 0;
    for (const auto& line : lines)
        if (line.find("human-edge operator notice append failed") != std::string::npos) {
            ++warnings;
            EXPECT_NE(line.find("WARN"), std::string::npos) << line;
            EXPECT_NE(line.find("error="), std::string::npos) << line;
        }
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(notice_bodies(task).empty());
}

TEST(FrozenRulingError, DisplayTexts)
{
    const std::pair<FrozenRulingError, std::string_view> cases[] = {
        {{FrozenRulingErrorKind::EmptyRationale}, "operator rationale must not be empty"},
        {{FrozenRulingErrorKind::NoReadableFrozenLog}, "no readable frozen session log for that task id"},
        {{FrozenRulingErrorKind::NotPendingFreeze}, "that escalation is no longer the session's pending freeze — it may already be resolved"},
        {FrozenRulingError::other("event store error: sqlite error: disk I/O error"), "event store error: sqlite error: disk I/O error"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.to_string(), text);
}

// Operator attention: one center over one hub, a project lookup that knows one project, a clock the
// test moves and a desktop that records.
class Attention : public ::testing::Test {
protected:
    Attention()
    {
        stream.subscribe(sink);
        edge = std::make_unique<HumanEdgeState>(HumanEdgeState::Parts {
            .notifications = center,
            .project_names = [this](const zerudur_events::ProjectId& id) -> std::optional<std::string> {
                if (id == project)
                    return "Billing";
                return std::nullopt;
            },
            .desktop = [this](std::string title, std::string body) {
                std::lock_guard lock(mutex);
                desktop.push_back(title + (body.empty() ? "" : "|" + body));
            },
            .clock = platform::WallClock([this] { return now.load(); }),
        });
    }

    std::vector<std::string> shown()
    {
        std::lock_guard lock(mutex);
        return desktop;
    }
    std::vector<notification::NotificationRecord> asks() const
    {
        std::vector<notification::NotificationRecord> out;
        for (auto& record : center->list())
            if (record.kind == NotificationKind::Ask)
                out.push_back(record);
        return out;
    }

    live_stream::LiveStream stream;
    std::shared_ptr<notification_test::RecordingSink> sink = std::make_shared<notification_test::RecordingSink>();
    std::shared_ptr<notification::NotificationCenter> center =
        std::make_shared<notification::NotificationCenter>(stream, [](const platform::Uuid&) { return std::nullopt; });
    zerudur_events::ProjectId project {platform::new_uuid_v7()};
    std::atomic<std::int64_t> now {1'800'000'000'000'000};
    std::mutex mutex;
    std::vector<std::string> desktop;
    std::unique_ptr<HumanEdgeState> edge;

    const std::string reviewer = "plan-reviewer-gaps-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";
    const std::string tav = "tav-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e20";
};

TEST_F(Attention, AQuestionRaisesAnAskNoticeAndOneDesktopNotice)
{
    edge->notify_question_posed(reviewer, project, "  Should the retry budget be per call or per turn?  ");
    const auto listed = asks();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "Plan reviewer gaps needs you");
    EXPECT_EQ(listed[0].body, "Should the retry budget be per call or per turn?");
    EXPECT_EQ(listed[0].project, "Billing");
    EXPECT_EQ(listed[0].route, (notification::NotificationRoute {notification::NotificationRoute::Session {.session_id = reviewer, .design_changes = false}}));
    EXPECT_EQ(shown(), (std::vector<std::string> {"Billing · Plan reviewer gaps needs you: Should the retry budget be per call or per turn?"}));

    // A second question while the first notice is listed replaces it, with no second desktop notice.
    edge->notify_question_posed(reviewer, project, std::string(200, 'x'));
    ASSERT_EQ(asks().size(), 1u);
    EXPECT_EQ(asks()[0].body, std::string(160, 'x') + "…");
    EXPECT_EQ(shown().size(), 1u);

    // Without a project (or one the registry does not know) the desktop text has no project part.
    edge->notify_question_posed(tav, std::nullopt, "Which project first?");
    edge->notify_question_posed(tav, zerudur_events::ProjectId {platform::new_uuid_v7()}, "And then?");
    EXPECT_EQ(shown().back(), "Tav needs you: Which project first?");
    EXPECT_EQ(shown().size(), 2u);
    const auto types = sink->types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "notificationRaised"), 4);
}

TEST_F(Attention, FocusAndTheQuietHourAfterAnOperatorMessage)
{
    // The operator is looking at the session: nothing is raised.
    edge->set_focused_session(reviewer);
    edge->notify_question_posed(reviewer, std::nullopt, "Proceed?");
    EXPECT_TRUE(asks().empty());
    edge->set_focused_session(std::nullopt);

    edge->notify_question_posed(reviewer, std::nullopt, "Proceed?");
    ASSERT_EQ(asks().size(), 1u);
    // The operator writes to the session: its notice goes and it stays quiet for an hour.
    edge->note_operator_message(reviewer, now.load());
    EXPECT_TRUE(asks().empty());
    now += kQuietWindowMicros - 1;
    edge->notify_question_posed(reviewer, std::nullopt, "Still proceed?");
    EXPECT_TRUE(asks().empty());
    now += 1;
    edge->notify_question_posed(reviewer, std::nullopt, "Still proceed?");
    EXPECT_EQ(asks().size(), 1u);
    EXPECT_EQ(shown().size(), 2u);

    // A message to another session an hour later drops the old entry; the quiet hour is per session.
    edge->note_operator_message(tav, now.load());
    edge->notify_question_posed(tav, std::nullopt, "Ready?");
    EXPECT_EQ(asks().size(), 1u);
}

} // namespace
} // namespace vudivir_iduz::human_edge
