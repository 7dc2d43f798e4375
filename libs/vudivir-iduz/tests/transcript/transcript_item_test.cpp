// Transcript items: one stored event to one item JSON (a table covering every shown kind and the
// exclusions), the output cut on character boundaries, the session kind labels, and the live form
// published through a real hub to a subscribed sink.
#include "vudivir_iduz/transcript/transcript_item.h"

#include "vudivir_iduz/live_stream.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/memory.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/tool.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vudivir_iduz::transcript {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::StoredEvent;
using PS = schema::PromptSource;

constexpr std::string_view kSession = "implementer-0191c1a2-7b3c-7d4e-8f50-000000000001";
constexpr std::string_view kOther = "leader-0191c1a2-7b3c-7d4e-8f50-000000000002";
// 1700000000123 ms, plus 456 µs that the item's time drops.
constexpr std::int64_t kCreated = 1'700'000'000'123'456;

StoredEvent stored(schema::EventPayload payload, std::string actor = "operator:desktop", zerudur_events::EventSeq seq = 7)
{
    StoredEvent event;
    event.seq = seq;
    event.kind = std::string(payload.kind());
    event.payload = std::move(payload);
    event.actor_id = std::move(actor);
    event.created_at = kCreated;
    return event;
}

schema::EventPayload prompt(PS source, std::optional<std::int64_t> sent = std::nullopt, std::vector<std::string> refs = {})
{
    return schema::PromptReceived {std::move(source), "hello", std::move(refs), sent};
}

schema::EventPayload mail(std::vector<schema::BusAudience> audience, std::int64_t sent)
{
    schema::BusMessage message;
    message.audience = std::move(audience);
    message.body = "status?";
    message.sender_role = schema::SenderRole::Leader;
    message.sent_at_epoch_micros = sent;
    return schema::AgentMessage {std::move(message)};
}

std::string agent_actor(std::string_view handle) { return "agent:" + std::string(handle) + ":leader"; }

schema::ToolStatus failed(std::string reason) { return schema::ToolStatus {schema::ToolStatus::Failed {std::move(reason)}}; }

