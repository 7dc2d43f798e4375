// Zerudur notices appended to a real task log and read back; a log that is shutting down refuses.
#include "vudivir_iduz/zerudur_notice/zerudur_notice.h"

#include "platform/uuid.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vudivir_iduz::zerudur_notice {
namespace {

namespace schema = zerudur_events::schema;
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

TEST(ZerudurNotice, IsAnOutboundMessageToTheOperatorUnderTheCallersLabel)
{
    struct Case {
        const char* name;
        std::string text;
        std::string_view actor;
    };
    const Case cases[] = {
        {"a workflow end", "The workflow ended: all phases passed.", kWorkflowEndActor},
        {"an empty text is appended as it is", "", kCreditAlertActor},
    };
    TaskLog task;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seq = append_zerudur_notice(c.text, task.log->writer, std::string(c.actor));
        ASSERT_TRUE(seq) << seq.error().to_string();
        const auto events = task.events();
        ASSERT_FALSE(events.empty());
        const auto& stored = events.back();
        EXPECT_EQ(stored.seq, *seq);
        EXPECT_EQ(stored.kind, "bus.outbound_send");
        EXPECT_EQ(stored.actor_id, c.actor);
        ASSERT_TRUE(stored.payload.is<schema::OutboundSend>());
        const auto& message = std::get<schema::OutboundSend>(stored.payload.value).message;
        const schema::BusMessage expected {.audience = {schema::BusAudience {schema::BusAudience::User {}}},
                                           .body = c.text,
                                           .expected = {},
                                           .references = {},
                                           .reply_to = std::nullopt,
                                           .expires_at_epoch_micros = std::nullopt,
                                           .sender_role = schema::SenderRole::Worker,
                                           .sent_at_epoch_micros = 0,
                                           .relation = std::nullopt,
                                           .origin = schema::BusOrigin::Agent};
        EXPECT_EQ(message, expected);
    }
}

TEST(ZerudurNotice, ALogThatShutDownRefusesAndKeepsNothing)
{
    TaskLog task;
    const auto writer = task.log->writer;
    ASSERT_TRUE(append_zerudur_notice("first", writer, std::string(kHumanEdgeActor)));
    task.log->close();
    const auto refused = append_zerudur_notice("second", writer, std::string(kHumanEdgeActor));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, zerudur_events::EventStoreErrorKind::WriterChannelClosed);
    EXPECT_EQ(task.events().size(), 1u);
}

} // namespace
} // namespace vudivir_iduz::zerudur_notice
