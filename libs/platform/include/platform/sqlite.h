// A thin RAII layer over SQLite's C API: a connection, its prepared statements and transactions.
//
// Each object belongs to one thread at a time (the owner of the connection); none of them locks.
// Values reach SQL only through bound parameters, so text from outside never changes what a
// statement does: `exec` is for fixed SQL written in our own code. Every failure comes back as a
// `SqliteError` carrying SQLite's extended result code and message and the step that failed.
//
// sqlite3.h stays out of this header on purpose; `raw()` hands the C handles to the few callers
// that need an API this layer does not wrap (they include sqlite3.h in their own .cpp files).
#pragma once

#include "platform/cause.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

struct SqliteError {
    int code = 0;          // extended result code (SQLITE_BUSY_SNAPSHOT, SQLITE_CONSTRAINT_UNIQUE, ...)
    std::string message;   // SQLite's own text for the failure
    std::string operation; // what we were doing: "open", "prepare", "step", "bind", "exec", "commit", ...
    Cause cause {};
    // The database file of the connection that failed, when it has one; empty for in-memory ones.
    std::string file {};

    // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...), for callers that branch on it.
    [[nodiscard]] int primary_code() const { return code & 0xff; }
    [[nodiscard]] bool is_busy() const;       // SQLITE_BUSY or SQLITE_LOCKED in any extended form
    [[nodiscard]] bool is_constraint() const; // any SQLITE_CONSTRAINT_* violation
    // The file's bytes are not a whole database: SQLITE_CORRUPT or SQLITE_NOTADB in any extended
    // form, or a read that found the file shorter than its pages (SQLITE_IOERR_SHORT_READ). Retrying
    // cannot help, unlike busy or I/O failures.
    [[nodiscard]] bool is_damage() const;
    // "sqlite <operation> failed: <message> (code N)"
    [[nodiscard]] std::string to_string() const;
};

enum class OpenMode : std::uint8_t { ReadWriteCreate, ReadWrite, ReadOnly };
enum class JournalMode : std::uint8_t { Wal, Unchanged };
enum class QueryOnly : std::uint8_t { No, Yes };
// ReadOnly only: how a file is read that the usual open would refuse.
enum class ReadFallback : std::uint8_t {
    None,
    // SQLite refuses a whole file that has fewer pages than its header records (one cut at a page
    // boundary); here the pages it still has are read, and a query reaching past the cut fails.
    CutFile,
    // The file is read as immutable: no locks and no shared-memory file, so a file in a folder this
    // process cannot write can be read. Nothing another process writes meanwhile is seen, nor a
    // write-ahead file beside it: only for a file with none.
    Immutable,
};

// The pragmas every connection of the system runs with, applied at open in this order. The defaults
// are the system's conventions; synchronous NORMAL, foreign keys and in-memory temporary storage are
// always set. `cache_size_kib` is written as SQLite's negative cache size (kibibytes, not pages).
struct ConnectionOptions {
    OpenMode mode = OpenMode::ReadWriteCreate;
    JournalMode journal = JournalMode::Wal;
    std::chrono::milliseconds busy_timeout {5000};
    std::int64_t journal_size_limit_bytes = 16777216;
    std::optional<std::int64_t> cache_size_kib {};
    std::optional<std::int64_t> wal_autocheckpoint_pages {};
    QueryOnly query_only = QueryOnly::No;
    ReadFallback read_fallback = ReadFallback::None;
};

enum class StepResult : std::uint8_t { Row, Done };
// Stored type of a result column, as SQLite reports it for the current row.
enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Parameter indexes start at 1, as in SQL's `?1`. Text and blobs are copied by SQLite.
    [[nodiscard]] std::expected<void, SqliteError> bind_null(int index);
    [[nodiscard]] std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
    [[nodiscard]] std::expected<void, SqliteError> bind_double(int index, double value);
    [[nodiscard]] std::expected<void, SqliteError> bind_text(int index, std::string_view value);
    [[nodiscard]] std::expected<void, SqliteError> bind_blob(int index, std::span<const std::uint8_t> value);

    [[nodiscard]] std::expected<StepResult, SqliteError> step();
    // Makes the statement ready to run again; bindings stay unless cleared. A failure of the last
    // step was already returned by `step`, so reset reports nothing.
    void reset();
    void clear_bindings();

    // Column indexes start at 0 and read the current row. Plain reads follow SQLite's conversions
    // (NULL reads as 0, 0.0 or empty); the optional reads give nullopt for NULL.
    [[nodiscard]] int column_count() const;
    [[nodiscard]] ColumnType column_type(int index) const;
    [[nodiscard]] bool column_is_null(int index) const;
    [[nodiscard]] std::int64_t column_int64(int index) const;
    [[nodiscard]] double column_double(int index) const;
    [[nodiscard]] std::string column_text(int index) const;
    [[nodiscard]] std::vector<std::uint8_t> column_blob(int index) const;
    [[nodiscard]] std::optional<std::int64_t> column_optional_int64(int index) const;
    [[nodiscard]] std::optional<double> column_optional_double(int index) const;
    [[nodiscard]] std::optional<std::string> column_optional_text(int index) const;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> column_optional_blob(int index) const;

    [[nodiscard]] sqlite3_stmt* raw() const { return m_statement; }

private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    [[nodiscard]] SqliteError error(std::string_view operation, int code) const;

    sqlite3_stmt* m_statement = nullptr;
};

class Connection {
public:
    // Opens (or creates, by mode) the database file and applies the options' pragmas. ":memory:"
    // opens a private in-memory database, where write-ahead logging does not apply and is skipped.
    // URI file names are not interpreted: the path is always a plain path.
    [[nodiscard]] static std::expected<Connection, SqliteError> open(const std::filesystem::path& path,
                                                                     const ConnectionOptions& options = {});

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Runs fixed SQL (one or more statements, no parameters). Never pass text from outside here.
    [[nodiscard]] std::expected<void, SqliteError> exec(std::string_view sql);
    // Prepares exactly one statement; trailing SQL after it is refused rather than silently dropped.
    [[nodiscard]] std::expected<Statement, SqliteError> prepare(std::string_view sql);

    [[nodiscard]] std::int64_t last_insert_rowid() const;
    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] sqlite3* raw() const { return m_db; }

private:
    explicit Connection(sqlite3* db)
        : m_db(db)
    {
    }
    [[nodiscard]] std::expected<void, SqliteError> apply(const ConnectionOptions& options);

    sqlite3* m_db = nullptr;
};

enum class TransactionKind : std::uint8_t { Deferred, Immediate };

// BEGIN on creation; rolled back when dropped unless committed. Borrows the connection, which must
// outlive it.
class Transaction {
public:
    [[nodiscard]] static std::expected<Transaction, SqliteError> begin(Connection& connection,
                                                                       TransactionKind kind = TransactionKind::Deferred);

    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) = delete;
    ~Transaction();

    // A failed commit leaves the transaction open, so the destructor still rolls it back.
    [[nodiscard]] std::expected<void, SqliteError> commit();
    [[nodiscard]] std::expected<void, SqliteError> rollback();

private:
    explicit Transaction(Connection& connection)
        : m_connection(&connection)
    {
    }

    Connection* m_connection = nullptr; // null once committed, rolled back or moved from
};

} // namespace platform