TEST(TranscriptItem, EncodesEachShownEventExactly)
{
    schema::RecalledHit hit {42, "likes tabs", "long", "project", std::string("preference"), "operator", std::nullopt, "fact", 1'600'000'000'000'000};
    schema::RecalledHit bare {43, "x", "short", "task", std::nullopt, "agent", std::string("agent:a:leader"), "note", 5};
    platform::codec::JsonValue args {platform::codec::JsonValue::Object {{"path", "a.txt"}, {"n", 2}}};

    struct Case {
        std::string_view name;
        StoredEvent event;
        std::optional<std::string_view> json;
    };
    const Case cases[] = {
        {"operator prompt has no handle", stored(prompt(PS {PS::Operator {"desktop"}}, std::nullopt, {"r1", "r2"})),
            R"({"kind":"message","id":"7","author":"operator","text":"hello","ts":"1700000000123","clientRefs":["r1","r2"]})"},
        {"sent time before the event is shown", stored(prompt(PS {PS::Operator {"phone"}}, 1'700'000'000'122'999)),
            R"({"kind":"message","id":"7","author":"operator","text":"hello","ts":"1700000000123","sentTs":"1700000000122","clientRefs":[]})"},
        {"sent time in the same millisecond is not", stored(prompt(PS {PS::Operator {"phone"}}, 1'700'000'000'123'000)),
            R"({"kind":"message","id":"7","author":"operator","text":"hello","ts":"1700000000123","clientRefs":[]})"},
        {"zero sent time is not", stored(prompt(PS {PS::Operator {"phone"}}, 0)),
            R"({"kind":"message","id":"7","author":"operator","text":"hello","ts":"1700000000123","clientRefs":[]})"},
        {"agent prompt carries role label and handle", stored(prompt(PS {PS::Agent {std::string(kOther), schema::SenderRole::Worker}})),
            R"({"kind":"message","id":"7","author":"peer","text":"hello","ts":"1700000000123","clientRefs":[],"authorHandle":"leader-0191c1a2-7b3c-7d4e-8f50-000000000002"})"},
        {"zerudur monitor event is shown", stored(prompt(PS {PS::Zerudur {schema::ZerudurReason::MonitorEvent, std::string("leader-x")}})),
            R"({"kind":"message","id":"7","author":"zerudur","text":"hello","ts":"1700000000123","clientRefs":[],"authorHandle":"leader-x"})"},
        {"zerudur resume is hidden", stored(prompt(PS {PS::Zerudur {schema::ZerudurReason::Resume, std::nullopt}})), std::nullopt},
        {"zerudur mail is hidden", stored(prompt(PS {PS::Zerudur {schema::ZerudurReason::Mail, std::nullopt}})), std::nullopt},
        {"answer text by the session label", stored(schema::AssistantTextAppended {"done"}),
            R"({"kind":"message","id":"7","author":"peer","text":"done","ts":"1700000000123","clientRefs":[]})"},
        {"thinking", stored(schema::AssistantThinkingAppended {"hmm\n\"q\"", true}),
            R"({"kind":"thinking","id":"7","author":"peer","text":"hmm\n\"q\"","ts":"1700000000123"})"},
        {"mail from another agent", stored(mail({schema::BusAudience {schema::BusAudience::Handle {std::string(kSession)}}}, 1'700'000'000'000'000), agent_actor(kOther)),
            R"({"kind":"message","id":"7","author":"leader","text":"status?","ts":"1700000000123","sentTs":"1700000000000","clientRefs":[],"authorHandle":"leader-0191c1a2-7b3c-7d4e-8f50-000000000002"})"},
        {"own mail to the operator", stored(mail({schema::BusAudience {schema::BusAudience::User {}}}, 0), agent_actor(kSession)),
            R"({"kind":"message","id":"7","author":"leader","text":"status?","ts":"1700000000123","clientRefs":[],"authorHandle":"implementer-0191c1a2-7b3c-7d4e-8f50-000000000001"})"},
        {"own mail to agents only is hidden", stored(mail({schema::BusAudience {schema::BusAudience::All {}}}, 0), agent_actor(kSession)), std::nullopt},
        {"tool call keeps its arguments", stored(schema::ToolUseAppended {"Read", "c1", args}),
            R"({"kind":"tool","id":"7","action":"Read","args":{"n":2,"path":"a.txt"},"ts":"1700000000123"})"},
        {"tool result", stored(schema::ToolResultAppended {5, "line", schema::ToolStatus {schema::ToolStatus::Ok {}}}),
            R"({"kind":"toolResult","id":"7","causedBy":"5","ok":true,"output":"line","truncated":false,"sizeBytes":4,"ts":"1700000000123"})"},
        {"failed empty result has no output", stored(schema::ToolResultAppended {5, "", failed("denied")}),
            R"({"kind":"toolResult","id":"7","causedBy":"5","ok":false,"error":"denied","truncated":false,"sizeBytes":0,"ts":"1700000000123"})"},
        {"offloaded result", stored(schema::ToolResultOffloaded {5, schema::OffloadRef {"blake3-" + std::string(64, 'a'), 90000, "p"}, schema::ToolStatus {schema::ToolStatus::Ok {}}, "head"}),
            R"({"kind":"toolResult","id":"7","causedBy":"5","ok":true,"output":"head","truncated":true,"sizeBytes":90000,"offloadRef":"blake3-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ts":"1700000000123"})"},
        {"interrupted", stored(schema::AssistantInterrupted {"operator stop"}),
            R"({"kind":"interrupted","id":"7","reason":"operator stop","ts":"1700000000123"})"},
        {"failure without plan", stored(schema::TurnFailed {"no credits", schema::TurnFailureKind::OutOfCredits, std::nullopt}),
            R"({"kind":"failed","id":"7","reason":"no credits","cause":"OutOfCredits","ts":"1700000000123"})"},
        {"failure of a plan", stored(schema::TurnFailed {"limit", schema::TurnFailureKind::PlanRateLimited, schema::PlanProvider::MiniMax}),
            R"({"kind":"failed","id":"7","reason":"limit","cause":"PlanRateLimited","planProvider":"minimax","ts":"1700000000123"})"},
        {"compaction", stored(schema::Compaction {}), R"({"kind":"compaction","id":"7","ts":"1700000000123"})"},
        {"recalled memories in stored order", stored(schema::MemoryRecalled {{}, {hit, bare}}),
            R"({"kind":"memoryRecalled","id":"7","memories":[{"id":42,"from":"operator","scope":"project","tier":"long","category":"preference","kind":"fact","recall":"likes tabs","tsMicros":1600000000000000},{"id":43,"from":"agent","scope":"task","tier":"short","source":"agent:a:leader","kind":"note","recall":"x","tsMicros":5}],"ts":"1700000000123"})"},
        {"other kinds give nothing", stored(schema::SessionTitleSet {}), std::nullopt},
    };
    const auto label = session_kind_label(kSession, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = build_transcript_item(c.event, label, kSession);
        ASSERT_EQ(item.has_value(), c.json.has_value());
        if (item) {
            EXPECT_EQ(encode_transcript_item(*item), *c.json);
        }
    }
}

TEST(TranscriptItem, CutsOutputOnCharacterBoundaries)
{
    const std::string three_byte = "\xE2\x82\xAC"; // the euro sign
    struct Case {
        std::string_view name;
        std::string text;
        std::size_t kept;
        bool truncated;
    };
    const Case cases[] = {
        {"empty", "", 0, false},
        {"exactly the limit", std::string(32768, 'a'), 32768, false},
        {"ascii over the limit", std::string(40000, 'a'), 32768, true},
        {"character across the limit", std::string(32767, 'a') + three_byte + "b", 32767, true},
        {"character ending at the limit", std::string(32765, 'a') + three_byte + "b", 32768, true},
        {"character one past the limit", std::string(32766, 'a') + three_byte, 32766, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = truncate_output(c.text);
        EXPECT_EQ(shown.truncated, c.truncated);
        EXPECT_EQ(shown.output.value_or("").size(), c.kept);
        EXPECT_EQ(shown.output.has_value(), !c.text.empty());
        EXPECT_EQ(c.text.substr(0, c.kept), shown.output.value_or(""));
    }
    // The whole size is reported, not the shown part.
    const auto item = build_transcript_item(
        stored(schema::ToolResultAppended {1, std::string(40000, 'a'), schema::ToolStatus {schema::ToolStatus::Ok {}}}), "peer", kSession);
    const auto& result = std::get<ToolResultItem>(item->value);
    EXPECT_EQ(result.size_bytes, 40000U);
    EXPECT_TRUE(result.truncated);
}

TEST(TranscriptItem, LabelsSessionsByRoleAndDespawnFlag)
{
    const std::string uuid = "-0191c1a2-7b3c-7d4e-8f50-000000000001";
    struct Case {
        std::string id;
        std::optional<bool> despawns;
        std::string_view label;
    };
    const Case cases[] = {
        {"implementer" + uuid, std::nullopt, "peer"},
        {"implementer" + uuid, true, "subagent"},
        {"implementer" + uuid, false, "peer"},
        {"bug-hunter" + uuid, std::nullopt, "subagent"},
        {"bug-hunter" + uuid, false, "peer"},
        {"all-rounder", std::nullopt, "peer"},
        {"tav" + uuid, true, "tav"},
        {"orchestrator" + uuid, std::nullopt, "orchestrator"},
        {"orchestrator" + uuid, false, "orchestrator"},
        {"leader" + uuid, std::nullopt, "leader"},
        {"observer" + uuid, false, "observer"},
        {"ui-designer" + uuid, std::nullopt, "peer"},
        {"plan-reviewer-gaps" + uuid, std::nullopt, "subagent"},
        {"not-a-role" + uuid, std::nullopt, "peer"},
        {"not-a-role" + uuid, true, "subagent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(session_kind_label(c.id, c.despawns), c.label);
    }
}

// The calling thread publishes; the sink's queue is drained on the same thread.
TEST(TranscriptItem, PublishesTurnAppendedFromTheCursorOn)
{
    live_stream::LiveStream hub;
    auto [sink, receiver] = live_stream::QueueLiveSink::open(1);
    hub.subscribe(sink);

    const TranscriptCursor cursor {"peer", 5};
    publish_transcript_append(cursor, stored(schema::AssistantTextAppended {"old"}, "operator:desktop", 4), kSession, hub);
    publish_transcript_append(cursor, stored(schema::SessionTitleSet {}, "operator:desktop", 5), kSession, hub);
    publish_transcript_append(cursor, stored(schema::AssistantTextAppended {"new"}, "operator:desktop", 6), kSession, hub);

    auto received = receiver.try_recv();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(**received,
        R"({"type":"turnAppended","sessionId":"implementer-0191c1a2-7b3c-7d4e-8f50-000000000001","turn":{"kind":"message","id":"6","author":"peer","text":"new","ts":"1700000000123","clientRefs":[]}})");
    EXPECT_FALSE(receiver.try_recv().has_value());
}

} // namespace
} // namespace vudivir_iduz::transcript
