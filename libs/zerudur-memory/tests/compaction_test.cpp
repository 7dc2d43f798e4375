// The compaction boundary on real event logs: rows from staged vectors with no embedding call at the
// boundary, memory.appended once, logs kept apart at one seq, resume from the outbox, and ageing.
#include "fake_embedder.h"
#include "memory_test_support.h"

#include "zerudur_memory/compaction.h"
#include "zerudur_memory/writer.h"

#include <gtest/gtest.h>

namespace zerudur_memory::compaction {
namespace {

namespace schema = zerudur_events::schema;
using test::count_rows;

struct SessionLog {
    zerudur_router::test::JournalLog log;
    std::string name() const { return log.path().parent_path().filename().string(); }

    std::int64_t append(schema::EventPayload payload)
    {
        auto seq = log.writer().append(payload, "worker-1");
        EXPECT_TRUE(seq.has_value());
        return seq.value_or(0);
    }
    std::vector<schema::MemoryAppended> appended() const { return log.payloads_of<schema::MemoryAppended>(); }
};

BoundaryContext boundary(SessionLog& session, std::int64_t seq)
{
    return BoundaryContext {.scope = "project:p", .session_id = session.name(), .source_event_log = session.name(),
                            .actor = std::string(kCompactionActor), .compaction_seq = seq, .writer = session.log.writer()};
}

std::vector<ProjectableEvent> events_of(SessionLog& session, std::vector<std::int64_t> seqs)
{
    auto reader = zerudur_events::reader::EventReader::open(session.log.path());
    EXPECT_TRUE(reader.has_value());
    return load_evicted_events(*reader, seqs).value();
}

// What the memory tail does per event: project it alone, embed, stage, commit the cursor.
void stage(store::MemoryStore& memory, zerudur_router::router::Router& router, SessionLog& session, std::int64_t seq)
{
    auto reader = zerudur_events::reader::EventReader::open(session.log.path());
    ASSERT_TRUE(reader.has_value());
    auto event = reader->event_at(seq);
    ASSERT_TRUE(event.has_value() && event->has_value());
    const ProjectionContext context {.source_event_log = session.name(), .scope = "project:p", .session_id = session.name(), .now = 1};
    auto rows = project_single_event(*reader, **event, context);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> texts;
    for (const auto& row : *rows)
        texts.push_back(row.content);
    auto embedded = writer::embed_texts(router, writer::kShortTempActor, std::nullopt, texts);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().to_string();
    ASSERT_TRUE(stage_short_temps(memory, *rows, embedded->vectors, embedded->call_ids).has_value());
    ASSERT_TRUE(commit_short_temp_cursor(memory, session.name(), seq).has_value());
}

TEST(CompactionBoundary, StagedVectorsAreMovedAndEventsLandOnce)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    test::FakeEmbedder embedder;
    SessionLog session;
    const auto first = session.append(schema::AssistantTextAppended {.content = "the build uses ninja"});
    const auto second = session.append(schema::AssistantTextAppended {.content = "tests run in a wrapper"});
    stage(*memory, *embedder.router, session, first);
    stage(*memory, *embedder.router, session, second);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM short_temp WHERE embedding IS NOT NULL"), 2);
    const auto compaction = session.append(schema::Compaction {.evicted_from_frame_seqs = {first, second},
                                                               .frame_handoff_text = "", .prev_frame_seq = std::nullopt,
                                                               .frame_head = ""});
    const auto requests_before = embedder.requests();

    const auto evicted = events_of(session, {first, second});
    ASSERT_TRUE(process_compaction(*memory, boundary(session, compaction), evicted).has_value());
    EXPECT_EQ(embedder.requests(), requests_before) << "the boundary embeds nothing";
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE embedding_present = 1 AND embed_call_id = 'moved'"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM short_temp"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM compaction_outbox"), 0);
    EXPECT_EQ(compaction_cursor(*memory, session.name()).value(), compaction);
    ASSERT_EQ(session.appended().size(), 2u);
    EXPECT_EQ(session.appended()[0].source_event_seq, first);

