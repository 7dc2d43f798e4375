#include "zerudur_events/writer/writer_handle.h"

#include "store_fixture.h"

#include "platform_test/temp_dir.h"

#include "platform/oneshot.h"

#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

namespace zerudur_events::writer {
namespace {

using store_test::make_task_log;
using store_test::run_started;

TEST(EventLog, AppendsInOrderAndContinuesAfterReopen)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    {
        auto opened = EventLog::open(log.path, log.scope);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(opened->last_seq(), 0);
        EXPECT_EQ(opened->writer.append(run_started(), "operator:desktop").value(), 1);
        EXPECT_EQ(opened->last_seq(), 1);
        EXPECT_EQ(opened->writer.append(run_started(), "operator:desktop").value(), 2);
    }
    auto reopened = EventLog::open(log.path, log.scope).value();
    EXPECT_EQ(reopened.last_seq(), 2);
    EXPECT_EQ(reopened.writer.append(run_started(), "operator:desktop").value(), 3);
    const auto events = reopened.read_kind_in_range("run.started", 1, 3).value();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].seq, 3);
    EXPECT_EQ(events[2].actor_id, "operator:desktop");
    EXPECT_GT(events[2].created_at, 0);
    EXPECT_TRUE(reopened.read_kind_in_range("run.started", 3, 1).value().empty());
}

TEST(EventLog, SeedsMakeRepeatedAppendsIdempotent)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    auto opened = EventLog::open(log.path, log.scope).value();
    const IdempotencySeed seed {.id = {}, .label = "llm-call-terminal", .subject = "call-1", .domain = {}};
    EXPECT_EQ(opened.writer.append(run_started(), "zerudur:interrupt", seed).value(), 1);
    const auto repeated = opened.writer.append(run_started(), "zerudur:interrupt", seed);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().kind, EventStoreErrorKind::Idempotent);
    EXPECT_EQ(opened.last_seq(), 1);
    EXPECT_EQ(opened.writer.append(run_started(), "zerudur:interrupt").value(), 2);

    const auto stored = opened.reader.by_idempotency_key(derive_idempotency_key(seed)).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->seq, 1);
}

// The test thread appends; a second thread follows a live subscription and must see a batch only
// whole, in order, after its commit.
TEST(EventLog, BatchesCommitTogetherInOrder)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    auto opened = EventLog::open(log.path, log.scope).value();
    ASSERT_EQ(opened.writer.append(run_started(), "operator:desktop").value(), 1);

    auto subscription = opened.subscribe(2, subscribe::SkipGaps::No);
    std::vector<EventSeq> seen;
    std::jthread follower([&] {
        for (int i = 0; i < 3; ++i) {
            auto item = subscription.next();
            ASSERT_TRUE(item && *item);
            seen.push_back((*item)->seq);
        }
    });

    const std::vector<AppendEntry> entries = {
        {schema::EventPayload(schema::ToolResultAppended {7, "out", schema::ToolStatus {}}), "agent:a"},
        {run_started(), "agent:b", IdempotencySeed {.id = {}, .label = "follow-up", .subject = "1", .domain = {}}},
        {run_started(), "agent:c"},
    };
    EXPECT_EQ(opened.writer.append_batch(entries).value(), (std::vector<EventSeq> {2, 3, 4}));
    EXPECT_EQ(opened.last_seq(), 4);
    follower.join();
    EXPECT_EQ(seen, (std::vector<EventSeq> {2, 3, 4}));

    const auto stored = opened.reader.range(2, 4).value();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored[0].payload.is<schema::ToolResultAppended>());
    EXPECT_EQ(stored[0].actor_id, "agent:a");
    EXPECT_EQ(stored[1].actor_id, "agent:b");
    EXPECT_EQ(stored[2].actor_id, "agent:c");
    EXPECT_EQ(stored[1].idempotency_key, derive_idempotency_key(entries[1].seed));
    EXPECT_EQ(stored[0].created_at, stored[2].created_at);
    EXPECT_TRUE(opened.writer.append_batch({}).value().empty());
}

// Every refusal stores nothing of the batch and leaves the writer ready for the next one.
TEST(EventLog, ARefusedBatchStoresNoneOfItsEvents)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    auto opened = EventLog::open(log.path, log.scope).value();
    const IdempotencySeed stored_seed {.id = {}, .label = "tool-result", .subject = "call-1", .domain = {}};
    const IdempotencySeed fresh_seed {.id = {}, .label = "tool-result", .subject = "call-2", .domain = {}};
    ASSERT_EQ(opened.writer.append(run_started(), "agent:a", stored_seed).value(), 1);

    struct Case {
        std::string_view name;
        std::vector<AppendEntry> entries;
        EventStoreErrorKind refusal;
    };
    const Case cases[] = {
        {"a seed already stored, last in the batch", {{run_started(), "agent:a"}, {run_started(), "agent:a", stored_seed}}, EventStoreErrorKind::Idempotent},
        {"one seed twice in the batch", {{run_started(), "agent:a", fresh_seed}, {run_started(), "agent:a", fresh_seed}}, EventStoreErrorKind::Idempotent},
        {"an unrecognized payload", {{run_started(), "agent:a"}, {schema::EventPayload(schema::Unrecognized {"{\"Later\":{}}"}), "agent:a"}},
            EventStoreErrorKind::Json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = opened.writer.append_batch(c.entries);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.refusal);
        EXPECT_EQ(opened.last_seq(), 1);
        EXPECT_EQ(opened.reader.max_seq().value(), 1);
    }
    // The seed of a refused batch was never stored, so it is free; and the prepared insert still works.
    EXPECT_EQ(opened.writer.append_batch(std::vector<AppendEntry> {{run_started(), "agent:a", fresh_seed}, {run_started(), "agent:a"}}).value(),
        (std::vector<EventSeq> {2, 3}));
}

