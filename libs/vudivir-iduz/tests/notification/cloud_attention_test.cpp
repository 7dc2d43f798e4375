// Cloud attention records raised as `cloud` notifications in a real center: keys, routes, texts.
#include "vudivir_iduz/notification/cloud_attention.h"

#include "recording_sink.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::notification {
namespace {

const platform::Uuid kBox = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-0000000000b1").value();
const platform::Uuid kOperation = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-0000000000c2").value();
const platform::Uuid kProject = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-0000000000d3").value();

struct Fixture {
    live_stream::LiveStream stream;
    std::shared_ptr<notification_test::RecordingSink> sink = std::make_shared<notification_test::RecordingSink>();
    NotificationCenter center {stream, {}, platform::WallClock::fixed_at(9'000'000)};
    Fixture() { stream.subscribe(sink); }
};

CloudAttention attention(CloudAttentionKind kind, std::optional<platform::Uuid> related = std::nullopt,
                         std::optional<platform::Uuid> target = std::nullopt)
{
    return CloudAttention {.title = "Box export failed", .body = "The export stopped.", .detail = std::nullopt, .subject = kBox,
                           .related = related, .target = target, .kind = kind};
}

TEST(CloudAttention, KeysNameTheKindTheSubjectAndTheRelatedIdentity)
{
    struct Case {
        const char* name;
        CloudAttention record;
        std::string key;
    };
    const Case cases[] = {
        {"operation failed without related ends in a bar", attention(CloudAttentionKind::OperationFailed),
         "operation-failed|0191c1a2-7b3c-7d4e-8f50-0000000000b1|"},
        {"with related", attention(CloudAttentionKind::NeedsYou, kOperation),
         "needs-you|0191c1a2-7b3c-7d4e-8f50-0000000000b1|0191c1a2-7b3c-7d4e-8f50-0000000000c2"},
        {"unavailable", attention(CloudAttentionKind::Unavailable), "unavailable|0191c1a2-7b3c-7d4e-8f50-0000000000b1|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloud_attention_key(c.record), c.key);
        Fixture f;
        raise_cloud_attention_notices(f.center, std::span(&c.record, 1));
        const auto dismissed = f.center.dismiss(1);
        ASSERT_TRUE(dismissed.has_value());
        EXPECT_EQ(dismissed->key, std::optional(c.key)) << "listed under that key";
    }
}

TEST(CloudAttention, OneNoticePerRecordRoutedToTheBoxOrTheTargetProject)
{
    Fixture f;
    auto with_detail = attention(CloudAttentionKind::OperationFailed, kOperation, kProject);
    with_detail.detail = "resize to 4 GB";
    const std::vector<CloudAttention> records {attention(CloudAttentionKind::NeedsYou), with_detail,
                                               attention(CloudAttentionKind::NeedsYou)};
    raise_cloud_attention_notices(f.center, records);

    const auto listed = f.center.list();
    ASSERT_EQ(listed.size(), 2u) << "the repeated attention stays one notice";
    const auto events = f.sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], nlohmann::json::parse(R"({"type":"notificationRaised","id":1,"kind":"cloud","title":"Box export failed",
        "body":"The export stopped.","since":9000,"route":{"kind":"cloudBox","logicalBoxId":"0191c1a2-7b3c-7d4e-8f50-0000000000b1"}})"));
    EXPECT_EQ(events[1], nlohmann::json::parse(R"({"type":"notificationRaised","id":2,"kind":"cloud","title":"Box export failed",
        "body":"The export stopped.","project":"resize to 4 GB","since":9000,"route":{"kind":"cloudProject",
        "logicalBoxId":"0191c1a2-7b3c-7d4e-8f50-0000000000b1","projectId":"0191c1a2-7b3c-7d4e-8f50-0000000000d3"}})"));

    raise_cloud_attention_notices(f.center, std::span<const CloudAttention> {});
    EXPECT_EQ(f.sink->events().size(), 2u) << "an empty list raises nothing";
}

} // namespace
} // namespace vudivir_iduz::notification
