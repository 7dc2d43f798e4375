// The transcript feed items the interface receives come from the host's one encoder; these rows pin
// the forms the interface relies on (keys left out rather than null, the fixed key order).
#include <vudivir_iduz/transcript/transcript_item.h>

#include <gtest/gtest.h>

namespace dovuzuz_uza {
namespace {

using namespace vudivir_iduz::transcript;
namespace schema = zerudur_events::schema;

TEST(TranscriptRecords, FeedItemForms)
{
    struct Case {
        std::string_view name;
        TranscriptItem item;
        std::string_view text;
    };
    const Case cases[] = {
        {"message without send time or handle", {MessageItem {"m1", "operator", "hi", "t", std::nullopt, {}, std::nullopt}},
         R"({"kind":"message","id":"m1","author":"operator","text":"hi","ts":"t","clientRefs":[]})"},
        {"offloaded result", {ToolResultItem {"r1", "c1", true, std::nullopt, std::nullopt, true, 70000, "off/1", "t"}},
         R"({"kind":"toolResult","id":"r1","causedBy":"c1","ok":true,"truncated":true,"sizeBytes":70000,"offloadRef":"off/1","ts":"t"})"},
        {"failure without a plan", {FailedItem {"f1", "slow down", schema::TurnFailureKind::RateLimited, std::nullopt, "t"}},
         R"({"kind":"failed","id":"f1","reason":"slow down","cause":"RateLimited","ts":"t"})"},
        {"failure naming a plan", {FailedItem {"f2", "sign in", schema::TurnFailureKind::PlanAuth, schema::PlanProvider::Kimi, "t"}},
         R"({"kind":"failed","id":"f2","reason":"sign in","cause":"PlanAuth","planProvider":"kimi","ts":"t"})"},
        {"tool args kept as sent", {ToolItem {"c1", "Bash", platform::codec::JsonValue(nullptr), "t"}},
         R"({"kind":"tool","id":"c1","action":"Bash","args":null,"ts":"t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_transcript_item(c.item), c.text);
    }
    RecalledMemoryItem memory {7, "project", "team", "long", std::nullopt, std::nullopt, "fact", "x", 12};
    EXPECT_EQ(encode_recalled_memory(memory),
        R"({"id":7,"from":"project","scope":"team","tier":"long","kind":"fact","recall":"x","tsMicros":12})");
}

} // namespace
} // namespace dovuzuz_uza
