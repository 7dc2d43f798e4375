// The transcript and subagent readers over real task logs written through the event writer: pages
// backwards over a compaction boundary and over empty stretches, the 200-item cap, earlier pages,
// subagent pairing, and session ids that name no log.
#include "vudivir_iduz/transcript/task_log_readers.h"

#include "platform_test/temp_dir.h"
#include "support/task_log.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/tool.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::transcript {
namespace {

namespace schema = zerudur_events::schema;
using test_support::TaskLog;

schema::EventPayload answer(std::string text) { return schema::AssistantTextAppended {std::move(text)}; }
schema::EventPayload filler() { return schema::SessionTitleSet {}; }

// `count` events whose kinds are chosen by `shown(seq)`: an answer "a<seq>" or a non-transcript event.
template <typename Shown>
void fill(TaskLog& log, zerudur_events::EventSeq first, zerudur_events::EventSeq last, Shown shown)
{
    std::vector<schema::EventPayload> payloads;
    for (auto seq = first; seq <= last; ++seq)
        payloads.push_back(shown(seq) ? answer("a" + std::to_string(seq)) : filler());
    log.append_many(payloads);
}

std::vector<std::int64_t> seqs_of(const TranscriptPage& page)
{
    std::vector<std::int64_t> seqs;
    for (const auto& item : page.turns)
        seqs.push_back(std::stoll(item.id()));
    return seqs;
}

std::vector<std::int64_t> iota(std::int64_t first, std::int64_t last)
{
    std::vector<std::int64_t> values;
    for (auto value = first; value <= last; ++value)
        values.push_back(value);
    return values;
}

TEST(TranscriptReaders, TheNewestPageStartsAtTheLastCompactionAndEarlierPagesGoBehindIt)
{
    platform_test::TempDir data;
    TaskLog log(data.path(), "implementer");
    fill(log, 1, 899, [](auto seq) { return seq % 2 == 0; });
    ASSERT_EQ(log.append(schema::Compaction {}), 900);
    fill(log, 901, 1000, [](auto) { return true; });

    const auto tip = read_transcript_tip(data.path(), log.session_id(), std::nullopt);
    ASSERT_TRUE(tip) << tip.error();
    EXPECT_EQ(seqs_of(*tip), iota(900, 1000));
    EXPECT_TRUE(std::holds_alternative<CompactionItem>(tip->turns.front().value));
    EXPECT_EQ(tip->window_start_seq, 900);
    EXPECT_TRUE(tip->has_earlier);

    // Behind the boundary the page walks the older log: even seqs 2..898 are 449 items, the newest
    // 200 of them kept.
    const auto earlier = read_transcript_earlier(data.path(), log.session_id(), std::nullopt, tip->window_start_seq);
    ASSERT_TRUE(earlier) << earlier.error();
    std::vector<std::int64_t> expected;
    for (std::int64_t seq = 500; seq <= 898; seq += 2)
        expected.push_back(seq);
    EXPECT_EQ(seqs_of(*earlier), expected);
    EXPECT_EQ(earlier->window_start_seq, 500);
    EXPECT_TRUE(earlier->has_earlier);

    const auto first = read_transcript_earlier(data.path(), log.session_id(), std::nullopt, earlier->window_start_seq);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->turns.size(), 200U);
    EXPECT_EQ(first->window_start_seq, 100);
    const auto last = read_transcript_earlier(data.path(), log.session_id(), std::nullopt, first->window_start_seq);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(seqs_of(*last).size(), 49U);
    EXPECT_EQ(last->window_start_seq, 1);
    EXPECT_FALSE(last->has_earlier);
}

