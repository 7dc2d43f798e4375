// The store handle: opening, stamps and migration, the embedder rebuild, the read pool and cursors.
// Single-threaded except the pool test, which holds readers on the test thread only.
#include "memory_test_support.h"

#include "zerudur_memory/store/schema.h"

#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace zerudur_memory::store {
namespace {

using test::count_rows;
using test::open_test_store;

std::string meta_text(platform::Connection& connection, std::string_view key)
{
    auto statement = connection.prepare("SELECT CAST(value AS TEXT) FROM meta WHERE key = ?1");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->bind_text(1, key).has_value());
    auto step = statement->step();
    if (!step || *step != platform::StepResult::Row)
        return "<missing>";
    return statement->column_text(0);
}

void raw_exec(const std::filesystem::path& path, std::string_view sql)
{
    auto connection = platform::Connection::open(path);
    ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
    auto done = connection->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
}

std::string file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryStoreOpen, FreshFileIsPrivateStampedAndReopensUnchanged)
{
    platform_test::TempDir folder;
    const auto path = folder.path() / "memory.db";
    {
        auto memory = open_test_store(folder.path());
        ASSERT_TRUE(memory);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600);
        auto lease = memory->writer();
        EXPECT_EQ(meta_text(lease.connection(), "embedding_model"), "perplexity/pplx-embed-v1-0.6b");
        EXPECT_EQ(meta_text(lease.connection(), "embedding_dim"), "1024");
        EXPECT_EQ(meta_text(lease.connection(), "schema_version"), "3");
    }
    auto memory = open_test_store(folder.path());
    ASSERT_TRUE(memory);
    const char* tables[] = {"entries", "vec_index", "fts", "entry_relations", "injected_facts", "meta",
                            "recall_processed_seq", "compaction_processed_seq", "short_temp_processed_seq",
                            "entry_audit", "consolidation_drafts", "consolidation_claims", "session_compactions",
                            "drain_locks", "consolidations", "compaction_outbox", "short_temp"};
    for (const char* table : tables) {
        SCOPED_TRACE(table);
        auto lease = memory->reader();
        EXPECT_TRUE(table_exists(lease.connection(), table).value());
    }
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM meta"), 3);
    EXPECT_FALSE(memory->get_meta("novelty_generation").value().has_value());
}

