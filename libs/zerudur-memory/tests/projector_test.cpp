// The short-row projection as a table of event batches, the split of large operator prompts, the
// memory summary block and the strict read of evicted seqs.
#include "zerudur_memory/projector.h"

#include "../../zerudur-router/tests/journal/journal_log.h"

#include <gtest/gtest.h>

namespace zerudur_memory {
namespace {

namespace schema = zerudur_events::schema;

ProjectableEvent event(std::int64_t seq, schema::EventPayload payload, std::string actor_role = "worker")
{
    return ProjectableEvent {.payload = std::move(payload), .actor = "x", .actor_role = std::move(actor_role), .seq = seq,
                             .created_at = seq * 10};
}

schema::PromptReceived prompt(schema::PromptSource source, std::string body)
{
    return schema::PromptReceived {.source = std::move(source), .body = std::move(body), .client_refs = {},
                                   .sent_at_epoch_micros = std::nullopt};
}

const schema::PromptSource kOperator {schema::PromptSource::Operator {.channel = "desktop"}};
const schema::PromptSource kAgent {schema::PromptSource::Agent {.handle = "worker-1", .role = schema::SenderRole::Worker}};
const schema::PromptSource kZerudur {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::Mail, .accountable_agent = {}}};

schema::ToolUseAppended tool_use(std::string tool)
{
    return schema::ToolUseAppended {.tool = std::move(tool), .call_id = "c", .args = platform::codec::JsonValue {}};
}

schema::ToolResultAppended tool_result(std::int64_t caused_by, std::string text, bool ok = true)
{
    schema::ToolStatus status;
    if (!ok)
        status.value = schema::ToolStatus::Failed {.reason = "bad"};
    return schema::ToolResultAppended {.caused_by = caused_by, .result_inline = std::move(text), .status = status};
}

schema::BusMessage bus_message(std::string body, std::optional<std::int64_t> reply_to, schema::BusOrigin origin)
{
    schema::BusMessage message;
    message.body = std::move(body);
    message.reply_to = reply_to;
    message.origin = origin;
    return message;
}

const ProjectionContext kContext {.source_event_log = "log-1", .scope = "project:p", .session_id = "s-1", .now = 77};

TEST(ShortRowProjection, EventsYieldTheirRows)
{
    struct Case {
        std::string_view name;
        std::vector<ProjectableEvent> events;
        std::vector<std::string> contents;
        std::vector<ShortRowKind> kinds;
        std::size_t relations = 0;
    };
    const Case cases[] = {
        {"operator prompt", {event(1, prompt(kOperator, "hello"))}, {"hello"}, {ShortRowKind::Prompt}},
        {"agent prompt", {event(1, prompt(kAgent, "do it"))}, {"do it"}, {ShortRowKind::Prompt}},
        {"zerudur prompt", {event(1, prompt(kZerudur, "wake"))}, {}, {}},
        {"thinking", {event(1, schema::AssistantThinkingAppended {.content = "hmm", .headline = false})}, {"hmm"},
         {ShortRowKind::Thinking}},
        {"headline thinking", {event(1, schema::AssistantThinkingAppended {.content = "hmm", .headline = true})}, {}, {}},
        {"text", {event(1, schema::AssistantTextAppended {.content = "done"})}, {"done"}, {ShortRowKind::Text}},
        {"read result", {event(1, tool_use("Read")), event(2, tool_result(1, "file"))}, {}, {}},
        {"bash result", {event(1, tool_use("Bash")), event(2, tool_result(1, "out"))}, {}, {}},
        {"mcp_ result",
         {event(1, tool_use("mcp_search")), event(2, tool_result(1, "found"))},
         {"mcp_search · args_len=4 · status=ok · result=found"},
         {ShortRowKind::ToolCall}},
        {"MCP inside a name",
         {event(1, tool_use("CallMCPTool")), event(2, tool_result(1, "x", false))},
         {"CallMCPTool · args_len=4 · status=err · result=x"},
         {ShortRowKind::ToolCall}},
        {"agent summary",
         {event(1, tool_use("Agent")), event(2, tool_result(1, "long\n\n<MEMORY_SUMMARY>\n  kept this \n</Memory_Summary>"))},
         {"Agent · status=ok · summary=kept this"},
         {ShortRowKind::ToolCall}},
        {"agent without summary",
         {event(1, tool_use("Agent")), event(2, tool_result(1, "plain"))},
         {"Agent · args_len=4 · status=ok · result=plain"},
         {ShortRowKind::ToolCall}},
        {"result without its call", {event(2, tool_result(1, "orphan"))}, {}, {}},
        {"offloaded",
         {event(1, tool_use("WebFetch")),
          event(2, schema::ToolResultOffloaded {.caused_by = 1, .offload = {.offload_ref = "ref", .size_bytes = 9, .preview = "pre"},
                                                .status = {}, .result_inline_head = "h"})},
         {"WebFetch · args_len=4 · status=ok · offload=ref · size=9 · preview=pre"},
         {ShortRowKind::ToolCall}},
        {"zerudur mail", {event(1, schema::AgentMessage {.message = bus_message("m", std::nullopt, schema::BusOrigin::Zerudur)})},
         {}, {}},
        {"reply",
         {event(1, schema::OutboundSend {.message = bus_message("q", std::nullopt, schema::BusOrigin::Agent)}),
          event(2, schema::AgentMessage {.message = bus_message("a", 1, schema::BusOrigin::Agent)})},
         {"q", "a"},
         {ShortRowKind::OutboundSend, ShortRowKind::AgentMessage},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto projected = project_event_to_short_rows(kContext, c.events);
        std::vector<std::string> contents;
        std::vector<ShortRowKind> kinds;
        for (const auto& row : projected.rows) {
            contents.push_back(row.content);
            kinds.push_back(row.kind);
            EXPECT_EQ(row.created_at, 77);
            EXPECT_EQ(row.scope, "project:p");
            EXPECT_EQ(row.source_event_log, "log-1");
        }
        EXPECT_EQ(contents, c.contents);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(projected.relations.size(), c.relations);
    }
}

TEST(ShortRowProjection, LargeOperatorPromptsSplitOnTheEstimate)
{
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    for (int index = 0; index < 30001; ++index)
        accents += e_acute;
    struct Case {
        std::string_view name;
        std::string body;
        schema::PromptSource source;
        std::vector<std::size_t> chunk_bytes;
    };
    const Case cases[] = {
        {"exactly the limit", std::string(120000, 'a'), kOperator, {120000}},
        {"one past", std::string(120004, 'a'), kOperator, {120000, 4}},
        {"wide characters", accents, kOperator, {60000, 2}},
        {"an agent is never split", std::string(200000, 'a'), kAgent, {200000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ProjectableEvent> events {event(5, prompt(c.source, c.body))};
        const auto projected = project_event_to_short_rows(kContext, events);
        ASSERT_EQ(projected.rows.size(), c.chunk_bytes.size());
        for (std::size_t index = 0; index < projected.rows.size(); ++index) {
            EXPECT_EQ(projected.rows[index].content.size(), c.chunk_bytes[index]);
            EXPECT_EQ(projected.rows[index].chunk_ordinal, static_cast<std::int64_t>(index));
            EXPECT_EQ(projected.rows[index].source_event_seq, 5);
        }
        EXPECT_EQ(projected.relations.size(), c.chunk_bytes.size() - 1);
        if (c.chunk_bytes.size() == 2) {
            EXPECT_EQ(projected.relations[0].from, (RowRef {RowRef::Index {1}}));
            EXPECT_EQ(projected.relations[0].to, (RowRef {RowRef::Index {0}}));
            EXPECT_EQ(projected.relations[0].relation, "chunk_of");
        }
    }
}

TEST(MemorySummaryBlock, FirstBlockTrimmedOrNothing)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"<MEMORY_SUMMARY>\n Keep Case \n</Memory_Summary>", "Keep Case"},
        {"<memory_summary>open only", std::nullopt},
        {"</memory_summary> before <memory_summary>x", std::nullopt},
        {"<memory_summary>a</memory_summary><memory_summary>b</memory_summary>", "a"},
        {"<memory_summary> \n </memory_summary>", ""},
        {"nothing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_memory_summary(c.text), c.expected);
    }
    EXPECT_EQ(extract_memory_summary(wrap_memory_summary("  s  ")), "s");
}

TEST(EvictedEvents, MissingSeqsFailTogetherAndOrderIsKept)
{
    zerudur_router::test::JournalLog log;
    for (int index = 0; index < 9; ++index)
        ASSERT_TRUE(log.writer().append(schema::AssistantTextAppended {.content = std::to_string(index + 1)}, "worker-x").has_value());
    auto reader = zerudur_events::reader::EventReader::open(log.path());
    ASSERT_TRUE(reader.has_value());
    const std::int64_t present[] = {9, 4};
    auto loaded = load_evicted_events(*reader, present);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].seq, 9);
    EXPECT_EQ((*loaded)[1].seq, 4);
    const std::int64_t gaps[] = {5, 60, 7, 61};
    auto missing = load_evicted_events(*reader, gaps);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "compaction evicted seqs missing from event log: [60, 61]");
}

} // namespace
} // namespace zerudur_memory
