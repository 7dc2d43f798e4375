// `MemoryStore`: the handle of memory.db, opened once by the host's boot and shared (by
// `std::shared_ptr`) with every command, tool and background loop of the memory subsystem.
//
// Connections: one writer behind a mutex (every write of the process is one transaction on it), a
// pool of N read-only readers (N = the processor count clamped to 2..8, 4 when unknown) each behind
// its own mutex, one more read-only connection kept for the rules band, and a recall limiter of
// max(N - 2, 1) permits that the recall pass takes before each of its cancellable reads. Every
// operation locks exactly one connection for its whole duration, never a second, so the connection
// mutexes cannot deadlock; a lease returned by `writer()`, `reader()` or `rules_reader()` holds that
// lock until it is dropped. Store calls block: tasks run them on the blocking pool.
//
// The file is created private (0600) before SQLite opens it, because it holds what agents and the
// operator wrote. With write-ahead logging, readers see the last committed state while the writer
// works; between connections SQLite waits up to 5 s on a locked file.
#pragma once

#include "zerudur_memory/error.h"

#include "platform/semaphore.h"
#include "platform/sqlite.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_memory::store {

// One locked connection: the lock is held until the lease is dropped.
class ConnectionLease {
public:
    ConnectionLease(std::unique_lock<std::mutex> lock, platform::Connection& connection)
        : m_lock(std::move(lock))
        , m_connection(&connection)
    {
    }
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ConnectionLease(ConnectionLease&&) noexcept = default;
    ConnectionLease& operator=(ConnectionLease&&) noexcept = default;
    ~ConnectionLease() = default;

    [[nodiscard]] platform::Connection& connection() const { return *m_connection; }

private:
    std::unique_lock<std::mutex> m_lock;
    platform::Connection* m_connection;
};

struct MemoryStoreOptions {
    // The processor count the pool size follows; nullopt asks the system (0 there reads as unknown).
    std::optional<unsigned> processor_count {};
};

// The read-pool size for a processor count: clamped to 2..8, 4 when the count is unknown (0).
[[nodiscard]] std::size_t read_pool_size(unsigned processor_count);
// Permits of the recall limiter for a pool size: max(N - 2, 1).
[[nodiscard]] std::size_t recall_permits(std::size_t pool_size);

class MemoryStore {
public:
    // Opens (creating it private when missing) the database at `path`: writer and its pragmas, the
    // schema with its stamp checks and migration, the read pool and the rules connection. The vector
    // extension must already be registered (`register_vector_extension`).
    [[nodiscard]] static std::expected<std::shared_ptr<MemoryStore>, MemoryError>
    open(const std::filesystem::path& path, const MemoryStoreOptions& options = {});
    // The boot open: registers the vector extension, opens, and when the refusal is the earlier
    // embedder's stamp deletes the database files and opens once more.
    [[nodiscard]] static std::expected<std::shared_ptr<MemoryStore>, MemoryError>
    open_or_rebuild(const std::filesystem::path& path, const MemoryStoreOptions& options = {});

    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;
    ~MemoryStore();

    // The writer, locked (waits for it).
    [[nodiscard]] ConnectionLease writer();
    // A pooled reader: the first free one from the next-reader position, else waits for the one at
    // that position. Every call advances the position by one.
    [[nodiscard]] ConnectionLease reader();
    // The connection kept for the rules band.
    [[nodiscard]] ConnectionLease rules_reader();

    [[nodiscard]] const platform::Semaphore& recall_limiter() const { return m_recall_limiter; }
    [[nodiscard]] std::size_t read_pool_size() const { return m_readers.size(); }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    // "SELECT value FROM meta WHERE key = ?1" on a reader; a missing key is nullopt.
    [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, MemoryError> get_meta(std::string_view key);
    // The distinct scopes of active long rows visible from `view_scope` (equal, "user" or "role:%").
    [[nodiscard]] std::expected<std::vector<std::string>, MemoryError> visible_long_scopes(std::string_view view_scope);

    // Which reader a call at this counter position locks without waiting, for tests of the pool.
    [[nodiscard]] std::size_t next_reader_position_for_testing() const;

private:
    struct Slot {
        std::mutex mutex;
        platform::Connection connection;
        explicit Slot(platform::Connection opened)
            : connection(std::move(opened))
        {
        }
    };

    MemoryStore(std::filesystem::path path, std::unique_ptr<Slot> writer, std::vector<std::unique_ptr<Slot>> readers,
                std::unique_ptr<Slot> rules);

    std::filesystem::path m_path;
    std::unique_ptr<Slot> m_rules;
    std::vector<std::unique_ptr<Slot>> m_readers;
    std::atomic<std::size_t> m_next_reader {0};
    platform::Semaphore m_recall_limiter;
    std::unique_ptr<Slot> m_writer;
};

// Registers sqlite-vec for every connection opened afterwards (once per process).
[[nodiscard]] std::expected<void, MemoryError> register_vector_extension();

// The schema script, stamp checks and migration in one transaction on the writer.
[[nodiscard]] std::expected<void, MemoryError> apply_memory_schema(platform::Connection& writer);
// Removes path-wal, path-shm, path-journal and the database, in that order; missing files are skipped.
[[nodiscard]] std::expected<void, MemoryError> delete_memory_database_files(const std::filesystem::path& path);
[[nodiscard]] std::expected<bool, MemoryError> table_exists(platform::Connection& connection, std::string_view name);

// Per-log cursors. `table` is one of the three cursor tables of schema.h (fixed names only: it is
// spliced into the SQL).
[[nodiscard]] std::expected<std::int64_t, MemoryError> read_cursor(platform::Connection& connection, std::string_view table,
                                                                   std::string_view source_event_log);
// Raises the cursor to `seq` (never lowers it); inserts the row for a log without one.
[[nodiscard]] std::expected<void, MemoryError> advance_cursor(platform::Connection& connection, std::string_view table,
                                                              std::string_view source_event_log, std::int64_t seq);

// "visible from a view scope": the scope equals ?N, is 'user', or begins with 'role:'. `column` is
// a fixed column name of our own SQL.
[[nodiscard]] std::string visibility_clause(std::string_view column, int parameter_index);

// Runs `body(connection)` in one BEGIN DEFERRED transaction on the writer; commits when it
// succeeds, rolls back otherwise.
template <typename Body>
auto write_transaction(MemoryStore& store, Body&& body) -> decltype(body(std::declval<platform::Connection&>()))
{
    auto lease = store.writer();
    auto transaction = platform::Transaction::begin(lease.connection());
    if (!transaction)
        return std::unexpected(MemoryError::from_sqlite(transaction.error()));
    auto result = body(lease.connection());
    if (!result)
        return result;
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(MemoryError::from_sqlite(committed.error()));
    return result;
}

} // namespace zerudur_memory::store
