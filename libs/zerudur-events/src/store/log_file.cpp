#include "zerudur_events/store/log_file.h"

#include "store/operator_ts.h"

#include "platform/sqlite.h"
#include "platform/try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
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
                                             "PRAGMA journal_size_limit = 16777216;"
                                             // Checks each cell's size as its page is loaded, so more
                                             // damage is refused before an append changes that page.
                                             "PRAGMA cell_size_check = ON;";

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

constexpr std::string_view kSqliteMagic {"SQLite format 3\0", 16};
constexpr std::size_t kSqliteHeaderSize = 100;

std::uint32_t big_endian_u32(const std::array<unsigned char, kSqliteHeaderSize>& header, std::size_t offset)
{
    return (std::uint32_t {header[offset]} << 24) | (std::uint32_t {header[offset + 1]} << 16)
        | (std::uint32_t {header[offset + 2]} << 8) | std::uint32_t {header[offset + 3]};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

EventStoreError damaged_log_error(const std::filesystem::path& path, std::string_view what)
{
    return EventStoreError::corruption(fmt::format(
        "event log {} is damaged ({}); it is left as it is and no writer appends to it", path.string(), what));
}

std::expected<void, EventStoreError> check_log_file_whole(const std::filesystem::path& path)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(EventStoreError::from_io(IoError::from_errno(errno, "open", path)));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(EventStoreError::from_io(IoError::from_errno(errno, "stat", path)));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0)
        return std::unexpected(damaged_log_error(path, "the file is empty"));

    std::array<unsigned char, kSqliteHeaderSize> header {};
    std::size_t filled = 0;
    while (filled < header.size()) {
        const ssize_t got = ::pread(file.get(), header.data() + filled, header.size() - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(EventStoreError::from_io(IoError::from_errno(errno, "read the header of", path)));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    const std::size_t magic_seen = std::min(filled, kSqliteMagic.size());
    if (std::string_view(reinterpret_cast<const char*>(header.data()), magic_seen) != kSqliteMagic.substr(0, magic_seen))
        return {};
    if (filled < header.size())
        return std::unexpected(damaged_log_error(path, fmt::format("{} bytes, shorter than its header", size)));

    std::uint32_t page_size = (std::uint32_t {header[16]} << 8) | header[17];
    if (page_size == 1)
        page_size = 65536;
    if (page_size < 512 || (page_size & (page_size - 1)) != 0)
        return {};
    if (size % page_size != 0)
        return std::unexpected(damaged_log_error(path, fmt::format("{} bytes is not a whole number of {}-byte pages; it was cut mid-page", size, page_size)));
    // The page count in the header is trusted only when it was written with the change counter
    // beside it, as every SQLite since 3.7.0 does; a checkpoint never leaves fewer pages than it.
    const std::uint32_t recorded_pages = big_endian_u32(header, 28);
    if (recorded_pages != 0 && big_endian_u32(header, 24) == big_endian_u32(header, 92)
        && size / page_size < recorded_pages)
        return std::unexpected(damaged_log_error(path, fmt::format("{} pages where its header records {}; it was cut short", size / page_size, recorded_pages)));
    return {};
}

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
