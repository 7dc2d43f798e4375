// The session-end drain on a real log: the rest of the session becomes short rows, its rows are
// max-aged, claims of at most 20 rows are queued around live ones; and the recall tail's counters.
#include "memory_test_support.h"

#include "zerudur_memory/compaction.h"
#include "zerudur_memory/consolidator/commit.h"
#include "zerudur_memory/recall_consumer.h"
#include "zerudur_memory/session_drain.h"

#include "../../zerudur-router/tests/journal/journal_log.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zerudur_memory::session_drain {
namespace {

namespace schema = zerudur_events::schema;
using test::count_rows;

TEST(SessionDrain, WritesTheRestMaxAgesAndQueuesClaims)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    zerudur_router::test::JournalLog log;
    for (int index = 0; index < 45; ++index)
        ASSERT_TRUE(log.writer().append(schema::AssistantTextAppended {.content = "line " + std::to_string(index)}, "worker-1").has_value());
    // A staged vector of another text for seq 1 is not used; the one for seq 2 is.
    const std::vector<ShortRow> staged = {
        ShortRow {.source_event_seq = 1, .content = "stale", .source_event_log = "log", .chunk_ordinal = 0},
        ShortRow {.source_event_seq = 2, .content = "line 1", .source_event_log = "log", .chunk_ordinal = 0},
    };
    const std::vector<std::optional<store::QuantizedEmbedding>> vectors(2, store::QuantizedEmbedding(1024, 2));
    const std::vector<std::string> calls(2, "c");
    ASSERT_TRUE(compaction::stage_short_temps(*memory, staged, vectors, calls).has_value());
    // A live claim spanning ids 21..22 already exists; new claims must not cover them.
    {
        auto lease = memory->writer();
        ASSERT_TRUE(lease.connection()
                        .exec("INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, "
                              "short_id_hi, state, created_at) VALUES ('old', 'project:p', 's', 21, 22, 'queued', 0)")
                        .has_value());
    }
    auto reader = zerudur_events::reader::EventReader::open(log.path());
    ASSERT_TRUE(reader.has_value());
    const auto events = reader->all_events().value();
    auto drained = project_session_events(*memory, "project:p", "s", "log", events);
    ASSERT_TRUE(drained.has_value()) << drained.error().to_string();
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE max_aged = 1"), 45);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE embedding_present = 1"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM short_temp"), 0);
    // Ids 1..20, then 23..42 (the old claim lies between 20 and 23), then 43..45.
    ASSERT_EQ(drained->queued_claim_ids.size(), 3u);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM consolidation_claims WHERE short_id_lo = 1 AND short_id_hi = 20"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM consolidation_claims WHERE short_id_lo = 23 AND short_id_hi = 42"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM consolidation_claims WHERE short_id_lo = 43 AND short_id_hi = 45"), 1);
    EXPECT_EQ(drained->queued_session_claim_ids.front(), "old");
    EXPECT_EQ(drained->queued_session_claim_ids.size(), 4u);

    auto again = project_session_events(*memory, "project:p", "s", "log", events);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->queued_claim_ids.empty()) << "rows already claimed are not claimed twice";
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries"), 45);
}

TEST(RecallTail, AppliesEachRecallEventOnceAndMovesToTheTip)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    {
        auto lease = memory->writer();
        ASSERT_TRUE(lease.connection()
                        .exec("INSERT INTO entries (id, tier, category, scope, kind, content, content_hash, session_id, "
                              "actor_role, created_at, event_ts) VALUES (7, 'long', 'fact', 'user', 'text', 'x', "
                              "zeroblob(32), 's', 'r', 1, 1)")
                        .has_value());
    }
    zerudur_router::test::JournalLog log;
    auto reader = zerudur_events::reader::EventReader::open(log.path());
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(recall_consumer::catch_up_recall_events(*reader, *memory, "log").value(), 0u);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM recall_processed_seq"), 0) << "an empty log writes no cursor";

    schema::MemoryRecallPerformed twice;
    twice.hits = {7, 7, 999};
    ASSERT_TRUE(log.writer().append(schema::AssistantTextAppended {.content = "a"}, "w").has_value());
    ASSERT_TRUE(log.writer().append(twice, "w").has_value());
    ASSERT_TRUE(log.writer().append(schema::MemoryRecallPerformed {}, "w").has_value());
    ASSERT_TRUE(log.writer().append(schema::AssistantTextAppended {.content = "b"}, "w").has_value());
    EXPECT_EQ(recall_consumer::catch_up_recall_events(*reader, *memory, "log").value(), 2u);
    EXPECT_EQ(count_rows(*memory, "SELECT recall_count FROM entries WHERE id = 7"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE last_recalled_at IS NOT NULL"), 1);
    EXPECT_EQ(recall_consumer::recall_cursor(*memory, "log").value(), 4);
    EXPECT_EQ(recall_consumer::catch_up_recall_events(*reader, *memory, "log").value(), 0u);
    EXPECT_EQ(count_rows(*memory, "SELECT recall_count FROM entries WHERE id = 7"), 2);

    const std::vector<recall_consumer::RecallItem> repeated = {{.seq = 2, .payload = twice}};
    EXPECT_EQ(recall_consumer::apply_recall_events(*memory, "log", repeated, std::nullopt).value(), 0u);

    const std::int64_t ids[] = {7};
    ASSERT_TRUE(recall_consumer::record_injected_facts(*memory, "s", ids, 5).has_value());
    ASSERT_TRUE(recall_consumer::record_injected_facts(*memory, "s", ids, 9).has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT injected_at FROM injected_facts"), 9);

    const std::vector<std::uint8_t> vector(1024, 1);
    ASSERT_TRUE(recall_consumer::put_last_query_embedding(*memory, "s", recall_consumer::NoveltyKind::Prompt, vector, 0, 1).has_value());
    EXPECT_TRUE(memory->get_meta("last_query_embedding:s:prompt").value().has_value());
    {
        auto lease = memory->writer();
        ASSERT_TRUE(consolidator::reset_novelty(lease.connection(), 2).has_value());
    }
    EXPECT_EQ(recall_consumer::novelty_generation(*memory).value(), 1);
    EXPECT_FALSE(memory->get_meta("last_query_embedding:s:prompt").value().has_value());
    ASSERT_TRUE(recall_consumer::put_last_query_embedding(*memory, "s", recall_consumer::NoveltyKind::MidTurn, vector, 0, 1).has_value());
    EXPECT_FALSE(memory->get_meta("last_query_embedding:s:mid_turn").value().has_value()) << "a stale generation writes nothing";

    EXPECT_DOUBLE_EQ(recall_consumer::recall_frequency_weight(1, 0, std::nullopt, 100, 100).first, 1.0);
    EXPECT_DOUBLE_EQ(recall_consumer::recall_frequency_weight(1, 0, std::nullopt, 0, 2592000000000).first, std::exp(-1.0));
}

} // namespace
} // namespace zerudur_memory::session_drain