TEST(TranscriptReaders, PagesSkipEmptyStretchesAndCapAtTwoHundredItems)
{
    struct Case {
        std::string_view name;
        std::int64_t tip;
        bool (*shown)(std::int64_t);
        std::vector<std::int64_t> seqs;
        std::int64_t window_start;
    };
    const Case cases[] = {
        {"forty early items under a long quiet stretch", 3000, [](std::int64_t seq) { return seq >= 10 && seq <= 49; }, iota(10, 49), 1},
        {"exactly two hundred in the newest window", 3000, [](std::int64_t seq) { return seq >= 2801; }, iota(2801, 3000), 2489},
        {"two hundred and one in the newest window", 3000, [](std::int64_t seq) { return seq >= 2800; }, iota(2801, 3000), 2801},
        {"the newest two hundred of a long run", 5000, [](std::int64_t seq) { return seq > 4700; }, iota(4801, 5000), 4801},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir data;
        TaskLog log(data.path(), "leader");
        fill(log, 1, c.tip, c.shown);
        const auto page = read_transcript_tip(data.path(), log.session_id(), std::nullopt);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(seqs_of(*page), c.seqs);
        EXPECT_EQ(page->window_start_seq, c.window_start);
        EXPECT_EQ(page->has_earlier, c.window_start > 1);
    }
}

TEST(TranscriptReaders, SessionIdsWithoutALogReadAsEmpty)
{
    platform_test::TempDir data;
    TaskLog log(data.path(), "implementer");
    log.append(answer("one"));

    const TranscriptPage empty {};
    const std::string ids[] = {
        "implementer",                                          // no UUID
        "../../etc/passwd",                                     // a path, refused before any file opens
        "implementer-0191c1a2-7b3c-7d4e-8f50-00000000dead",     // a task without a log
    };
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(read_transcript_tip(data.path(), id, std::nullopt).value(), empty);
        EXPECT_EQ(read_subagents(data.path(), id).value(), std::vector<SubagentEntry> {});
    }
    EXPECT_EQ(read_transcript_earlier(data.path(), log.session_id(), std::nullopt, 1).value(), empty);
    const auto before_two = read_transcript_earlier(data.path(), log.session_id(), std::nullopt, 2).value();
    EXPECT_EQ(seqs_of(before_two), std::vector<std::int64_t> {1});
    EXPECT_EQ(encode_transcript_page(before_two).substr(0, 10), R"({"turns":[)");
    EXPECT_TRUE(encode_transcript_page(before_two).ends_with(R"(],"windowStartSeq":1,"hasEarlier":false})"));
}

TEST(TranscriptReaders, SubagentsPairEachAgentCallWithTheNextSubagentSpawn)
{
    platform_test::TempDir data;
    TaskLog log(data.path(), "leader");
    using Object = platform::codec::JsonValue::Object;
    const auto agent_call = [](platform::codec::JsonValue type) {
        return schema::ToolUseAppended {"Agent", "c", Object {{"agent_type", std::move(type)}}};
    };
    const auto spawn = [](schema::ChildRole role) { return schema::Spawn {zerudur_events::TaskId {platform::new_uuid_v7()}, role, "spawn"}; };

    const auto first_call = log.append(agent_call("implementer"));
    log.append(spawn(schema::ChildRole::Leader)); // does not use up the pending call
    const auto first_child = spawn(schema::ChildRole::SubAgent);
    log.append(first_child);
    log.append(spawn(schema::ChildRole::SubAgent)); // no new call: no entry
    log.append(agent_call(5));                       // agent type not text
    log.append(spawn(schema::ChildRole::SubAgent));
    log.append(schema::ToolUseAppended {"Read", "c", Object {}});
    const auto second_call = log.append(agent_call("explorer"));
    log.append(schema::ToolUseAppended {"Read", "c", Object {}}); // another tool keeps the call pending
    const auto second_child = spawn(schema::ChildRole::SubAgent);
    log.append(second_child);

    const auto entries = read_subagents(data.path(), log.session_id());
    ASSERT_TRUE(entries) << entries.error();
    const std::vector<SubagentEntry> expected {
        {"implementer-" + first_child.child_task_id.to_string(), "implementer", first_call},
        {"explorer-" + second_child.child_task_id.to_string(), "explorer", second_call},
    };
    EXPECT_EQ(*entries, expected);
    EXPECT_EQ(encode_subagent_entry(expected[1]),
        R"({"handle":"explorer-)" + second_child.child_task_id.to_string() + R"(","agentType":"explorer","toolCallSeq":)"
            + std::to_string(second_call) + "}");
}

} // namespace
} // namespace vudivir_iduz::transcript