    ASSERT_TRUE(process_compaction(*memory, boundary(session, compaction), evicted).has_value());
    EXPECT_EQ(session.appended().size(), 2u) << "a handled compaction changes nothing";
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries"), 2);
}

TEST(CompactionBoundary, ARowWhoseTextChangedIsWrittenForTheSweeper)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    SessionLog session;
    const auto seq = session.append(schema::AssistantTextAppended {.content = "new text"});
    ShortRow stale {.source_event_seq = seq, .content = "old text", .prompt_source = std::nullopt, .scope = "project:p",
                    .session_id = session.name(), .actor_role = "worker", .source_event_log = session.name(),
                    .chunk_ordinal = 0, .created_at = 1, .event_ts = 1, .kind = ShortRowKind::Text};
    const std::vector<std::optional<store::QuantizedEmbedding>> vectors {store::QuantizedEmbedding(1024, 1)};
    const std::vector<std::string> calls {"c"};
    ASSERT_TRUE(stage_short_temps(*memory, std::vector<ShortRow> {stale}, vectors, calls).has_value());
    const auto compaction = session.append(schema::Compaction {.evicted_from_frame_seqs = {seq}, .frame_handoff_text = "",
                                                               .prev_frame_seq = std::nullopt, .frame_head = ""});
    ASSERT_TRUE(process_compaction(*memory, boundary(session, compaction), events_of(session, {seq})).has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE embedding_present = 0"), 1);
}

TEST(CompactionBoundary, TwoLogsCompactingAtOneSeqStayApart)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    SessionLog one;
    SessionLog two;
    for (auto* session : {&one, &two}) {
        session->append(schema::AssistantTextAppended {.content = "from " + session->name()});
        session->append(schema::AssistantTextAppended {.content = "second of " + session->name()});
    }
    const schema::Compaction compaction {.evicted_from_frame_seqs = {1, 2}, .frame_handoff_text = "",
                                         .prev_frame_seq = std::nullopt, .frame_head = ""};
    ASSERT_EQ(one.append(compaction), 3);
    ASSERT_EQ(two.append(compaction), 3);

    // Both boundaries staged before either is driven, as two tails racing would leave them.
    const ProjectionContext first_context {.source_event_log = one.name(), .scope = "project:p", .session_id = one.name(), .now = 1};
    const auto rows_one = project_event_to_short_rows(first_context, events_of(one, {1, 2}));
    const std::vector<std::optional<store::QuantizedEmbedding>> none(2);
    auto staged_one = stage_compaction_outbox(*memory, one.name(), 3, rows_one.rows, none, rows_one.relations, "moved");
    ASSERT_TRUE(staged_one.has_value() && staged_one->staged);
    auto listed = pending_compaction_outbox(*memory, two.name());
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty()) << "a tail sees only its own log's rows";

    ASSERT_TRUE(process_compaction(*memory, boundary(two, 3), events_of(two, {1, 2})).has_value());
    EXPECT_EQ(two.appended().size(), 2u);
    for (const auto& appended : two.appended())
        EXPECT_EQ(appended.source_event_log, two.name());
    EXPECT_TRUE(one.appended().empty());
    EXPECT_EQ(compaction_cursor(*memory, one.name()).value(), 0) << "the other log's cursor did not move";

    auto resumed = pending_compaction_outbox(*memory, one.name()).value();
    ASSERT_EQ(resumed.size(), 1u);
    ASSERT_TRUE(drain_compaction_outbox(*memory, decode_outbox_events(resumed[0]).value(), resumed[0].events_persisted,
                                        boundary(one, 3))
                    .has_value());
    EXPECT_EQ(one.appended().size(), 2u);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries"), 4);
}

