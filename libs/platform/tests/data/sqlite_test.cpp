#include "platform/sqlite.h"

#include "platform_test/temp_dir.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using platform::Connection;
using platform::ConnectionOptions;
using platform::StepResult;
using platform::Transaction;

Connection open_or_fail(const std::filesystem::path& path, const ConnectionOptions& options = {})
{
    auto connection = Connection::open(path, options);
    if (!connection)
        throw std::runtime_error(connection.error().to_string());
    return std::move(*connection);
}

std::string pragma_text(Connection& db, const std::string& name)
{
    auto statement = db.prepare("PRAGMA " + name);
    EXPECT_TRUE(statement.has_value()) << name;
    EXPECT_EQ(statement->step().value(), StepResult::Row) << name;
    return statement->column_text(0);
}

std::int64_t count_rows(Connection& db)
{
    auto statement = db.prepare("SELECT count(*) FROM t").value();
    EXPECT_EQ(statement.step().value(), StepResult::Row);
    return statement.column_int64(0);
}

TEST(SqliteConnection, AppliesTheConventionalPragmasAtOpen)
{
    platform_test::TempDir dir;
    const auto path = dir.path() / "events.sqlite";
    Connection writer = open_or_fail(path, {.cache_size_kib = 16000, .wal_autocheckpoint_pages = 1000});
    Connection reader = open_or_fail(path, {.mode = platform::OpenMode::ReadOnly, .query_only = platform::QueryOnly::Yes});

    struct Case {
        const char* pragma;
        Connection* db;
        std::string expected;
    };
    const Case cases[] = {
        {"journal_mode", &writer, "wal"},
        {"synchronous", &writer, "1"},
        {"foreign_keys", &writer, "1"},
        {"temp_store", &writer, "2"},
        {"journal_size_limit", &writer, "16777216"},
        {"busy_timeout", &writer, "5000"},
        {"cache_size", &writer, "-16000"},
        {"wal_autocheckpoint", &writer, "1000"},
        {"query_only", &writer, "0"},
        {"journal_mode", &reader, "wal"},
        {"query_only", &reader, "1"},
        {"foreign_keys", &reader, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pragma);
        EXPECT_EQ(pragma_text(*c.db, c.pragma), c.expected);
    }
    const auto refused = reader.exec("CREATE TABLE t (x)");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().primary_code(), SQLITE_READONLY);
}

TEST(SqliteConnection, InMemoryDatabaseOpensWithoutWriteAheadLog)
{
    Connection db = open_or_fail(":memory:");
    EXPECT_EQ(pragma_text(db, "journal_mode"), "memory");
    EXPECT_EQ(pragma_text(db, "foreign_keys"), "1");
}

