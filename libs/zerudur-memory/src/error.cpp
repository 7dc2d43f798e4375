#include "zerudur_memory/error.h"

#include "platform/sqlite.h"

#include <array>
#include <utility>

namespace zerudur_memory {

namespace {

constexpr std::array<std::string_view, 18> kKindNames = {
    "Sqlite", "EventLog", "Router", "EmbedMismatch", "EmbeddingStampMismatch", "SchemaVersionTooNew",
    "SchemaVersionUnreadable", "DatabaseFile", "RecallTimedOut", "CompactionMissingSeqs", "EmptyContent",
    "ContentTooLong", "InvalidCategory", "Decode", "Projection", "NotFound", "Consolidator", "BackgroundTask",
};

MemoryError make(MemoryErrorKind kind, std::string detail = {}, platform::Cause cause = nullptr)
{
    MemoryError error;
    error.kind = kind;
    error.detail = std::move(detail);
    error.cause = std::move(cause);
    return error;
}

} // namespace

std::string_view kind_name(MemoryErrorKind kind)
{
    return kKindNames.at(static_cast<std::size_t>(kind));
}

MemoryError MemoryError::from_sqlite(const platform::SqliteError& error)
{
    // SQLite's own message is the text the Parts quote ("UNIQUE constraint failed: ..."); the step
    // and code stay in the cause for the log.
    auto result = make(MemoryErrorKind::Sqlite, error.message.empty() ? error.to_string() : error.message,
                       platform::make_cause(error.to_string(), error.cause));
    result.sqlite_code = error.code;
    return result;
}

MemoryError MemoryError::sqlite_conversion(std::string text)
{
    return make(MemoryErrorKind::Sqlite, std::move(text));
}

MemoryError MemoryError::event_log(std::string text, platform::Cause cause)
{
    return make(MemoryErrorKind::EventLog, std::move(text), std::move(cause));
}

MemoryError MemoryError::router(std::string text, platform::Cause cause)
{
    return make(MemoryErrorKind::Router, std::move(text), std::move(cause));
}

MemoryError MemoryError::embed_mismatch(std::uint64_t expected, std::uint64_t got)
{
    auto error = make(MemoryErrorKind::EmbedMismatch);
    error.first = expected;
    error.second = got;
    return error;
}

MemoryError MemoryError::embedding_stamp_mismatch(std::string stored_model, std::string stored_dim,
                                                  std::string built_model, std::uint64_t built_dim)
{
    auto error = make(MemoryErrorKind::EmbeddingStampMismatch);
    error.stored_model = std::move(stored_model);
    error.stored_dim = std::move(stored_dim);
    error.built_model = std::move(built_model);
    error.built_dim = built_dim;
    return error;
}

MemoryError MemoryError::schema_version_too_new(std::uint32_t stored, std::uint32_t supported)
{
    auto error = make(MemoryErrorKind::SchemaVersionTooNew);
    error.first = stored;
    error.second = supported;
    return error;
}

MemoryError MemoryError::schema_version_unreadable(std::string value)
{
    return make(MemoryErrorKind::SchemaVersionUnreadable, std::move(value));
}

MemoryError MemoryError::database_file(std::string operation, std::string path, std::string source)
{
    auto error = make(MemoryErrorKind::DatabaseFile, std::move(operation));
    error.path = std::move(path);
    error.source = std::move(source);
    return error;
}

MemoryError MemoryError::recall_timed_out(std::string stage)
{
    return make(MemoryErrorKind::RecallTimedOut, std::move(stage));
}

MemoryError MemoryError::compaction_missing_seqs(std::vector<std::int64_t> seqs)
{
    auto error = make(MemoryErrorKind::CompactionMissingSeqs);
    error.seqs = std::move(seqs);
    return error;
}

MemoryError MemoryError::empty_content()
{
    return make(MemoryErrorKind::EmptyContent);
}

MemoryError MemoryError::content_too_long(std::uint64_t length, std::uint64_t max)
{
    auto error = make(MemoryErrorKind::ContentTooLong);
    error.first = length;
    error.second = max;
    return error;
}

MemoryError MemoryError::invalid_category(std::string category)
{
    return make(MemoryErrorKind::InvalidCategory, std::move(category));
}

MemoryError MemoryError::decode(std::string text)
{
    return make(MemoryErrorKind::Decode, std::move(text));
}

MemoryError MemoryError::projection(std::string text)
{
    return make(MemoryErrorKind::Projection, std::move(text));
}

MemoryError MemoryError::not_found()
{
    return make(MemoryErrorKind::NotFound);
}

MemoryError MemoryError::consolidator(std::string text, platform::Cause cause)
{
    return make(MemoryErrorKind::Consolidator, std::move(text), std::move(cause));
}

MemoryError MemoryError::background_task(std::string text)
{
    return make(MemoryErrorKind::BackgroundTask, std::move(text));
}

std::string MemoryError::to_string() const
{
    switch (kind) {
    case MemoryErrorKind::Sqlite:
        return "sqlite: " + detail;
    case MemoryErrorKind::EventLog:
        return "event log: " + detail;
    case MemoryErrorKind::Router:
        return "router: " + detail;
    case MemoryErrorKind::EmbedMismatch:
        return "embed returned " + std::to_string(second) + " vectors for " + std::to_string(first) + " inputs";
    case MemoryErrorKind::EmbeddingStampMismatch:
        return "memory.db vectors were embedded with " + stored_model + " (" + stored_dim
            + " dims), but this build embeds with " + built_model + " (" + std::to_string(built_dim)
            + " dims); the store must be re-embedded before it can be opened";
    case MemoryErrorKind::SchemaVersionTooNew:
        return "memory.db is at schema version " + std::to_string(first)
            + ", but this build only understands version " + std::to_string(second)
            + "; it was written by a newer Kestrovin";
    case MemoryErrorKind::SchemaVersionUnreadable:
        return "memory.db has an unreadable schema version stamp: `" + detail + "`";
    case MemoryErrorKind::DatabaseFile:
        return "could not " + detail + " memory database `" + path + "`: " + source;
    case MemoryErrorKind::RecallTimedOut:
        return "recall " + detail + " timed out";
    case MemoryErrorKind::CompactionMissingSeqs: {
        std::string list = "[";
        for (std::size_t index = 0; index < seqs.size(); ++index) {
            if (index > 0)
                list += ", ";
            list += std::to_string(seqs[index]);
        }
        return "compaction evicted seqs missing from event log: " + list + "]";
    }
    case MemoryErrorKind::EmptyContent:
        return "content must not be empty";
    case MemoryErrorKind::ContentTooLong:
        return "content exceeds maximum length (" + std::to_string(first) + " > " + std::to_string(second)
            + " characters)";
    case MemoryErrorKind::InvalidCategory:
        return "invalid category " + detail;
    case MemoryErrorKind::Decode:
        return "decode: " + detail;
    case MemoryErrorKind::Projection:
        return "projection: " + detail;
    case MemoryErrorKind::NotFound:
        return "entry not found or not visible in scope";
    case MemoryErrorKind::Consolidator:
        return "consolidator: " + detail;
    case MemoryErrorKind::BackgroundTask:
        return "background task: " + detail;
    }
    return "unknown memory error";
}

bool MemoryError::is_constraint() const
{
    return kind == MemoryErrorKind::Sqlite && (sqlite_code & 0xff) == 19; // SQLITE_CONSTRAINT
}

} // namespace zerudur_memory
