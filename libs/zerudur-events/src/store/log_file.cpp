#include "zerudur_events/store/log_file.h"

#include "store/operator_ts.h"

#include "platform/sqlite.h"
#include "platform/try.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace zerudur_events::store {

namespace {

constexpr std::string_view kWriterSettings = "PRAGMA journal_mode = WAL;"
                                             "PRAGMA synchronous = NORMAL;"
                                             "PRAGMA busy_timeout = 5000;"
                                             "PRAGMA cache_size = -16000;"
                                             "PRAGMA foreign_keys = ON;"
                                             "PRAGMA temp_store = MEMORY;"
                                             "PRAGMA journal_size_limit = 16777216;";

constexpr std::string_view kSchemaBatch = "CREATE TABLE IF NOT EXISTS events ("
                                          " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                                          " kind TEXT NOT NULL,"
                                          " payload TEXT NOT NULL,"
                                          " idempotency_key BLOB NOT NULL,"
                                          " actor_id TEXT NOT NULL,"
                                          " created_at INTEGER NOT NULL"
                                          ") STRICT;"
                                          "CREATE UNIQUE INDEX IF NOT EXISTS events_idem_uq ON events(idempotency_key);"
                                          "CREATE INDEX IF NOT EXISTS events_kind_seq_idx ON events(kind, seq);"
                                          "CREATE TABLE IF NOT EXISTS meta ("
                                          " key TEXT PRIMARY KEY,"
                                          " value TEXT NOT NULL,"
                                          " updated_at INTEGER NOT NULL"
                                          ") STRICT;";

constexpr std::string_view kSchemaVersionKey = "schema_version";

// A positive decimal u32 with an optional leading "+": the only stamps a file can legitimately hold.
std::optional<std::uint32_t> parse_stamp(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffULL)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::expected<std::optional<std::string>, EventStoreError> read_stamp_text(platform::Connection& connection)
{
    auto statement = KV_TRY_MAP(connection.prepare("SELECT value FROM meta WHERE key = ?1"), EventStoreError::from_sqlite);
    KV_TRY_MAP(statement.bind_text(1, kSchemaVersionKey), EventStoreError::from_sqlite);
    const auto step = KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite);
    if (step == platform::StepResult::Done)
        return std::optional<std::string> {};
    return std::optional<std::string> {statement.column_text(0)};
}

} // namespace

std::expected<platform::Connection, EventStoreError> open_writer_connection(const std::filesystem::path& path)
{
    platform::ConnectionOptions options;
    options.mode = platform::OpenMode::ReadWriteCreate;
    options.journal = platform::JournalMode::Unchanged;
    options.busy_timeout = std::chrono::milliseconds(5000);
    auto connection = KV_TRY_MAP(platform::Connection::open(path, options), EventStoreError::from_sqlite);
    KV_TRY_MAP(connection.exec(kWriterSettings), EventStoreError::from_sqlite);
    return connection;
}

std::expected<bool, EventStoreError> table_exists(platform::Connection& connection, std::string_view table)
{
    auto statement = KV_TRY_MAP(connection.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)"),
        EventStoreError::from_sqlite);
    KV_TRY_MAP(statement.bind_text(1, table), EventStoreError::from_sqlite);
    KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite);
    return statement.column_int64(0) != 0;
}

std::expected<void, EventStoreError> open_event_log_schema(platform::Connection& connection)
{
    // The stamp is read before the transaction: nothing else writes the file now, since a log has one
    // writer connection and this runs before it serves requests. A `meta` table is consulted even
    // when `events` is missing, so that a newer build's stamp is never overwritten with ours.
    std::optional<std::string> stamp_text;
    if (KV_TRY(table_exists(connection, "meta")))
        stamp_text = KV_TRY(read_stamp_text(connection));
    std::optional<std::uint32_t> stamp;
    if (stamp_text) {
        stamp = parse_stamp(*stamp_text);
        if (!stamp)
            return std::unexpected(EventStoreError::schema_version_unreadable(*stamp_text));
    }

    auto transaction = KV_TRY_MAP(platform::Transaction::begin(connection, platform::TransactionKind::Deferred), EventStoreError::from_sqlite);
    KV_TRY_MAP(connection.exec(kSchemaBatch), EventStoreError::from_sqlite);
    if (stamp) {
        // Exact equality: every other version is refused, and dropping the transaction rolls the
        // batch back so a refused file is left exactly as it was.
        if (*stamp != kSchemaVersion)
            return std::unexpected(EventStoreError::schema_version_too_new(*stamp, kSchemaVersion));
    } else {
        auto insert = KV_TRY_MAP(connection.prepare("INSERT INTO meta(key, value, updated_at) VALUES (?1, ?2, unixepoch()) "
                                                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"),
            EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.bind_text(1, kSchemaVersionKey), EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.bind_text(2, std::to_string(kSchemaVersion)), EventStoreError::from_sqlite);
        KV_TRY_MAP(insert.step(), EventStoreError::from_sqlite);
    }
    KV_TRY_MAP(transaction.commit(), EventStoreError::from_sqlite);
    return {};
}

std::expected<void, EventStoreError> create_event_log_file(const std::filesystem::path& path)
{
    auto temporary = path;
    temporary += ".creating";
    {
        // Scoped so the connection is closed before the rename: the file moves into place only
        // complete and with no connection of ours still holding it.
        auto connection = KV_TRY(open_writer_connection(temporary));
        KV_TRY(open_event_log_schema(connection));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return std::unexpected(EventStoreError::from_io(IoError::from_errno(errno, "rename " + temporary.string() + " onto", path)));
    return {};
}

std::expected<void, EventStoreError> ensure_operator_ts_indexes(const std::filesystem::path& path)
{
    platform::ConnectionOptions options;
    options.mode = platform::OpenMode::ReadWrite;
    options.journal = platform::JournalMode::Unchanged;
    options.busy_timeout = std::chrono::milliseconds(5000);
    auto connection = KV_TRY_MAP(platform::Connection::open(path, options), EventStoreError::from_sqlite);

    std::string batch;
    for (const auto& index : kOperatorTsIndexes) {
        batch += "CREATE INDEX IF NOT EXISTS ";
        batch += index.name;
        batch += " ON events(";
        batch += index.effective_time;
        batch += ", actor_id) WHERE kind = '";
        batch += index.kind;
        batch += "' AND ";
        batch += index.filter;
        batch += ';';
    }
    auto transaction = KV_TRY_MAP(platform::Transaction::begin(connection, platform::TransactionKind::Deferred), EventStoreError::from_sqlite);
    KV_TRY_MAP(connection.exec(batch), EventStoreError::from_sqlite);
    KV_TRY_MAP(transaction.commit(), EventStoreError::from_sqlite);
    return {};
}

} // namespace zerudur_events::store
