#include "platform/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace platform {

namespace {

std::string database_file(sqlite3* db)
{
    const char* name = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    return name != nullptr ? name : "";
}

SqliteError connection_error(sqlite3* db, std::string_view operation, int code)
{
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // The connection's message can belong to an earlier call when the failing routine sets only a
    // code (bind range errors do); fall back to the code's own text then.
    if (db != nullptr && sqlite3_extended_errcode(db) != code)
        message = sqlite3_errstr(code);
    return SqliteError {.code = code, .message = std::move(message), .operation = std::string(operation), .cause = nullptr, .file = database_file(db)};
}

bool is_blank_tail(const char* tail, const char* end)
{
    for (const char* p = tail; p < end; ++p) {
        const char c = *p;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';')
            return false;
    }
    return true;
}

} // namespace

bool SqliteError::is_busy() const
{
    return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

bool SqliteError::is_constraint() const
{
    return primary_code() == SQLITE_CONSTRAINT;
}

bool SqliteError::is_damage() const
{
    return primary_code() == SQLITE_CORRUPT || primary_code() == SQLITE_NOTADB || code == SQLITE_IOERR_SHORT_READ;
}

std::string SqliteError::to_string() const
{
    return fmt::format("sqlite {} failed: {} (code {})", operation, message, code);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

SqliteError Statement::error(std::string_view operation, int code) const
{
    return connection_error(sqlite3_db_handle(m_statement), operation, code);
}

std::expected<void, SqliteError> Statement::bind_null(int index)
{
    if (const int rc = sqlite3_bind_null(m_statement, index); rc != SQLITE_OK)
        return std::unexpected(error("bind", rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value)
{
    if (const int rc = sqlite3_bind_int64(m_statement, index, value); rc != SQLITE_OK)
        return std::unexpected(error("bind", rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_double(int index, double value)
{
    if (const int rc = sqlite3_bind_double(m_statement, index, value); rc != SQLITE_OK)
        return std::unexpected(error("bind", rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view value)
{
    // A non-null pointer even for empty text, so an empty string binds as '' and not as NULL.
    const char* data = value.data() != nullptr ? value.data() : "";
    const int rc = sqlite3_bind_text64(m_statement, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        return std::unexpected(error("bind", rc));
    return {};
}

std::expected<void, SqliteError> Statement::bind_blob(int index, std::span<const std::uint8_t> value)
{
    static constexpr std::uint8_t kEmpty = 0;
    const void* data = value.data() != nullptr ? static_cast<const void*>(value.data()) : &kEmpty;
    const int rc = sqlite3_bind_blob64(m_statement, index, data, value.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        return std::unexpected(error("bind", rc));
    return {};
}

std::expected<StepResult, SqliteError> Statement::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return StepResult::Row;
    if (rc == SQLITE_DONE)
        return StepResult::Done;
    return std::unexpected(error("step", rc));
}

void Statement::reset()
{
    sqlite3_reset(m_statement);
}

void Statement::clear_bindings()
{
    sqlite3_clear_bindings(m_statement);
}

int Statement::column_count() const
{
    return sqlite3_column_count(m_statement);
}

ColumnType Statement::column_type(int index) const
{
    switch (sqlite3_column_type(m_statement, index)) {
    case SQLITE_INTEGER:
        return ColumnType::Integer;
    case SQLITE_FLOAT:
        return ColumnType::Float;
    case SQLITE_TEXT:
        return ColumnType::Text;
    case SQLITE_BLOB:
        return ColumnType::Blob;
    default:
        return ColumnType::Null;
    }
}

bool Statement::column_is_null(int index) const
{
    return sqlite3_column_type(m_statement, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const
{
    return sqlite3_column_int64(m_statement, index);
}

double Statement::column_double(int index) const
{
    return sqlite3_column_double(m_statement, index);
}

std::string Statement::column_text(int index) const
{
    // Pointer first, then size: the size call must follow the conversion the pointer call made.
    const auto* text = sqlite3_column_text(m_statement, index);
    const int size = sqlite3_column_bytes(m_statement, index);
    if (text == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const
{
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, index));
    const int size = sqlite3_column_bytes(m_statement, index);
    if (blob == nullptr)
        return {};
    return std::vector<std::uint8_t>(blob, blob + size);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const
{
    if (column_is_null(index))
        return std::nullopt;
    return column_int64(index);
}

std::optional<double> Statement::column_optional_double(int index) const
{
    if (column_is_null(index))
        return std::nullopt;
    return column_double(index);
}

std::optional<std::string> Statement::column_optional_text(int index) const
{
    if (column_is_null(index))
        return std::nullopt;
    return column_text(index);
}

std::optional<std::vector<std::uint8_t>> Statement::column_optional_blob(int index) const
{
    if (column_is_null(index))
        return std::nullopt;
    return column_blob(index);
}

// ---- Connection ----

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path,
                                                        const ConnectionOptions& options)
{
    int flags = SQLITE_OPEN_EXRESCODE;
    switch (options.mode) {
    case OpenMode::ReadWriteCreate:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    case OpenMode::ReadWrite:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case OpenMode::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    }
    std::string name = path.native();
    if (options.mode == OpenMode::ReadOnly && options.read_fallback == ReadFallback::Immutable) {
        // Only a URI can say "immutable"; every byte of the path outside the unreserved set is
        // percent-encoded, so '?', '#' and '%' in a folder name stay part of the path.
        flags |= SQLITE_OPEN_URI;
        name = "file:";
        for (const unsigned char c : path.native()) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
                || c == '_' || c == '~' || c == '/')
                name.push_back(static_cast<char>(c));
            else
                name += fmt::format("%{:02X}", c);
        }
        name += "?immutable=1";
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    // SQLite hands back a handle even on failure; owning it first means it is closed on every path.
    Connection connection(db);
    if (rc != SQLITE_OK) {
        SqliteError error = connection_error(db, "open", rc);
        error.message += fmt::format(" ({})", path.string());
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    if (auto applied = connection.apply(options); !applied)
        return std::unexpected(std::move(applied).error());
    return connection;
}

std::expected<void, SqliteError> Connection::apply(const ConnectionOptions& options)
{
    if (const int rc = sqlite3_busy_timeout(m_db, static_cast<int>(options.busy_timeout.count())); rc != SQLITE_OK)
        return std::unexpected(connection_error(m_db, "set busy timeout", rc));

    // Before anything reads the schema, which is where SQLite checks the page count.
    if (options.mode == OpenMode::ReadOnly && options.read_fallback == ReadFallback::CutFile) {
        if (auto relaxed = exec("PRAGMA writable_schema = ON;"); !relaxed)
            return relaxed;
    }

    // In-memory and temporary databases cannot use a write-ahead log; their mode stays as SQLite set it.
    const char* file = sqlite3_db_filename(m_db, "main");
    const bool on_disk = file != nullptr && file[0] != '\0';
    if (options.journal == JournalMode::Wal && on_disk && options.mode != OpenMode::ReadOnly) {
        auto statement = prepare("PRAGMA journal_mode = WAL");
        if (!statement)
            return std::unexpected(std::move(statement).error());
        auto stepped = statement->step();
        if (!stepped)
            return std::unexpected(std::move(stepped).error());
        // SQLite answers with the mode now in force; anything but "wal" means it was not applied.
        if (*stepped != StepResult::Row || statement->column_text(0) != "wal")
            return std::unexpected(SqliteError {.code = SQLITE_ERROR,
                                                .message = "write-ahead logging could not be enabled",
                                                .operation = "set journal mode",
                                                .cause = nullptr});
    }

    std::string pragmas = fmt::format("PRAGMA synchronous = NORMAL;"
                                      "PRAGMA foreign_keys = ON;"
                                      "PRAGMA temp_store = MEMORY;"
                                      "PRAGMA journal_size_limit = {};",
                                      options.journal_size_limit_bytes);
    if (options.cache_size_kib)
        pragmas += fmt::format("PRAGMA cache_size = {};", -*options.cache_size_kib);
    if (options.wal_autocheckpoint_pages)
        pragmas += fmt::format("PRAGMA wal_autocheckpoint = {};", *options.wal_autocheckpoint_pages);
    if (options.query_only == QueryOnly::Yes)
        pragmas += "PRAGMA query_only = ON;";
    return exec(pragmas);
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
{
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection()
{
    // close_v2 defers the close until any statement still alive is finalized, instead of failing.
    sqlite3_close_v2(m_db);
}

std::expected<void, SqliteError> Connection::exec(std::string_view sql)
{
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        SqliteError error {.code = sqlite3_extended_errcode(m_db),
                           .message = message != nullptr ? message : sqlite3_errstr(rc),
                           .operation = "exec",
                           .cause = nullptr,
                           .file = database_file(m_db)};
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* raw_statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &raw_statement, &tail);
    Statement statement(raw_statement);
    if (rc != SQLITE_OK)
        return std::unexpected(connection_error(m_db, "prepare", rc));
    if (raw_statement == nullptr)
        return std::unexpected(SqliteError {
            .code = SQLITE_MISUSE, .message = "no SQL statement in the text", .operation = "prepare", .cause = nullptr});
    if (tail != nullptr && !is_blank_tail(tail, sql.data() + sql.size()))
        return std::unexpected(SqliteError {.code = SQLITE_MISUSE,
                                            .message = "more than one SQL statement in the text",
                                            .operation = "prepare",
                                            .cause = nullptr});
    return statement;
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

std::int64_t Connection::changes() const
{
    return sqlite3_changes64(m_db);
}

// ---- Transaction ----

std::expected<Transaction, SqliteError> Transaction::begin(Connection& connection, TransactionKind kind)
{
    const auto begun = connection.exec(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!begun) {
        SqliteError error = begun.error();
        error.operation = "begin transaction";
        return std::unexpected(std::move(error));
    }
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr))
{
}

Transaction::~Transaction()
{
    if (m_connection != nullptr)
        (void)m_connection->exec("ROLLBACK");
}

std::expected<void, SqliteError> Transaction::commit()
{
    if (m_connection == nullptr)
        return std::unexpected(SqliteError {
            .code = SQLITE_MISUSE, .message = "the transaction has already ended", .operation = "commit", .cause = nullptr});
    if (auto committed = m_connection->exec("COMMIT"); !committed) {
        SqliteError error = std::move(committed).error();
        error.operation = "commit";
        // Some failures (an I/O error, a full disk) make SQLite roll back by itself; only a transaction
        // still open is left for the destructor to roll back.
        if (sqlite3_get_autocommit(m_connection->raw()) != 0)
            m_connection = nullptr;
        return std::unexpected(std::move(error));
    }
    m_connection = nullptr;
    return {};
}

std::expected<void, SqliteError> Transaction::rollback()
{
    if (m_connection == nullptr)
        return std::unexpected(SqliteError {
            .code = SQLITE_MISUSE, .message = "the transaction has already ended", .operation = "rollback", .cause = nullptr});
    Connection* connection = std::exchange(m_connection, nullptr);
    if (auto rolled_back = connection->exec("ROLLBACK"); !rolled_back) {
        SqliteError error = std::move(rolled_back).error();
        error.operation = "rollback";
        return std::unexpected(std::move(error));
    }
    return {};
}

} // namespace platform
