// The one error type of the event log store, and the renderer of error chains the whole system uses.
//
// Every fallible operation of the store (opening a log, appending, reading, subscribing) fails with an
// `EventStoreError`: a kind, the details that kind carries, and for the three wrapping kinds (Sqlite,
// Io, Json) the wrapped error as its cause. The display texts are fixed: they reach logs, tool results
// and, shortened, the operator, so they never change. Callers match on the kind (`Idempotent` usually
// means "already stored", not a failure).
#pragma once

#include "zerudur_events/io_error.h"

#include "platform/cause.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
struct SqliteError;
}

namespace zerudur_events {

// Declared in the order of the store's error table; the order is not stored anywhere.
enum class EventStoreErrorKind : std::uint8_t {
    Sqlite,
    Io,
    Json,
    Idempotent,
    Corruption,
    WriterChannelClosed,
    WriterReplyClosed,
    InvalidInput,
    SchemaVersionTooNew,
    SchemaVersionUnreadable,
    CompactionGap,
};

// The variant name of a kind ("Sqlite", "CompactionGap"), as the debug form shows it.
[[nodiscard]] std::string_view kind_name(EventStoreErrorKind kind);

struct EventStoreError {
    EventStoreErrorKind kind {};
    // Sqlite, Io, Json: the wrapped error's own text. Corruption: the detail. InvalidInput: the
    // reason. SchemaVersionUnreadable: the stored stamp, unchanged. Empty for the other kinds.
    std::string detail;
    // Sqlite, and Corruption when SQLite met the damage: SQLite's extended result code (2067 is a
    // unique-constraint violation).
    int sqlite_code = 0;
    // Io only: the I/O error's kind, so callers can tell not-found from the rest.
    IoErrorKind io_kind = IoErrorKind::Other;
    // SchemaVersionTooNew only.
    std::uint32_t stored = 0;
    std::uint32_t supported = 0;
    // CompactionGap only: the first and the last missing seq, both inclusive.
    std::int64_t gap_start = 0;
    std::int64_t gap_end = 0;
    // The wrapped error for Sqlite, Io and Json, and for Corruption that SQLite met; empty for the others.
    platform::Cause cause;

    // A SQLite failure; damaged bytes (SqliteError::is_damage) become Corruption naming the file.
    [[nodiscard]] static EventStoreError from_sqlite(const platform::SqliteError& error);
    // A SQLite failure that did not come through the platform layer (a column conversion).
    [[nodiscard]] static EventStoreError sqlite(std::string text, int extended_code);
    [[nodiscard]] static EventStoreError from_io(const IoError& error);
    [[nodiscard]] static EventStoreError json(std::string text, platform::Cause cause = nullptr);
    [[nodiscard]] static EventStoreError idempotent();
    [[nodiscard]] static EventStoreError corruption(std::string detail);
    [[nodiscard]] static EventStoreError writer_channel_closed();
    [[nodiscard]] static EventStoreError writer_reply_closed();
    [[nodiscard]] static EventStoreError invalid_input(std::string reason);
    [[nodiscard]] static EventStoreError schema_version_too_new(std::uint32_t stored, std::uint32_t supported);
    [[nodiscard]] static EventStoreError schema_version_unreadable(std::string value);
    [[nodiscard]] static EventStoreError compaction_gap(std::int64_t gap_start, std::int64_t gap_end);

    // The fixed display text of the kind, filled with its details.
    [[nodiscard]] std::string to_string() const;
    // The variant name and, for variants with named fields, those fields: `InvalidInput { reason: "…" }`.
    [[nodiscard]] std::string debug_string() const;
};

// Renders an error's display text and its chain of causes on one line. Each cause is compared with
// its direct parent's text only: a cause the parent already quotes (or an empty one) is left out but
// still becomes the reference for the next one, so "x", "y", "x" renders as "x: y: x".
[[nodiscard]] std::string error_chain_text(std::string_view display, const platform::Cause& cause);

// Any error type with `std::string to_string() const` and a `platform::Cause cause` member.
template <typename E>
[[nodiscard]] std::string error_chain_text(const E& error)
{
    return error_chain_text(error.to_string(), error.cause);
}

// "42.3" from 42 and 3: one id per tool call of a turn, the call's position being the second number.
[[nodiscard]] std::string format_indexed_id(std::int64_t first, std::uint64_t second);

// Whether a text is "<i64 ≥ 0>.<u64>", each part an optional "+" and decimal digits within range.
[[nodiscard]] bool is_indexed_id(std::string_view text);

} // namespace zerudur_events
