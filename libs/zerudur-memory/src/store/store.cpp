#include "zerudur_memory/store/store.h"

#include "zerudur_memory/store/schema.h"

#include "platform/log.h"
#include "platform/sqlite_vec.h"
#include "platform/try.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

namespace zerudur_memory::store {

namespace {

constexpr std::string_view kLogTarget = "zerudur_memory";

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

// What the open found before changing anything.
struct StampState {
    enum class Kind : std::uint8_t { Fresh, Unstamped, Stamped } kind = Kind::Fresh;
    std::uint32_t version = 0;
};

// An unsigned 32-bit decimal other than 0, with an optional leading "+".
std::optional<std::uint32_t> parse_schema_version(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

std::expected<std::optional<std::string>, MemoryError> read_meta_text(platform::Connection& connection,
                                                                      std::string_view key)
{
    auto statement = KV_TRY_MAP(connection.prepare("SELECT CAST(value AS TEXT) FROM meta WHERE key = ?1"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, key), sqlite_error);
    auto step = KV_TRY_MAP(statement.step(), sqlite_error);
    if (step == platform::StepResult::Done)
        return std::optional<std::string> {};
    return std::optional<std::string> {statement.column_text(0)};
}

std::expected<StampState, MemoryError> read_stamp_state(platform::Connection& connection)
{
    if (!KV_TRY(table_exists(connection, "entries")))
        return StampState {};
    if (!KV_TRY(table_exists(connection, "meta")))
        return StampState {.kind = StampState::Kind::Unstamped};
    auto stored = KV_TRY(read_meta_text(connection, "schema_version"));
    if (!stored)
        return StampState {.kind = StampState::Kind::Unstamped};
    auto version = parse_schema_version(*stored);
    if (!version)
        return std::unexpected(MemoryError::schema_version_unreadable(*stored));
    return StampState {.kind = StampState::Kind::Stamped, .version = *version};
}

std::expected<void, MemoryError> stamp_schema_version(platform::Connection& connection)
{
    auto statement = KV_TRY_MAP(connection.prepare("INSERT INTO meta(key, value, updated_at) VALUES (?1, ?2, unixepoch()) "
                                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                                   "updated_at = excluded.updated_at"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, "schema_version"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(2, std::to_string(kSchemaVersion)), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return {};
}

std::expected<void, MemoryError> add_column_if_missing(platform::Connection& connection, std::string_view table,
                                                       std::string_view column, std::string_view statement_text)
{
    if (!KV_TRY(table_exists(connection, table)))
        return {};
    auto statement = KV_TRY_MAP(connection.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2)"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, table), sqlite_error);
    KV_TRY_MAP(statement.bind_text(2, column), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    if (statement.column_int64(0) != 0)
        return {};
    KV_TRY_MAP(connection.exec(statement_text), sqlite_error);
    return {};
}

std::expected<void, MemoryError> migrate_memory_schema(platform::Connection& connection, const StampState& state)
{
    if (state.kind == StampState::Kind::Stamped && state.version == kSchemaVersion)
        return {};
    if (state.kind == StampState::Kind::Stamped && state.version > kSchemaVersion)
        return std::unexpected(MemoryError::schema_version_too_new(state.version, kSchemaVersion));
    if (state.kind == StampState::Kind::Unstamped || (state.kind == StampState::Kind::Stamped && state.version == 1)) {
        KV_TRY(add_column_if_missing(connection, "drain_locks", "no_requeue",
                                     "ALTER TABLE drain_locks ADD COLUMN no_requeue INTEGER NOT NULL DEFAULT 0;"));
        KV_TRY(add_column_if_missing(connection, "consolidation_claims", "no_requeue",
                                     "ALTER TABLE consolidation_claims ADD COLUMN no_requeue INTEGER NOT NULL DEFAULT 0;"));
    }
    if (state.kind != StampState::Kind::Fresh)
        KV_TRY(add_column_if_missing(connection, "consolidation_drafts", "finalize_failures",
                                     "ALTER TABLE consolidation_drafts ADD COLUMN finalize_failures INTEGER NOT NULL DEFAULT 0;"));
    return stamp_schema_version(connection);
}

std::expected<void, MemoryError> verify_embedding_stamp(platform::Connection& connection)
{
    auto model = KV_TRY(read_meta_text(connection, "embedding_model"));
    auto dim = KV_TRY(read_meta_text(connection, "embedding_dim"));
    if (!model || !dim)
        return std::unexpected(MemoryError::sqlite_conversion("the embedder stamp of memory.db is missing"));
    if (*model != kEmbeddingModel || *dim != std::to_string(kEmbeddingDim))
        return std::unexpected(
            MemoryError::embedding_stamp_mismatch(*model, *dim, std::string(kEmbeddingModel), kEmbeddingDim));
    return {};
}

// Creates the file private before SQLite opens it, so no moment exists in which the memory text
// sits in a file others can read. An existing file keeps its mode.
std::expected<void, MemoryError> create_private_file(const std::filesystem::path& path)
{
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return std::unexpected(MemoryError::database_file("create", path.string(), std::strerror(errno)));
    ::close(descriptor);
    return {};
}

platform::ConnectionOptions writer_options()
{
    return platform::ConnectionOptions {
        .mode = platform::OpenMode::ReadWriteCreate,
        .journal = platform::JournalMode::Wal,
        .busy_timeout = std::chrono::milliseconds {5000},
        .journal_size_limit_bytes = 16777216,
        .cache_size_kib = 8000,
        .wal_autocheckpoint_pages = 1000,
    };
}

platform::ConnectionOptions reader_options()
{
    return platform::ConnectionOptions {
        .mode = platform::OpenMode::ReadWriteCreate,
        .journal = platform::JournalMode::Unchanged,
        .busy_timeout = std::chrono::milliseconds {5000},
        .cache_size_kib = 8000,
        .query_only = platform::QueryOnly::Yes,
    };
}

} // namespace

std::size_t read_pool_size(unsigned processor_count)
{
    if (processor_count == 0)
        return 4;
    return std::clamp<std::size_t>(processor_count, 2, 8);
}

std::size_t recall_permits(std::size_t pool_size)
{
    return pool_size > 3 ? pool_size - 2 : 1;
}

std::expected<bool, MemoryError> table_exists(platform::Connection& connection, std::string_view name)
{
    auto statement = KV_TRY_MAP(
        connection.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, name), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return statement.column_int64(0) != 0;
}

std::expected<void, MemoryError> apply_memory_schema(platform::Connection& writer)
{
    const auto script = memory_schema_script();
    const auto state = KV_TRY(read_stamp_state(writer));
    auto transaction = KV_TRY_MAP(platform::Transaction::begin(writer), sqlite_error);
    KV_TRY_MAP(writer.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL, "
                           "updated_at INTEGER NOT NULL);"),
               sqlite_error);
    {
        auto seed = KV_TRY_MAP(writer.prepare("INSERT OR IGNORE INTO meta(key, value, updated_at) VALUES (?1, ?2, unixepoch())"),
                               sqlite_error);
        const std::pair<std::string_view, std::string> rows[] = {
            {"embedding_model", std::string(kEmbeddingModel)},
            {"embedding_dim", std::to_string(kEmbeddingDim)},
        };
        for (const auto& [key, value] : rows) {
            seed.reset();
            KV_TRY_MAP(seed.bind_text(1, key), sqlite_error);
            KV_TRY_MAP(seed.bind_text(2, value), sqlite_error);
            KV_TRY_MAP(seed.step(), sqlite_error);
        }
    }
    KV_TRY(verify_embedding_stamp(writer));
    if (state.kind == StampState::Kind::Fresh) {
        KV_TRY_MAP(writer.exec(script), sqlite_error);
        KV_TRY(stamp_schema_version(writer));
    } else {
        KV_TRY(migrate_memory_schema(writer, state));
        KV_TRY_MAP(writer.exec(script), sqlite_error);
    }
    KV_TRY_MAP(transaction.commit(), sqlite_error);
    return {};
}

std::expected<void, MemoryError> delete_memory_database_files(const std::filesystem::path& path)
{
    const std::filesystem::path files[] = {
        path.string() + "-wal",
        path.string() + "-shm",
        path.string() + "-journal",
        path,
    };
    for (const auto& file : files) {
        std::error_code error;
        std::filesystem::remove(file, error);
        if (error)
            return std::unexpected(MemoryError::database_file("delete obsolete", file.string(), error.message()));
    }
    return {};
}

std::expected<void, MemoryError> register_vector_extension()
{
    if (auto registered = platform::register_sqlite_vec(platform::default_sqlite_vec_path()); !registered) {
        auto error = MemoryError::sqlite_conversion("sqlite3_auto_extension rejected the sqlite-vec entry point");
        error.cause = platform::as_cause(registered.error());
        return std::unexpected(std::move(error));
    }
    return {};
}

MemoryStore::MemoryStore(std::filesystem::path path, std::unique_ptr<Slot> writer,
                         std::vector<std::unique_ptr<Slot>> readers, std::unique_ptr<Slot> rules)
    : m_path(std::move(path))
    , m_rules(std::move(rules))
    , m_readers(std::move(readers))
    , m_recall_limiter(recall_permits(m_readers.size()))
    , m_writer(std::move(writer))
{
}

MemoryStore::~MemoryStore() = default;

std::expected<std::shared_ptr<MemoryStore>, MemoryError> MemoryStore::open(const std::filesystem::path& path,
                                                                           const MemoryStoreOptions& options)
{
    KV_TRY(create_private_file(path));
    auto writer = KV_TRY_MAP(platform::Connection::open(path, writer_options()), sqlite_error);
    KV_TRY(apply_memory_schema(writer));

    const unsigned processors = options.processor_count.value_or(std::thread::hardware_concurrency());
    const auto pool_size = store::read_pool_size(processors);
    std::vector<std::unique_ptr<Slot>> readers;
    readers.reserve(pool_size);
    for (std::size_t index = 0; index < pool_size; ++index) {
        auto reader = KV_TRY_MAP(platform::Connection::open(path, reader_options()), sqlite_error);
        readers.push_back(std::make_unique<Slot>(std::move(reader)));
    }
    auto rules = KV_TRY_MAP(platform::Connection::open(path, reader_options()), sqlite_error);
    return std::shared_ptr<MemoryStore>(new MemoryStore(path, std::make_unique<Slot>(std::move(writer)),
                                                        std::move(readers), std::make_unique<Slot>(std::move(rules))));
}

std::expected<std::shared_ptr<MemoryStore>, MemoryError> MemoryStore::open_or_rebuild(const std::filesystem::path& path,
                                                                                      const MemoryStoreOptions& options)
{
    KV_TRY(register_vector_extension());
    auto opened = open(path, options);
    if (opened)
        return opened;
    const auto& error = opened.error();
    if (error.kind != MemoryErrorKind::EmbeddingStampMismatch || error.stored_model != kLegacyEmbeddingModel
        || error.stored_dim != kLegacyEmbeddingDim)
        return opened;
    platform::log::warn(kLogTarget, "discarding obsolete memory database before rebuilding it for the current embedder",
                        {{"path", path}, {"legacy_model", kLegacyEmbeddingModel}, {"legacy_dim", kLegacyEmbeddingDim}});
    KV_TRY(delete_memory_database_files(path));
    return open(path, options);
}

ConnectionLease MemoryStore::writer()
{
    return ConnectionLease(std::unique_lock(m_writer->mutex), m_writer->connection);
}

ConnectionLease MemoryStore::reader()
{
    const auto count = m_readers.size();
    const auto start = m_next_reader.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t offset = 0; offset < count; ++offset) {
        auto& slot = *m_readers[(start + offset) % count];
        std::unique_lock lock(slot.mutex, std::try_to_lock);
        if (lock.owns_lock())
            return ConnectionLease(std::move(lock), slot.connection);
    }
    auto& slot = *m_readers[start % count];
    return ConnectionLease(std::unique_lock(slot.mutex), slot.connection);
}

ConnectionLease MemoryStore::rules_reader()
{
    return ConnectionLease(std::unique_lock(m_rules->mutex), m_rules->connection);
}

std::size_t MemoryStore::next_reader_position_for_testing() const
{
    return m_next_reader.load() % m_readers.size();
}

std::expected<std::optional<std::vector<std::uint8_t>>, MemoryError> MemoryStore::get_meta(std::string_view key)
{
    auto lease = reader();
    auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT value FROM meta WHERE key = ?1"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, key), sqlite_error);
    if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Done)
        return std::optional<std::vector<std::uint8_t>> {};
    return std::optional<std::vector<std::uint8_t>> {statement.column_blob(0)};
}

std::expected<std::vector<std::string>, MemoryError> MemoryStore::visible_long_scopes(std::string_view view_scope)
{
    auto lease = reader();
    auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT DISTINCT scope FROM entries WHERE tier = 'long' "
                                                           "AND active = 1 AND "
                                                           + visibility_clause("scope", 1)),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, view_scope), sqlite_error);
    std::vector<std::string> scopes;
    while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row)
        scopes.push_back(statement.column_text(0));
    return scopes;
}

std::string visibility_clause(std::string_view column, int parameter_index)
{
    const auto parameter = "?" + std::to_string(parameter_index);
    const std::string name(column);
    return "(" + name + " = " + parameter + " OR " + name + " = 'user' OR " + name + " LIKE 'role:%')";
}

std::expected<std::int64_t, MemoryError> read_cursor(platform::Connection& connection, std::string_view table,
                                                     std::string_view source_event_log)
{
    auto statement = KV_TRY_MAP(
        connection.prepare("SELECT cursor FROM " + std::string(table) + " WHERE source_event_log = ?1"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, source_event_log), sqlite_error);
    if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Done)
        return 0;
    return statement.column_int64(0);
}

std::expected<void, MemoryError> advance_cursor(platform::Connection& connection, std::string_view table,
                                                std::string_view source_event_log, std::int64_t seq)
{
    auto statement = KV_TRY_MAP(connection.prepare("INSERT INTO " + std::string(table)
                                                   + " (source_event_log, cursor) VALUES (?1, ?2) "
                                                     "ON CONFLICT(source_event_log) DO UPDATE SET cursor = "
                                                     "MAX(cursor, excluded.cursor)"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, source_event_log), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, seq), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return {};
}

} // namespace zerudur_memory::store