TEST(SqliteStatement, BoundValuesReadBackUnchanged)
{
    platform_test::TempDir dir;
    Connection db = open_or_fail(dir.path() / "values.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE v (i INTEGER, r REAL, s TEXT, b BLOB)").has_value());

    const std::string with_nul("a\0b", 3);
    const std::string hostile = "x'); DROP TABLE v; --";
    const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x10};
    auto insert = db.prepare("INSERT INTO v (i, r, s, b) VALUES (?1, ?2, ?3, ?4)").value();
    auto select = db.prepare("SELECT i, r, s, b FROM v WHERE rowid = ?1").value();

    struct Case {
        const char* name;
        std::optional<std::int64_t> i;
        std::optional<double> r;
        std::optional<std::string> s;
        std::optional<std::vector<std::uint8_t>> b;
    };
    const Case cases[] = {
        {"all null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"extremes", std::numeric_limits<std::int64_t>::min(), -0.5, hostile, bytes},
        {"max and empties", std::numeric_limits<std::int64_t>::max(), 1e300, std::string(), std::vector<std::uint8_t>()},
        {"embedded nul and utf-8", 0, 0.0, with_nul + "\xc3\xa9", std::vector<std::uint8_t>(1000, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert.reset();
        insert.clear_bindings();
        ASSERT_TRUE((c.i ? insert.bind_int64(1, *c.i) : insert.bind_null(1)).has_value());
        ASSERT_TRUE((c.r ? insert.bind_double(2, *c.r) : insert.bind_null(2)).has_value());
        ASSERT_TRUE((c.s ? insert.bind_text(3, *c.s) : insert.bind_null(3)).has_value());
        ASSERT_TRUE((c.b ? insert.bind_blob(4, *c.b) : insert.bind_null(4)).has_value());
        ASSERT_EQ(insert.step().value(), StepResult::Done);
        EXPECT_EQ(db.changes(), 1);

        select.reset();
        ASSERT_TRUE(select.bind_int64(1, db.last_insert_rowid()).has_value());
        ASSERT_EQ(select.step().value(), StepResult::Row);
        EXPECT_EQ(select.column_optional_int64(0), c.i);
        EXPECT_EQ(select.column_optional_double(1), c.r);
        EXPECT_EQ(select.column_optional_text(2), c.s);
        // An empty blob is a blob, not NULL, even though SQLite hands back a null pointer for it.
        EXPECT_EQ(select.column_optional_blob(3), c.b);
        EXPECT_EQ(select.column_is_null(3), !c.b.has_value());
        EXPECT_EQ(select.column_type(3), c.b ? platform::ColumnType::Blob : platform::ColumnType::Null);
        EXPECT_EQ(select.step().value(), StepResult::Done);
    }
}

TEST(SqliteErrors, CarryExtendedCodeMessageAndOperation)
{
    platform_test::TempDir dir;
    Connection db = open_or_fail(dir.path() / "errors.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);"
                        "INSERT INTO t (name) VALUES ('a');")
                    .has_value());

    const auto step_error = [&](const char* sql) {
        auto statement = db.prepare(sql).value();
        return statement.step().error();
    };
    const auto bind_error = [&]() {
        auto statement = db.prepare("SELECT ?1").value();
        return statement.bind_int64(2, 1).error();
    };

    struct Case {
        const char* name;
        platform::SqliteError error;
        int code;
        std::string operation;
        std::string message_part;
    };
    const Case cases[] = {
        {"unique violation", step_error("INSERT INTO t (name) VALUES ('a')"), SQLITE_CONSTRAINT_UNIQUE, "step", "UNIQUE"},
        {"not null violation", step_error("INSERT INTO t (name) VALUES (NULL)"), SQLITE_CONSTRAINT_NOTNULL, "step", "NOT NULL"},
        {"syntax", db.prepare("SELEC 1").error(), SQLITE_ERROR, "prepare", "syntax error"},
        {"unknown table", db.prepare("SELECT * FROM missing").error(), SQLITE_ERROR, "prepare", "no such table"},
        {"two statements", db.prepare("SELECT 1; DELETE FROM t").error(), SQLITE_MISUSE, "prepare", "more than one"},
        {"empty text", db.prepare("  ").error(), SQLITE_MISUSE, "prepare", "no SQL statement"},
        {"bind out of range", bind_error(), SQLITE_RANGE, "bind", "column index out of range"},
        {"exec", db.exec("DROP TABLE missing").error(), SQLITE_ERROR, "exec", "no such table"},
        {"open missing read-only", Connection::open(dir.path() / "none.sqlite", {.mode = platform::OpenMode::ReadOnly}).error(),
         SQLITE_CANTOPEN, "open", "none.sqlite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.operation, c.operation);
        EXPECT_NE(c.error.message.find(c.message_part), std::string::npos) << c.error.message;
        EXPECT_NE(c.error.to_string().find(c.operation), std::string::npos);
    }
    EXPECT_TRUE(cases[0].error.is_constraint());
    EXPECT_FALSE(cases[2].error.is_constraint());
    // A trailing semicolon and blanks are one statement, not two.
    EXPECT_TRUE(db.prepare("SELECT 1;  \n").has_value());
    EXPECT_EQ(count_rows(db), 1);

    const auto cause = platform::as_cause(cases[0].error);
    EXPECT_EQ(platform::render_chain("append failed", cause), "append failed: " + cases[0].error.to_string());
}

TEST(SqliteTransaction, CommitsOrRollsBack)
{
    platform_test::TempDir dir;
    const auto path = dir.path() / "tx.sqlite";
    {
        Connection db = open_or_fail(path);
        ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER)").has_value());
        {
            auto tx = Transaction::begin(db, platform::TransactionKind::Immediate).value();
            ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
            ASSERT_TRUE(tx.commit().has_value());
            // The transaction is over: a second commit or a rollback is a misuse, not a silent no-op.
            EXPECT_EQ(tx.commit().error().code, SQLITE_MISUSE);
            EXPECT_EQ(tx.rollback().error().code, SQLITE_MISUSE);
        }
        {
            auto tx = Transaction::begin(db).value();
            ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)").has_value());
        } // dropped uncommitted
        {
            auto tx = Transaction::begin(db).value();
            ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)").has_value());
            ASSERT_TRUE(tx.rollback().has_value());
        }
        {
            auto tx = Transaction::begin(db).value();
            ASSERT_TRUE(db.exec("INSERT INTO t VALUES (4)").has_value());
            Transaction moved = std::move(tx);
            ASSERT_TRUE(moved.commit().has_value());
        } // the moved-from transaction must not roll back the committed work, nor anything after
        // A new transaction can begin, so none was left open.
        auto tx = Transaction::begin(db).value();
        ASSERT_TRUE(tx.commit().has_value());
    }
    Connection reopened = open_or_fail(path);
    auto rows = reopened.prepare("SELECT group_concat(x) FROM t").value();
    ASSERT_EQ(rows.step().value(), StepResult::Row);
    EXPECT_EQ(rows.column_text(0), "1,4");
}

