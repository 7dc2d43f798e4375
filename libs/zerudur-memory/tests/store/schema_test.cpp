// The rules memory.db itself enforces: the entries checks, de-duplication indexes, cascades, the
// full-text triggers and the one finalizing drain per scope. Raw SQL on the writer, as a faulty
// writer would send it.
#include "memory_test_support.h"

#include "zerudur_memory/store/vectors.h"

#include <gtest/gtest.h>

namespace zerudur_memory::store {
namespace {

using test::count_rows;
using test::open_test_store;

constexpr std::string_view kHash = "x'0000000000000000000000000000000000000000000000000000000000000001'";

std::string entry_insert(std::string_view tier, std::string_view category, std::string_view extra_columns = "",
                         std::string_view extra_values = "")
{
    return "INSERT INTO entries(tier, category, scope, kind, content, content_hash, session_id, actor_role, "
           "created_at, event_ts"
        + std::string(extra_columns) + ") VALUES ('" + std::string(tier) + "', " + std::string(category)
        + ", 'project:p', 'text', 'alpha words', " + std::string(kHash) + ", 's', 'worker', 1, 1"
        + std::string(extra_values) + ")";
}

TEST(MemorySchema, EntriesChecksAndUniqueKeys)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> statements;
        bool last_accepted;
    };
    const Case cases[] = {
        {"short raw", {entry_insert("short", "'raw'")}, true},
        {"short without category", {entry_insert("short", "NULL")}, true},
        {"short fact", {entry_insert("short", "'fact'")}, false},
        {"long raw", {entry_insert("long", "'raw'")}, false},
        {"long without category", {entry_insert("long", "NULL")}, false},
        {"long without hash",
         {"INSERT INTO entries(tier, category, scope, kind, content, session_id, actor_role, created_at, event_ts) "
          "VALUES ('long', 'fact', 'user', 'text', 'x', 's', 'r', 1, 1)"},
         false},
        {"bad scope",
         {"INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, event_ts) "
          "VALUES ('short', 'elsewhere', 'text', 'x', 's', 'r', 1, 1)"},
         false},
        {"log without seq", {entry_insert("short", "NULL", ", source_event_log", ", 'log'")}, false},
        {"same event twice",
         {entry_insert("short", "NULL", ", source_event_log, source_event_seq", ", 'log', 4"),
          entry_insert("short", "NULL", ", source_event_log, source_event_seq", ", 'log', 4")},
         false},
        {"two chunks of one event",
         {entry_insert("short", "NULL", ", source_event_log, source_event_seq", ", 'log', 4"),
          entry_insert("short", "NULL", ", source_event_log, source_event_seq, chunk_ordinal", ", 'log', 4, 1")},
         true},
        {"same event of another log",
         {entry_insert("short", "NULL", ", source_event_log, source_event_seq", ", 'log', 4"),
          entry_insert("short", "NULL", ", source_event_log, source_event_seq", ", 'other', 4")},
         true},
        {"two active long rows with one hash", {entry_insert("long", "'fact'"), entry_insert("long", "'fact'")}, false},
        {"second long row after the first is forgotten",
         {entry_insert("long", "'fact'", ", active", ", 0"), entry_insert("long", "'fact'")},
         true},
        {"two finalizing drains of one scope",
         {"INSERT INTO drain_locks(drain_id, project_scope, state, consolidator_session, claimed_at) "
          "VALUES ('d1', 'project:p', 'finalizing', 'c', 1)",
          "INSERT INTO drain_locks(drain_id, project_scope, state, consolidator_session, claimed_at) "
          "VALUES ('d2', 'project:p', 'finalizing', 'c', 1)"},
         false},
        {"a done and a finalizing drain",
         {"INSERT INTO drain_locks(drain_id, project_scope, state, consolidator_session, claimed_at) "
          "VALUES ('d1', 'project:p', 'done', 'c', 1)",
          "INSERT INTO drain_locks(drain_id, project_scope, state, consolidator_session, claimed_at) "
          "VALUES ('d2', 'project:p', 'finalizing', 'c', 1)"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir folder;
        auto memory = open_test_store(folder.path());
        ASSERT_TRUE(memory);
        auto lease = memory->writer();
        for (std::size_t index = 0; index + 1 < c.statements.size(); ++index)
            ASSERT_TRUE(lease.connection().exec(c.statements[index]).has_value());
        auto last = lease.connection().exec(c.statements.back());
        EXPECT_EQ(last.has_value(), c.last_accepted) << (last ? "" : last.error().to_string());
        if (!last) {
            EXPECT_TRUE(MemoryError::from_sqlite(last.error()).is_constraint());
        }
    }
}

TEST(MemorySchema, DeletingAnEntryTakesEverythingHangingOffIt)
{
    platform_test::TempDir folder;
    auto memory = open_test_store(folder.path());
    ASSERT_TRUE(memory);
    {
        auto lease = memory->writer();
        auto& connection = lease.connection();
        ASSERT_TRUE(connection.exec(entry_insert("short", "NULL")).has_value());
        ASSERT_TRUE(connection
                        .exec("INSERT INTO entries(tier, scope, kind, content, session_id, actor_role, created_at, "
                              "event_ts) VALUES ('short', 'user', 'text', 'beta', 's', 'r', 1, 1)")
                        .has_value());
        ASSERT_TRUE(insert_vec_row(connection, 1, QuantizedEmbedding(1024, 1), "project:p", "short", "s", 1).has_value());
        ASSERT_TRUE(connection
                        .exec("INSERT INTO entry_relations VALUES (1, 2, 'replies_to', 1, NULL), (2, 1, 'related_to', "
                              "1, NULL);"
                              "INSERT INTO injected_facts VALUES ('s', 1, 1);"
                              "INSERT INTO entry_audit(entry_id, action, actor, scope, tier, created_at) VALUES (1, "
                              "'forget', 'operator', 'project:p', 'short', 1);")
                        .has_value());
        EXPECT_EQ(connection.exec("INSERT INTO entry_relations VALUES (1, 1, 'related_to', 1, NULL)").has_value(), false);
    }
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM fts WHERE fts MATCH 'alpha'"), 1);
    {
        auto lease = memory->writer();
        ASSERT_TRUE(lease.connection().exec("DELETE FROM entries WHERE id = 1").has_value());
    }
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM fts WHERE fts MATCH 'alpha'"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM vec_index"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entry_relations"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM injected_facts"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entry_audit"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM entries"), 1);
}

TEST(MemorySchema, ContentUpdatesMoveTheFullTextPostings)
{
    platform_test::TempDir folder;
    auto memory = open_test_store(folder.path());
    ASSERT_TRUE(memory);
    {
        auto lease = memory->writer();
        ASSERT_TRUE(lease.connection().exec(entry_insert("short", "NULL")).has_value());
        ASSERT_TRUE(lease.connection().exec("UPDATE entries SET content = 'gamma delta' WHERE id = 1").has_value());
    }
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM fts WHERE fts MATCH 'alpha'"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT count(*) FROM fts WHERE fts MATCH 'gamma'"), 1);
}

} // namespace
} // namespace zerudur_memory::store