TEST(Idempotency, LengthPrefixesKeepFieldBoundaries)
{
    const IdempotencySeed ab_c {.id = {}, .label = "ab", .subject = "c", .domain = {}};
    const IdempotencySeed a_bc {.id = {}, .label = "a", .subject = "bc", .domain = {}};
    EXPECT_NE(derive_idempotency_key(ab_c), derive_idempotency_key(a_bc));
    EXPECT_EQ(derive_idempotency_key(ab_c), derive_idempotency_key(ab_c));
    EXPECT_NE(derive_idempotency_key(std::nullopt), derive_idempotency_key(std::nullopt));
}

TEST(EventLog, RefusedWritesLeaveNoTrace)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    auto opened = EventLog::open(log.path, log.scope).value();
    const auto unrecognized = opened.writer.append(schema::EventPayload(schema::Unrecognized {"{\"Later\":{}}"}), "operator:desktop");
    ASSERT_FALSE(unrecognized);
    EXPECT_EQ(unrecognized.error().kind, EventStoreErrorKind::Json);
    EXPECT_EQ(unrecognized.error().to_string(), "json: the enum variant EventPayload::Unrecognized cannot be serialized");
    EXPECT_EQ(opened.last_seq(), 0);

    const auto owned = opened.writer.set_meta("schema_version", "9");
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().to_string(), "invalid input: the schema_version meta key is owned by the substrate");
    ASSERT_TRUE(opened.writer.set_meta("cloud_cursor", "a"));
    ASSERT_TRUE(opened.writer.set_meta("cloud_cursor", "b"));
    EXPECT_EQ(opened.reader.meta_value("cloud_cursor").value(), "b");
    EXPECT_EQ(opened.reader.meta_value("schema_version").value(), "1");
    EXPECT_EQ(opened.writer.append(run_started(), "operator:desktop").value(), 1);
}

TEST(EventLog, RefusesAPathOutsideItsScopeFolderBeforeTouchingIt)
{
    platform_test::TempDir temp;
    const ProjectId project {new_v7_uuid()};
    const auto folder = temp.path() / ("prev-project-" + project.to_string() + "-archive");
    std::filesystem::create_directories(folder);
    auto opened = EventLog::open(folder / "events.db", store::LogScope::project(project));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, EventStoreErrorKind::InvalidInput);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(EventLog, RefusesANewerSchemaWithoutRewritingIt)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    {
        auto opened = EventLog::open(log.path, log.scope).value();
    }
    {
        auto connection = platform::Connection::open(log.path).value();
        ASSERT_TRUE(connection.exec("UPDATE meta SET value = '2' WHERE key = 'schema_version'"));
    }
    auto refused = EventLog::open(log.path, log.scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EventStoreErrorKind::SchemaVersionTooNew);
    auto reader = reader::EventReader::open(log.path).value();
    EXPECT_EQ(reader.meta_value("schema_version").value(), "2");
}

// One test thread submits; the writer thread runs the jobs.
TEST(EventLog, ClosingTheLogStillWritesQueuedJobs)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    std::vector<PendingReply<EventSeq>> replies;
    {
        auto opened = EventLog::open(log.path, log.scope).value();
        for (int i = 0; i < 10; ++i)
            replies.push_back(opened.writer.submit_append(run_started(), "operator:desktop").value());
        // Dropping `opened` here closes the log: its writer runs all ten jobs and is joined.
    }
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(std::move(replies[i]).wait().value(), static_cast<EventSeq>(i + 1));
    auto reader = reader::EventReader::open(log.path).value();
    EXPECT_EQ(reader.max_seq().value(), 10);
}