TEST(SqliteTransaction, FailedCommitStaysOpenUntilDroppedThenRollsBack)
{
    platform_test::TempDir dir;
    Connection db = open_or_fail(dir.path() / "fk.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE t (x INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);")
                    .has_value());
    {
        auto tx = Transaction::begin(db).value();
        // The reference is checked at commit (foreign keys are on by default), so the commit fails.
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (7)").has_value());
        const auto committed = tx.commit();
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
        EXPECT_EQ(committed.error().operation, "commit");
        EXPECT_EQ(sqlite3_get_autocommit(db.raw()), 0);
    }
    EXPECT_NE(sqlite3_get_autocommit(db.raw()), 0);
    EXPECT_EQ(count_rows(db), 0);
    auto next = Transaction::begin(db);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
}

TEST(SqliteTransaction, SecondWriterIsBusyAndItsFailedBeginLeavesNothingOpen)
{
    platform_test::TempDir dir;
    const auto path = dir.path() / "busy.sqlite";
    Connection first = open_or_fail(path);
    Connection second = open_or_fail(path, {.busy_timeout = std::chrono::milliseconds {0}});
    ASSERT_TRUE(first.exec("CREATE TABLE t (x INTEGER)").has_value());

    auto held = Transaction::begin(first, platform::TransactionKind::Immediate).value();
    const auto busy = Transaction::begin(second, platform::TransactionKind::Immediate);
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(busy.error().is_busy());
    EXPECT_EQ(busy.error().operation, "begin transaction");
    ASSERT_TRUE(held.commit().has_value());

    auto retry = Transaction::begin(second, platform::TransactionKind::Immediate);
    ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
    ASSERT_TRUE(second.exec("INSERT INTO t VALUES (1)").has_value());
    ASSERT_TRUE(retry->commit().has_value());
    EXPECT_EQ(count_rows(first), 1);
}

TEST(SqliteStatement, OutlivingItsConnectionIsSafe)
{
    std::optional<platform::Statement> statement;
    {
        Connection db = open_or_fail(":memory:");
        statement = db.prepare("SELECT 42").value();
    }
    // The close is deferred until the last statement goes, so the statement still works.
    ASSERT_EQ(statement->step().value(), StepResult::Row);
    EXPECT_EQ(statement->column_int64(0), 42);
}

} // namespace
