#include "zerudur_events/error.h"

#include "platform/sqlite.h"

#include <array>
#include <charconv>
#include <fmt/format.h>
#include <limits>

namespace zerudur_events {

namespace {

constexpr std::array<std::string_view, 11> kKindNames = {
    "Sqlite",
    "Io",
    "Json",
    "Idempotent",
    "Corruption",
    "WriterChannelClosed",
    "WriterReplyClosed",
    "InvalidInput",
    "SchemaVersionTooNew",
    "SchemaVersionUnreadable",
    "CompactionGap",
};

EventStoreError make(EventStoreErrorKind kind)
{
    EventStoreError error;
    error.kind = kind;
    return error;
}

// Debug-quotes a text the way the variant's debug form shows string fields.
std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// An optional "+" then decimal digits whose value is at most `max`.
bool is_bounded_decimal(std::string_view text, std::uint64_t max)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

} // namespace

std::string_view kind_name(EventStoreErrorKind kind)
{
    return kKindNames.at(static_cast<std::size_t>(kind));
}

EventStoreError EventStoreError::from_sqlite(const platform::SqliteError& sqlite_error)
{
    // Damaged bytes are the store's Corruption wherever SQLite meets them (opening, appending,
    // reading), so callers tell a damaged log from a busy or failing one by kind alone.
    if (sqlite_error.is_damage()) {
        auto error = make(EventStoreErrorKind::Corruption);
        error.sqlite_code = sqlite_error.code;
        error.detail = sqlite_error.file.empty() ? fmt::format("damaged database: {}", sqlite_error.to_string())
                                                 : fmt::format("event log {} is damaged: {}", sqlite_error.file, sqlite_error.to_string());
        error.cause = platform::as_cause(sqlite_error);
        return error;
    }
    auto error = make(EventStoreErrorKind::Sqlite);
    error.sqlite_code = sqlite_error.code;
    error.detail = sqlite_error.to_string();
    error.cause = platform::as_cause(sqlite_error);
    return error;
}

EventStoreError EventStoreError::sqlite(std::string text, int extended_code)
{
    auto error = make(EventStoreErrorKind::Sqlite);
    error.sqlite_code = extended_code;
    error.cause = platform::make_cause(text);
    error.detail = std::move(text);
    return error;
}

EventStoreError EventStoreError::from_io(const IoError& io)
{
    auto error = make(EventStoreErrorKind::Io);
    error.detail = io.to_string();
    error.io_kind = io.kind;
    error.cause = platform::as_cause(io);
    return error;
}

EventStoreError EventStoreError::json(std::string text, platform::Cause cause)
{
    auto error = make(EventStoreErrorKind::Json);
    error.cause = platform::make_cause(text, std::move(cause));
    error.detail = std::move(text);
    return error;
}

EventStoreError EventStoreError::idempotent() { return make(EventStoreErrorKind::Idempotent); }

EventStoreError EventStoreError::corruption(std::string detail)
{
    auto error = make(EventStoreErrorKind::Corruption);
    error.detail = std::move(detail);
    return error;
}

EventStoreError EventStoreError::writer_channel_closed() { return make(EventStoreErrorKind::WriterChannelClosed); }
EventStoreError EventStoreError::writer_reply_closed() { return make(EventStoreErrorKind::WriterReplyClosed); }

EventStoreError EventStoreError::invalid_input(std::string reason)
{
    auto error = make(EventStoreErrorKind::InvalidInput);
    error.detail = std::move(reason);
    return error;
}

EventStoreError EventStoreError::schema_version_too_new(std::uint32_t stored, std::uint32_t supported)
{
    auto error = make(EventStoreErrorKind::SchemaVersionTooNew);
    error.stored = stored;
    error.supported = supported;
    return error;
}

EventStoreError EventStoreError::schema_version_unreadable(std::string value)
{
    auto error = make(EventStoreErrorKind::SchemaVersionUnreadable);
    error.detail = std::move(value);
    return error;
}

EventStoreError EventStoreError::compaction_gap(std::int64_t gap_start, std::int64_t gap_end)
{
    auto error = make(EventStoreErrorKind::CompactionGap);
    error.gap_start = gap_start;
    error.gap_end = gap_end;
    return error;
}

std::string EventStoreError::to_string() const
{
    switch (kind) {
    case EventStoreErrorKind::Sqlite:
        return fmt::format("sqlite: {}", detail);
    case EventStoreErrorKind::Io:
        return fmt::format("io: {}", detail);
    case EventStoreErrorKind::Json:
        return fmt::format("json: {}", detail);
    case EventStoreErrorKind::Idempotent:
        return "idempotency-key collision";
    case EventStoreErrorKind::Corruption:
        return fmt::format("substrate corruption: {}", detail);
    case EventStoreErrorKind::WriterChannelClosed:
        return "writer-actor channel closed unexpectedly";
    case EventStoreErrorKind::WriterReplyClosed:
        return "writer-actor reply channel closed unexpectedly";
    case EventStoreErrorKind::InvalidInput:
        return fmt::format("invalid input: {}", detail);
    case EventStoreErrorKind::SchemaVersionTooNew:
        return fmt::format("event log is at schema version {}, but this build only understands version {}; it was "
                           "written by a newer Kestrovin",
            stored, supported);
    case EventStoreErrorKind::SchemaVersionUnreadable:
        return fmt::format("event log has an unreadable schema version stamp: `{}`", detail);
    case EventStoreErrorKind::CompactionGap:
        return fmt::format("subscribe stream sequence gap: seqs [{}..={}] missing \u2014 caller did not opt into "
                           "compaction-skip mode",
            gap_start, gap_end);
    }
    return {};
}

std::string EventStoreError::debug_string() const
{
    const auto name = kind_name(kind);
    switch (kind) {
    case EventStoreErrorKind::Sqlite:
    case EventStoreErrorKind::Io:
    case EventStoreErrorKind::Json:
        return fmt::format("{}({})", name, debug_quoted(detail));
    case EventStoreErrorKind::Corruption:
        return fmt::format("{} {{ detail: {} }}", name, debug_quoted(detail));
    case EventStoreErrorKind::InvalidInput:
        return fmt::format("{} {{ reason: {} }}", name, debug_quoted(detail));
    case EventStoreErrorKind::SchemaVersionTooNew:
        return fmt::format("{} {{ stored: {}, supported: {} }}", name, stored, supported);
    case EventStoreErrorKind::SchemaVersionUnreadable:
        return fmt::format("{} {{ value: {} }}", name, debug_quoted(detail));
    case EventStoreErrorKind::CompactionGap:
        return fmt::format("{} {{ gap_start: {}, gap_end: {} }}", name, gap_start, gap_end);
    default:
        return std::string(name);
    }
}

std::string error_chain_text(std::string_view display, const platform::Cause& cause)
{
    std::string line(display);
    std::string previous(display);
    for (const platform::CauseNode* node = cause.get(); node != nullptr; node = node->next.get()) {
        if (!node->text.empty() && previous.find(node->text) == std::string::npos) {
            line += ": ";
            line += node->text;
        }
        previous = node->text;
    }
    return line;
}

std::string format_indexed_id(std::int64_t first, std::uint64_t second)
{
    return fmt::format("{}.{}", first, second);
}

bool is_indexed_id(std::string_view text)
{
    const auto dot = text.find('.');
    if (dot == std::string_view::npos)
        return false;
    return is_bounded_decimal(text.substr(0, dot), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        && is_bounded_decimal(text.substr(dot + 1), std::numeric_limits<std::uint64_t>::max());
}

} // namespace zerudur_events
