// `MemoryError`: the one error of the memory database and of every memory pipeline built on it (the
// store and its queries, recall, compaction, consolidation, the background tails over the session
// logs).
//
// It is plain data that crosses threads: the kind, the fields the kind carries and an optional
// cause. The display texts are fixed per kind (`to_string`), logged as they are and matched on by
// the host's command layer through `kind`. The kinds are declared in a fixed order that other code
// relies on: never renumber, never reuse a value.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
struct SqliteError;
}

namespace zerudur_memory {

enum class MemoryErrorKind : std::uint8_t {
    Sqlite,
    EventLog,
    Router,
    EmbedMismatch,
    EmbeddingStampMismatch,
    SchemaVersionTooNew,
    SchemaVersionUnreadable,
    DatabaseFile,
    RecallTimedOut,
    CompactionMissingSeqs,
    EmptyContent,
    ContentTooLong,
    InvalidCategory,
    Decode,
    Projection,
    NotFound,
    Consolidator,
    BackgroundTask,
};

// The variant's name as the debug form writes it ("Sqlite", "NotFound", ...).
[[nodiscard]] std::string_view kind_name(MemoryErrorKind kind);

struct MemoryError {
    MemoryErrorKind kind = MemoryErrorKind::Sqlite;
    // The carried text: the wrapped error's text (Sqlite, EventLog, Router, Consolidator,
    // BackgroundTask), the category (InvalidCategory), the description (Decode, Projection), the
    // stage (RecallTimedOut), the stored stamp (SchemaVersionUnreadable) or the operation
    // (DatabaseFile).
    std::string detail {};
    // DatabaseFile: the file; its I/O error's text is `source`.
    std::string path {};
    std::string source {};
    // EmbeddingStampMismatch.
    std::string stored_model {};
    std::string stored_dim {};
    std::string built_model {};
    std::uint64_t built_dim = 0;
    // EmbedMismatch (expected, got), SchemaVersionTooNew (stored, supported), ContentTooLong (len, max).
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    // CompactionMissingSeqs, in the order they were looked up.
    std::vector<std::int64_t> seqs {};
    // Sqlite: SQLite's extended result code, for callers that tell a constraint from a busy file.
    int sqlite_code = 0;
    platform::Cause cause {};

    [[nodiscard]] static MemoryError from_sqlite(const platform::SqliteError& error);
    // A value our code refused before it reached SQLite (a vector of the wrong width, staged events
    // that do not encode): reported as the Sqlite kind, as the binding layer's refusals are.
    [[nodiscard]] static MemoryError sqlite_conversion(std::string text);
    [[nodiscard]] static MemoryError event_log(std::string text, platform::Cause cause = nullptr);
    [[nodiscard]] static MemoryError router(std::string text, platform::Cause cause = nullptr);
    [[nodiscard]] static MemoryError embed_mismatch(std::uint64_t expected, std::uint64_t got);
    [[nodiscard]] static MemoryError embedding_stamp_mismatch(std::string stored_model, std::string stored_dim,
                                                              std::string built_model, std::uint64_t built_dim);
    [[nodiscard]] static MemoryError schema_version_too_new(std::uint32_t stored, std::uint32_t supported);
    [[nodiscard]] static MemoryError schema_version_unreadable(std::string value);
    [[nodiscard]] static MemoryError database_file(std::string operation, std::string path, std::string source);
    [[nodiscard]] static MemoryError recall_timed_out(std::string stage);
    [[nodiscard]] static MemoryError compaction_missing_seqs(std::vector<std::int64_t> seqs);
    [[nodiscard]] static MemoryError empty_content();
    [[nodiscard]] static MemoryError content_too_long(std::uint64_t length, std::uint64_t max);
    [[nodiscard]] static MemoryError invalid_category(std::string category);
    [[nodiscard]] static MemoryError decode(std::string text);
    [[nodiscard]] static MemoryError projection(std::string text);
    [[nodiscard]] static MemoryError not_found();
    [[nodiscard]] static MemoryError consolidator(std::string text, platform::Cause cause = nullptr);
    [[nodiscard]] static MemoryError background_task(std::string text);

    // The fixed display text of the kind with its fields filled in.
    [[nodiscard]] std::string to_string() const;
    // True for a Sqlite error that is a CHECK, UNIQUE, NOT NULL or foreign-key refusal.
    [[nodiscard]] bool is_constraint() const;
};

} // namespace zerudur_memory