TEST(MemoryStoreOpen, SchemaStampsAreCheckedBeforeAnyChange)
{
    struct Case {
        std::string_view name;
        std::string_view stored;
        std::optional<MemoryErrorKind> refused;
        std::string_view text;
    };
    const Case cases[] = {
        {"newer", "4", MemoryErrorKind::SchemaVersionTooNew,
         "memory.db is at schema version 4, but this build only understands version 3; it was written by a newer "
         "Kestrovin"},
        {"zero", "0", MemoryErrorKind::SchemaVersionUnreadable, "memory.db has an unreadable schema version stamp: `0`"},
        {"letters", "three", MemoryErrorKind::SchemaVersionUnreadable,
         "memory.db has an unreadable schema version stamp: `three`"},
        {"empty", "", MemoryErrorKind::SchemaVersionUnreadable, "memory.db has an unreadable schema version stamp: ``"},
        {"minus", "-3", MemoryErrorKind::SchemaVersionUnreadable, "memory.db has an unreadable schema version stamp: `-3`"},
        {"space", " 3", MemoryErrorKind::SchemaVersionUnreadable, "memory.db has an unreadable schema version stamp: ` 3`"},
        {"plus", "+3", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir folder;
        const auto path = folder.path() / "memory.db";
        ASSERT_TRUE(open_test_store(folder.path()));
        raw_exec(path, "UPDATE meta SET value = '" + std::string(c.stored) + "' WHERE key = 'schema_version'");
        const auto before = file_bytes(path);
        auto reopened = MemoryStore::open(path, {.processor_count = 2});
        if (!c.refused) {
            EXPECT_TRUE(reopened.has_value());
            continue;
        }
        ASSERT_FALSE(reopened.has_value());
        EXPECT_EQ(reopened.error().kind, *c.refused);
        EXPECT_EQ(reopened.error().to_string(), c.text);
        EXPECT_EQ(file_bytes(path), before);
    }
}

TEST(MemoryStoreOpen, OlderDatabasesAreMigratedAndStamped)
{
    struct Case {
        std::string_view name;
        std::string setup;
    };
    // Older databases are today's with the later columns dropped and the stamp changed.
    constexpr std::string_view kDropAll = "ALTER TABLE drain_locks DROP COLUMN no_requeue;"
                                          "ALTER TABLE consolidation_claims DROP COLUMN no_requeue;"
                                          "ALTER TABLE consolidation_drafts DROP COLUMN finalize_failures;";
    const std::string no_meta = std::string(kDropAll) + "DROP TABLE meta;";
    const std::string no_version = std::string(kDropAll) + "DELETE FROM meta WHERE key = 'schema_version';";
    const std::string version_one = std::string(kDropAll) + "UPDATE meta SET value = '1' WHERE key = 'schema_version';";
    const Case cases[] = {
        {"no meta table", no_meta},
        {"meta without version", no_version},
        {"version 1", version_one},
        {"version 2 already carrying the column", "UPDATE meta SET value = '2' WHERE key = 'schema_version';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir folder;
        ASSERT_TRUE(open_test_store(folder.path()));
        raw_exec(folder.path() / "memory.db", c.setup);
        auto memory = open_test_store(folder.path());
        ASSERT_TRUE(memory);
        auto lease = memory->writer();
        EXPECT_EQ(meta_text(lease.connection(), "schema_version"), "3");
        auto columns = lease.connection().prepare(
            "SELECT count(*) FROM (SELECT name FROM pragma_table_info('drain_locks') WHERE name = 'no_requeue' "
            "UNION ALL SELECT name FROM pragma_table_info('consolidation_claims') WHERE name = 'no_requeue' "
            "UNION ALL SELECT name FROM pragma_table_info('consolidation_drafts') WHERE name = 'finalize_failures')");
        ASSERT_TRUE(columns.has_value());
        ASSERT_TRUE(columns->step().has_value());
        EXPECT_EQ(columns->column_int64(0), 3);
    }
}

TEST(MemoryStoreOpen, OnlyTheEarlierEmbedderIsRebuiltAtBoot)
{
    struct Case {
        std::string_view name;
        std::string_view model;
        std::string_view dim;
        bool rebuilt;
    };
    const Case cases[] = {
        {"earlier embedder", "perplexity/pplx-embed-v1-4b", "2560", true},
        {"earlier slug, other width", "perplexity/pplx-embed-v1-4b", "1024", false},
        {"another model", "someone/else", "1024", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir folder;
        const auto path = folder.path() / "memory.db";
        raw_exec(path, "CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB NOT NULL, updated_at INTEGER NOT NULL);"
                       "INSERT INTO meta VALUES('embedding_model', '"
                           + std::string(c.model) + "', 0), ('embedding_dim', '" + std::string(c.dim)
                           + "', 0), ('schema_version', '3', 0);"
                             "CREATE TABLE entries(id INTEGER PRIMARY KEY, content TEXT);"
                             "INSERT INTO entries VALUES (1, 'old');");
        const auto mismatch = "memory.db vectors were embedded with " + std::string(c.model) + " (" + std::string(c.dim)
            + " dims), but this build embeds with perplexity/pplx-embed-v1-0.6b (1024 dims); the store must be "
              "re-embedded before it can be opened";

        auto plain = MemoryStore::open(path, {.processor_count = 2});
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error().kind, MemoryErrorKind::EmbeddingStampMismatch);
        EXPECT_EQ(plain.error().to_string(), mismatch);

        auto boot = MemoryStore::open_or_rebuild(path, {.processor_count = 2});
        if (c.rebuilt) {
            ASSERT_TRUE(boot.has_value()) << boot.error().to_string();
            EXPECT_EQ(count_rows(**boot, "SELECT count(*) FROM entries"), 0);
        } else {
            ASSERT_FALSE(boot.has_value());
            EXPECT_EQ(boot.error().to_string(), mismatch);
            auto kept = platform::Connection::open(path);
            ASSERT_TRUE(kept.has_value());
            auto read = kept->prepare("SELECT content FROM entries");
            ASSERT_TRUE(read.has_value());
            ASSERT_EQ(read->step().value(), platform::StepResult::Row);
            EXPECT_EQ(read->column_text(0), "old");
        }
    }
}

TEST(MemoryStorePool, SizesFollowTheProcessorCount)
{
    struct Case {
        unsigned processors;
        std::size_t readers;
        std::size_t permits;
    };
    const Case cases[] = {{1, 2, 1}, {3, 3, 1}, {4, 4, 2}, {32, 8, 6}, {0, 4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processors);
        EXPECT_EQ(read_pool_size(c.processors), c.readers);
        EXPECT_EQ(recall_permits(read_pool_size(c.processors)), c.permits);
    }
    platform_test::TempDir folder;
    auto memory = open_test_store(folder.path(), 4);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->read_pool_size(), 4u);
    EXPECT_EQ(memory->recall_limiter().available(), 2u);
}

// Test thread only: busy readers are skipped without waiting, and every read advances the position.
TEST(MemoryStorePool, BusyReadersAreSkipped)
{
    platform_test::TempDir folder;
    auto memory = open_test_store(folder.path(), 3);
    ASSERT_TRUE(memory);
    auto first = memory->reader();
    auto second = memory->reader();
    auto third = memory->reader();
    EXPECT_NE(&first.connection(), &second.connection());
    EXPECT_NE(&second.connection(), &third.connection());
    EXPECT_NE(&first.connection(), &third.connection());
    EXPECT_EQ(memory->next_reader_position_for_testing(), 0u);
}

TEST(MemoryStoreCursors, CursorsOnlyGrowPerLog)
{
    platform_test::TempDir folder;
    auto memory = open_test_store(folder.path());
    ASSERT_TRUE(memory);
    auto lease = memory->writer();
    auto& connection = lease.connection();
    EXPECT_EQ(read_cursor(connection, kCompactionCursorTable, "log-a").value(), 0);
    ASSERT_TRUE(advance_cursor(connection, kCompactionCursorTable, "log-a", 7).has_value());
    ASSERT_TRUE(advance_cursor(connection, kCompactionCursorTable, "log-a", 3).has_value());
    EXPECT_EQ(read_cursor(connection, kCompactionCursorTable, "log-a").value(), 7);
    ASSERT_TRUE(advance_cursor(connection, kCompactionCursorTable, "log-a", 9).has_value());
    EXPECT_EQ(read_cursor(connection, kCompactionCursorTable, "log-a").value(), 9);
    EXPECT_EQ(read_cursor(connection, kCompactionCursorTable, "log-b").value(), 0);
    EXPECT_EQ(read_cursor(connection, kRecallCursorTable, "log-a").value(), 0);
}

} // namespace
} // namespace zerudur_memory::store
