// What is inside an event log's SQLite file, and how a connection to it is prepared.
//
// A log file holds two STRICT tables: `events` (seq, kind, payload, idempotency_key, actor_id,
// created_at; a unique index on the key and an index on (kind, seq)) and `meta` (key, value,
// updated_at). The key "schema_version" of `meta` is the store's stamp; this build writes and accepts
// only "1", and refuses every other stamp without changing the file. A new file is built under a
// temporary name and renamed into place, so a log exists under its final name only when complete.
//
// The writer thread of a log (writer/worker) is the only code that opens a log for writing, apart
// from `ensure_operator_ts_indexes`, which readers of operator messages run on the blocking pool and
// which waits up to the 5000 ms busy time-out behind the writer's short transactions.
#pragma once

#include "zerudur_events/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace platform {
class Connection;
}

namespace zerudur_events::store {

// Stored in `meta` as decimal text; the only version there is, so there is no migration.
inline constexpr std::uint32_t kSchemaVersion = 1;

// Opens a log file read-write (creating it when missing) and applies the writer settings: WAL,
// synchronous NORMAL, busy time-out 5000 ms, 16000 KiB page cache, foreign keys, in-memory
// temporary storage, 16 MiB journal size limit, cell size checks.
[[nodiscard]] std::expected<platform::Connection, EventStoreError> open_writer_connection(const std::filesystem::path& path);

// Creates missing tables and indexes and checks or writes the version stamp, on a writer connection.
[[nodiscard]] std::expected<void, EventStoreError> open_event_log_schema(platform::Connection& connection);

// Brings a new log file into existence under its final name: built under "<name>.creating" (a
// leftover of an interrupted attempt is reopened and completed), closed, then renamed into place.
// The folder must exist already.
[[nodiscard]] std::expected<void, EventStoreError> create_event_log_file(const std::filesystem::path& path);

// Creates the two partial expression indexes over operator timestamps when missing. Idempotent.
[[nodiscard]] std::expected<void, EventStoreError> ensure_operator_ts_indexes(const std::filesystem::path& path);

// An existing log is damaged when its bytes cannot be a whole log. Damage is reported as Corruption
// naming the file, and the file is left byte for byte as it is: never recreated under its name
// (that would restart seqs at 1 beside readers that saw later ones) and never appended to.
//
// `check_log_file_whole` is what opening a log costs, whatever its size: it reads only the header
// and the size, and finds an empty file (a log comes into existence complete, so an empty one was
// cut), a size that is not a whole number of pages (cut mid-page), or fewer pages than the header
// records (cut at a page boundary). A file that is not SQLite at all is left to SQLite to refuse.
// Pages are not read here: a damaged page is found where SQLite meets it, and is Corruption there
// too (the writer then refuses every later write to that log).
[[nodiscard]] std::expected<void, EventStoreError> check_log_file_whole(const std::filesystem::path& path);
// The Corruption error for a damaged log, naming the file and what is wrong with it.
[[nodiscard]] EventStoreError damaged_log_error(const std::filesystem::path& path, std::string_view what);

[[nodiscard]] std::expected<bool, EventStoreError> table_exists(platform::Connection& connection, std::string_view table);

} // namespace zerudur_events::store