// The closing writer folds the write-ahead log back into the file, so the next read-only open has
// nothing to recover. A reader inside a query keeps the frames it may still need: the close then
// leaves the log as it is, loses nothing, and the next writer's close finishes the fold.
TEST(EventLog, CloseCheckpointsTheWriteAheadLogWithoutLosingRows)
{
    struct Case {
        std::string_view name;
        bool reader_mid_query;
        bool wal_emptied_at_close;
    };
    const Case cases[] = {
        {"only the log's own idle reader", false, true},
        {"a reader inside a query", true, false},
    };
    constexpr EventSeq kRows = 40;
    const auto wal_bytes = [](const std::filesystem::path& wal) {
        std::error_code error;
        const auto size = std::filesystem::file_size(wal, error);
        return error ? std::uintmax_t {0} : size;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir temp;
        const auto log = make_task_log(temp.path());
        auto wal = log.path;
        wal += "-wal";
        auto opened = EventLog::open(log.path, log.scope).value();
        for (EventSeq i = 0; i < kRows; ++i)
            ASSERT_TRUE(opened.writer.append(run_started(), "operator:desktop"));
        ASSERT_GT(wal_bytes(wal), 0u);

        if (c.reader_mid_query) {
            auto held = reader::EventReader::open(log.path).value();
            bool closed = false;
            const auto visited = held.for_each_in_range(1, kRows, [&](reader::RowOutcome) -> std::expected<reader::VisitControl, EventStoreError> {
                if (!std::exchange(closed, true))
                    opened.close();
                return reader::VisitControl::Continue;
            });
            ASSERT_TRUE(visited) << visited.error().to_string();
        } else {
            opened.close();
        }
        EXPECT_EQ(wal_bytes(wal) == 0, c.wal_emptied_at_close);
        EXPECT_EQ(reader::EventReader::open(log.path).value().all_events().value().size(), static_cast<std::size_t>(kRows));

        EventLog::open(log.path, log.scope).value().close();
        EXPECT_EQ(wal_bytes(wal), 0u);
        EXPECT_EQ(reader::EventReader::open(log.path).value().max_seq().value(), kRows);
    }
}

// The test thread owns and closes the log while another thread still holds a copy of its writer
// handle: the close does not wait for that copy, and the copy's later appends fail.
TEST(EventLog, CloseEndsTheWriterWhileHandleCopiesLive)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    auto opened = EventLog::open(log.path, log.scope).value();
    auto abandoned = opened.writer.submit_append(run_started(), "operator:desktop").value();
    auto subscription = opened.subscribe(1, subscribe::SkipGaps::No);
    auto [closed_tx, closed_rx] = platform::make_oneshot<bool>();
    std::optional<std::expected<EventSeq, EventStoreError>> after_close;
    std::jthread holder([copy = opened.writer, closed_rx = std::move(closed_rx), &after_close]() mutable {
        static_cast<void>(closed_rx.recv(std::stop_token {}));
        after_close = copy.append(run_started(), "operator:desktop");
    });
    opened.close();
    opened.close(); // idempotent
    ASSERT_TRUE(std::move(closed_tx).send(true).has_value());
    holder.join();
    ASSERT_TRUE(after_close.has_value());
    ASSERT_FALSE(*after_close);
    EXPECT_EQ(after_close->error().kind, EventStoreErrorKind::WriterChannelClosed);
    auto reader = reader::EventReader::open(log.path).value();
    EXPECT_EQ(reader.max_seq().value(), 1); // the abandoned append was still written
    // The subscription delivers what was committed, then ends with the writer.
    auto first = subscription.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->seq, 1);
    EXPECT_FALSE(subscription.next().has_value());
}

// Assigning a log over another closes the one it held; assigning handles never waits for a writer.
TEST(EventLog, AssigningOverALogClosesTheOldOne)
{
    platform_test::TempDir temp;
    const auto first = make_task_log(temp.path());
    const auto second = make_task_log(temp.path());
    auto held = EventLog::open(first.path, first.scope).value();
    EventWriterHandle handle = held.writer;
    ASSERT_EQ(handle.append(run_started(), "operator:desktop").value(), 1);

    held = EventLog::open(second.path, second.scope).value();
    const auto refused = handle.append(run_started(), "operator:desktop");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EventStoreErrorKind::WriterChannelClosed);
    handle = held.writer;
    EXPECT_EQ(handle.append(run_started(), "operator:desktop").value(), 1);
    EXPECT_EQ(handle.path(), second.path);
}

// Many threads append through clones of one handle; seqs come out unique and dense.
TEST(EventLog, ConcurrentAppendersGetDistinctSeqs)
{
    platform_test::TempDir temp;
    const auto log = make_task_log(temp.path());
    auto opened = EventLog::open(log.path, log.scope).value();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::vector<std::vector<EventSeq>> seqs(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([writer = opened.writer, &out = seqs[static_cast<std::size_t>(t)]] {
                for (int i = 0; i < kPerThread; ++i)
                    out.push_back(writer.append(run_started(), "operator:desktop").value());
            });
        }
    }
    std::vector<EventSeq> all;
    for (const auto& per_thread : seqs) {
        EXPECT_TRUE(std::is_sorted(per_thread.begin(), per_thread.end()));
        all.insert(all.end(), per_thread.begin(), per_thread.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], static_cast<EventSeq>(i + 1));
}

} // namespace
} // namespace zerudur_events::writer