class CountingScheduler final : public CompactionScheduler {
public:
    std::expected<std::vector<schema::EventPayload>, MemoryError> events_for_compaction(std::string_view scope, std::string_view,
                                                                                       std::int64_t) override
    {
        ++calls;
        return std::vector<schema::EventPayload> {schema::ConsolidationRequested {
            .kind = schema::ConsolidationKind::Pre, .project_scope = std::string(scope), .claim_id = "claim-1"}};
    }
    int calls = 0;
};

TEST(CompactionOutbox, RecordedProgressAndSchedulerEventsAreAppendedOnce)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    SessionLog session;
    std::vector<std::int64_t> seqs;
    for (int index = 0; index < 5; ++index)
        seqs.push_back(session.append(schema::AssistantTextAppended {.content = "text " + std::to_string(index)}));
    const auto compaction = session.append(schema::Compaction {.evicted_from_frame_seqs = seqs, .frame_handoff_text = "",
                                                               .prev_frame_seq = std::nullopt, .frame_head = ""});
    const ProjectionContext context {.source_event_log = session.name(), .scope = "project:p", .session_id = session.name(), .now = 1};
    const auto projected = project_event_to_short_rows(context, events_of(session, seqs));
    const std::vector<std::optional<store::QuantizedEmbedding>> none(5);
    auto staged = stage_compaction_outbox(*memory, session.name(), compaction, projected.rows, none, projected.relations, "moved");
    ASSERT_TRUE(staged.has_value() && staged->staged);

    ASSERT_TRUE(record_events_persisted(*memory, session.name(), compaction, 2).has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM compaction_outbox WHERE state = 'staged'"), 1);
    auto row = compaction_outbox_row(*memory, session.name(), compaction).value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->events_persisted, 2);

    auto with_scheduler = boundary(session, compaction);
    auto scheduler = std::make_shared<CountingScheduler>();
    with_scheduler.scheduler = scheduler;
    ASSERT_TRUE(drain_compaction_outbox(*memory, decode_outbox_events(*row).value(), row->events_persisted, with_scheduler)
                    .has_value());
    EXPECT_EQ(session.appended().size(), 3u) << "only indexes 2, 3 and 4 are appended";
    EXPECT_EQ(session.log.payloads_of<schema::ConsolidationRequested>().size(), 1u);
    EXPECT_EQ(scheduler->calls, 1);
    EXPECT_FALSE(compaction_outbox_row(*memory, session.name(), compaction).value().has_value());
}

TEST(CompactionAgeing, CountsOnceAndEvictsOnlyAgedDiscardedRows)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    {
        auto lease = memory->writer();
        ASSERT_TRUE(lease.connection()
                        .exec("INSERT INTO entries (tier, scope, kind, content, session_id, actor_role, created_at, "
                              "event_ts, pre_status) VALUES ('short', 'project:p', 'text', 'a', 's', 'r', 1, 1, "
                              "'discarded'), ('short', 'project:p', 'text', 'b', 's', 'r', 1, 1, 'unprocessed'), "
                              "('short', 'project:p', 'text', 'c', 's', 'r', 1, 1, 'kept')")
                        .has_value());
    }
    auto first = count_session_compaction(*memory, "s", "project:p", 10, 1).value();
    EXPECT_EQ(first.count, 1);
    EXPECT_TRUE(first.counted);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries WHERE birth_compaction = 1"), 3);
    auto again = count_session_compaction(*memory, "s", "project:p", 10, 1).value();
    EXPECT_EQ(again.count, 1);
    EXPECT_FALSE(again.counted);
    for (std::int64_t seq = 11; seq <= 14; ++seq) {
        ASSERT_TRUE(count_session_compaction(*memory, "s", "project:p", seq, 1).has_value());
        EXPECT_EQ(evict_aged_short_rows(*memory, "project:p").value(), 0) << "age " << seq - 10;
    }
    ASSERT_TRUE(count_session_compaction(*memory, "s", "project:p", 15, 1).has_value());
    EXPECT_EQ(evict_aged_short_rows(*memory, "project:p").value(), 1) << "age 5 evicts the discarded row only";
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries"), 2);
}

} // namespace
} // namespace zerudur_memory::compaction
