#include "zerudur_events/reader/event_reader.h"

#include "store/operator_ts.h"
#include "zerudur_events/store/log_file.h"

#include "platform/guarded.h"
#include "platform/log.h"
#include "platform/try.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <limits>
#include <set>

namespace zerudur_events::reader {

namespace {

constexpr std::string_view kLogTarget = "zerudur_events::reader::event_reader";
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteCantOpen = 14;

bool has_write_ahead_content(const std::filesystem::path& path)
{
    auto wal = path;
    wal += "-wal";
    struct stat info {};
    return ::stat(wal.c_str(), &info) == 0 && info.st_size > 0;
}
constexpr std::string_view kHead = "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events ";

// Kinds already warned about as outside the vocabulary: one warning per kind per process.
platform::Guarded<std::set<std::string, std::less<>>> g_warned_kinds;

// Parsed under the typed decoding's own rules and nesting limit, so a payload too deep for one is
// too deep for the other and its row is unreadable rather than Unrecognized.
bool is_json_object(std::string_view text)
{
    const auto value = schema::parse_json_value(text);
    return value.has_value() && value->is_object();
}

std::string_view storage_class_name(platform::ColumnType type)
{
    switch (type) {
    case platform::ColumnType::Integer:
        return "Integer";
    case platform::ColumnType::Float:
        return "Real";
    case platform::ColumnType::Text:
        return "Text";
    case platform::ColumnType::Blob:
        return "Blob";
    case platform::ColumnType::Null:
        return "Null";
    }
    return "Unknown";
}

std::expected<void, EventStoreError> expect_column_type(const platform::Statement& row, int column, platform::ColumnType expected)
{
    const auto actual = row.column_type(column);
    if (actual == expected)
        return {};
    return std::unexpected(EventStoreError::sqlite(
        fmt::format("Invalid column type {} at index: {}, expected {}", storage_class_name(actual), column, storage_class_name(expected)), 0));
}

// Reads the current row of a six-column query.
RowOutcome read_row(const platform::Statement& row)
{
    using platform::ColumnType;
    KV_TRY(expect_column_type(row, 0, ColumnType::Integer));
    KV_TRY(expect_column_type(row, 1, ColumnType::Text));
    KV_TRY(expect_column_type(row, 2, ColumnType::Text));
    auto key = KV_TRY(read_idempotency_key(row, 3));
    KV_TRY(expect_column_type(row, 4, ColumnType::Integer));
    KV_TRY(expect_column_type(row, 5, ColumnType::Text));
    return decode_event_row(row.column_text(1), row.column_text(5), row.column_int64(0), row.column_text(2), key, row.column_int64(4));
}

std::int64_t clamp_limit(std::uint64_t limit)
{
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(limit, kMax));
}

struct Binding {
    enum class Type : std::uint8_t { Integer, Text, Blob } type;
    std::int64_t integer = 0;
    std::string_view text;
    std::span<const std::uint8_t> blob;
};

Binding integer(std::int64_t value) { return {Binding::Type::Integer, value, {}, {}}; }
Binding text(std::string_view value) { return {Binding::Type::Text, 0, value, {}}; }
Binding blob(std::span<const std::uint8_t> value) { return {Binding::Type::Blob, 0, {}, value}; }

std::expected<platform::Statement, EventStoreError> prepare_bound(platform::Connection& connection, std::string_view sql, std::span<const Binding> bindings)
{
    auto statement = KV_TRY_MAP(connection.prepare(sql), EventStoreError::from_sqlite);
    int index = 1;
    for (const auto& binding : bindings) {
        switch (binding.type) {
        case Binding::Type::Integer:
            KV_TRY_MAP(statement.bind_int64(index, binding.integer), EventStoreError::from_sqlite);
            break;
        case Binding::Type::Text:
            KV_TRY_MAP(statement.bind_text(index, binding.text), EventStoreError::from_sqlite);
            break;
        case Binding::Type::Blob:
            KV_TRY_MAP(statement.bind_blob(index, binding.blob), EventStoreError::from_sqlite);
            break;
        }
        ++index;
    }
    return statement;
}

std::expected<std::vector<StoredEvent>, EventStoreError> query_list(platform::Connection& connection, std::string_view sql, std::span<const Binding> bindings)
{
    auto statement = KV_TRY(prepare_bound(connection, sql, bindings));
    std::vector<StoredEvent> events;
    while (KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite) == platform::StepResult::Row)
        events.push_back(KV_TRY(read_row(statement)));
    return events;
}

std::expected<std::optional<StoredEvent>, EventStoreError> query_optional(platform::Connection& connection, std::string_view sql, std::span<const Binding> bindings)
{
    auto statement = KV_TRY(prepare_bound(connection, sql, bindings));
    if (KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite) == platform::StepResult::Done)
        return std::optional<StoredEvent> {};
    return std::optional<StoredEvent> {KV_TRY(read_row(statement))};
}

std::expected<std::optional<std::int64_t>, EventStoreError> query_scalar(platform::Connection& connection, std::string_view sql, std::span<const Binding> bindings)
{
    auto statement = KV_TRY(prepare_bound(connection, sql, bindings));
    if (KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite) == platform::StepResult::Done)
        return std::optional<std::int64_t> {};
    return statement.column_optional_int64(0);
}

std::expected<void, EventStoreError> visit(platform::Connection& connection, std::string_view sql, std::span<const Binding> bindings, const EventVisitor& visitor)
{
    auto statement = KV_TRY(prepare_bound(connection, sql, bindings));
    while (KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite) == platform::StepResult::Row) {
        if (KV_TRY(visitor(read_row(statement))) == VisitControl::Stop)
            return {};
    }
    return {};
}

std::string kinds_in_range_sql(std::size_t kind_count)
{
    std::string placeholders;
    for (std::size_t i = 0; i < kind_count; ++i)
        placeholders += i == 0 ? "?" : ", ?";
    return fmt::format("{}WHERE kind IN ({}) AND seq BETWEEN ? AND ?\nORDER BY seq ASC", kHead, placeholders);
}

std::vector<Binding> kinds_in_range_bindings(std::span<const std::string> kinds, EventSeq from, EventSeq to)
{
    std::vector<Binding> bindings;
    bindings.reserve(kinds.size() + 2);
    for (const auto& kind : kinds)
        bindings.push_back(text(kind));
    bindings.push_back(integer(from));
    bindings.push_back(integer(to));
    return bindings;
}

} // namespace

std::expected<IdempotencyKey, EventStoreError> read_idempotency_key(const platform::Statement& row, int column)
{
    KV_TRY(expect_column_type(row, column, platform::ColumnType::Blob));
    const auto bytes = row.column_blob(column);
    IdempotencyKey key {};
    if (bytes.size() != key.size())
        return std::unexpected(EventStoreError::sqlite(
            fmt::format("Conversion error from type Blob at index: {}, {} bytes do not convert to a 16-byte array", column, bytes.size()), 0));
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::expected<StoredEvent, EventStoreError> decode_event_row(std::string_view payload, std::string kind,
    EventSeq seq, std::string actor_id, const IdempotencyKey& key, std::int64_t created_at)
{
    auto decoded = schema::decode_payload(payload);
    if (!decoded) {
        // The typed decoding failed. An object is a payload of a later build (or one whose fields this
        // build does not accept): it stays readable as Unrecognized. Anything else is corrupt.
        if (!is_json_object(payload))
            return std::unexpected(EventStoreError::corruption("events.payload JSON decode failed: " + decoded.error().to_string()));
        const bool first_of_kind = g_warned_kinds.with_lock([&](auto& kinds) { return kinds.insert(kind).second; });
        if (first_of_kind) {
            platform::log::warn(kLogTarget, "events.payload row is outside this build's typed vocabulary; surfacing it as EventPayload::Unrecognized",
                {{"kind", kind}, {"error", decoded.error().to_string()}});
        }
        decoded = schema::EventPayload(schema::Unrecognized {std::string(payload)});
    }
    return StoredEvent {seq, std::move(decoded).value(), std::move(actor_id), key, created_at, std::move(kind)};
}

std::expected<EventReader, EventStoreError> EventReader::open(const std::filesystem::path& path)
{
    // SQLite reads an empty file as an empty database, which would read as "no such table" at the
    // first query; an empty log was cut, and says so.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        return std::unexpected(store::damaged_log_error(path, "the file is empty"));

    platform::ConnectionOptions options;
    options.mode = platform::OpenMode::ReadOnly;
    options.journal = platform::JournalMode::Unchanged;
    options.busy_timeout = std::chrono::milliseconds(5000);
    auto connection = platform::Connection::open(path, options);
    if (!connection && connection.error().primary_code() == kSqliteCorrupt) {
        // A log cut at a page boundary: the rows before the cut stay readable, and a query that
        // reaches past it fails. The writer refuses such a log.
        platform::log::warn(kLogTarget, "event log is shorter than its header records; reading the rows before the damage",
            {{"path", path}, {"error", connection.error().to_string()}});
        options.read_fallback = platform::ReadFallback::CutFile;
        connection = platform::Connection::open(path, options);
    } else if (!connection
        && (connection.error().primary_code() == kSqliteReadOnly || connection.error().primary_code() == kSqliteCantOpen)
        && !has_write_ahead_content(path)) {
        // A folder this process cannot write: SQLite cannot create the shared-memory file a
        // write-ahead log's readers coordinate through. With no write-ahead content beside it and no
        // writer able to add any, the file alone is the whole log.
        options.read_fallback = platform::ReadFallback::Immutable;
        connection = platform::Connection::open(path, options);
    }
    if (!connection)
        return std::unexpected(EventStoreError::from_sqlite(connection.error()));
    return EventReader(std::move(*connection));
}

std::expected<std::optional<EventSeq>, EventStoreError> EventReader::max_seq()
{
    return query_scalar(m_connection, "SELECT MAX(seq) FROM events", {});
}

std::expected<std::optional<EventSeq>, EventStoreError> EventReader::max_seq_of_kind_up_to(std::string_view kind, EventSeq bound)
{
    const Binding bindings[] = {text(kind), integer(bound)};
    return query_scalar(m_connection, "SELECT MAX(seq) FROM events WHERE kind = ?1 AND seq <= ?2", bindings);
}

std::expected<std::optional<StoredEvent>, EventStoreError> EventReader::first_of_kind(std::string_view kind)
{
    const Binding bindings[] = {text(kind)};
    return query_optional(m_connection, fmt::format("{}WHERE kind = ?1\nORDER BY seq ASC\nLIMIT 1", kHead), bindings);
}

std::expected<std::optional<StoredEvent>, EventStoreError> EventReader::latest_of_kind(std::string_view kind)
{
    const Binding bindings[] = {text(kind)};
    return query_optional(m_connection, fmt::format("{}WHERE kind = ?1\nORDER BY seq DESC\nLIMIT 1", kHead), bindings);
}

std::expected<std::optional<StoredEvent>, EventStoreError> EventReader::next_of_kind_after(std::string_view kind, EventSeq after)
{
    const Binding bindings[] = {text(kind), integer(after)};
    return query_optional(m_connection, fmt::format("{}WHERE kind = ?1 AND seq > ?2\nORDER BY seq ASC\nLIMIT 1", kHead), bindings);
}

std::expected<std::optional<StoredEvent>, EventStoreError> EventReader::event_at(EventSeq seq)
{
    using platform::ColumnType;
    const Binding bindings[] = {integer(seq)};
    auto statement = KV_TRY(prepare_bound(m_connection, "SELECT payload, actor_id, idempotency_key, created_at, kind\nFROM events WHERE seq = ?1", bindings));
    if (KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite) == platform::StepResult::Done)
        return std::optional<StoredEvent> {};
    KV_TRY(expect_column_type(statement, 0, ColumnType::Text));
    KV_TRY(expect_column_type(statement, 1, ColumnType::Text));
    auto key = KV_TRY(read_idempotency_key(statement, 2));
    KV_TRY(expect_column_type(statement, 3, ColumnType::Integer));
    KV_TRY(expect_column_type(statement, 4, ColumnType::Text));
    return std::optional<StoredEvent> {KV_TRY(decode_event_row(statement.column_text(0), statement.column_text(4), seq,
        statement.column_text(1), key, statement.column_int64(3)))};
}

std::expected<std::optional<StoredEvent>, EventStoreError> EventReader::by_idempotency_key(const IdempotencyKey& key)
{
    const Binding bindings[] = {blob(key)};
    return query_optional(m_connection, fmt::format("{}WHERE idempotency_key = ?1\nLIMIT 1", kHead), bindings);
}

std::expected<std::vector<StoredEvent>, EventStoreError> EventReader::all_events()
{
    return query_list(m_connection, "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events ORDER BY seq ASC", {});
}

std::expected<std::vector<StoredEvent>, EventStoreError> EventReader::range(EventSeq from, EventSeq to)
{
    const Binding bindings[] = {integer(from), integer(to)};
    return query_list(m_connection, fmt::format("{}WHERE seq BETWEEN ?1 AND ?2\nORDER BY seq ASC", kHead), bindings);
}

std::expected<std::vector<StoredEvent>, EventStoreError> EventReader::of_kind_in_range(std::string_view kind, EventSeq from, EventSeq to)
{
    const Binding bindings[] = {text(kind), integer(from), integer(to)};
    return query_list(m_connection, fmt::format("{}WHERE kind = ?1 AND seq BETWEEN ?2 AND ?3\nORDER BY seq ASC", kHead), bindings);
}

std::expected<std::vector<StoredEvent>, EventStoreError> EventReader::of_kind_up_to(std::string_view kind, EventSeq bound, std::uint64_t limit)
{
    const Binding bindings[] = {text(kind), integer(bound), integer(clamp_limit(limit))};
    return query_list(m_connection, fmt::format("{}WHERE kind = ?1 AND seq <= ?2\nORDER BY seq DESC\nLIMIT ?3", kHead), bindings);
}

std::expected<std::vector<StoredEvent>, EventStoreError> EventReader::of_kinds_in_range(std::span<const std::string> kinds, EventSeq from, EventSeq to)
{
    std::vector<StoredEvent> events;
    KV_TRY(for_each_of_kinds_in_range(kinds, from, to, [&](RowOutcome outcome) -> std::expected<VisitControl, EventStoreError> {
        events.push_back(KV_TRY(std::move(outcome)));
        return VisitControl::Continue;
    }));
    return events;
}

std::expected<void, EventStoreError> EventReader::for_each_of_kinds_in_range(std::span<const std::string> kinds, EventSeq from, EventSeq to, const EventVisitor& visitor)
{
    if (kinds.empty())
        return {};
    const auto bindings = kinds_in_range_bindings(kinds, from, to);
    return visit(m_connection, kinds_in_range_sql(kinds.size()), bindings, visitor);
}

std::expected<void, EventStoreError> EventReader::for_each_in_range(EventSeq from, EventSeq to, const EventVisitor& visitor)
{
    const Binding bindings[] = {integer(from), integer(to)};
    return visit(m_connection, fmt::format("{}WHERE seq BETWEEN ?1 AND ?2\nORDER BY seq ASC", kHead), bindings, visitor);
}

std::expected<void, EventStoreError> EventReader::for_each_event(const EventVisitor& visitor)
{
    return visit(m_connection, "SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events ORDER BY seq ASC", {}, visitor);
}

std::expected<std::vector<StoredEvent>, EventStoreError> EventReader::top_operator_rows_by_window(
    std::string_view kind, std::optional<std::int64_t> since, std::optional<std::int64_t> until, std::uint64_t limit)
{
    const store::OperatorTsIndex* index = nullptr;
    for (const auto& candidate : store::kOperatorTsIndexes) {
        if (candidate.kind == kind)
            index = &candidate;
    }
    if (index == nullptr)
        return std::unexpected(EventStoreError::invalid_input(fmt::format(
            "top_operator_rows_by_window has no effective-ts index for kind {}; only {} and {} are indexed", kind,
            store::kOperatorTsIndexes[0].kind, store::kOperatorTsIndexes[1].kind)));

    std::vector<Binding> bindings;
    std::string window;
    if (since && until) {
        window = fmt::format(" AND {} BETWEEN ?1 AND ?2", index->effective_time);
        bindings = {integer(*since), integer(*until)};
    } else if (since) {
        window = fmt::format(" AND {} >= ?1", index->effective_time);
        bindings = {integer(*since)};
    } else if (until) {
        window = fmt::format(" AND {} <= ?1", index->effective_time);
        bindings = {integer(*until)};
    }
    bindings.push_back(integer(clamp_limit(limit)));
    // The kind, the filter and the effective time are our fixed texts, written into the statement so
    // it states exactly the partial index's condition and keys; every value is bound.
    const auto sql = fmt::format("SELECT seq, payload, actor_id, idempotency_key, created_at, kind FROM events INDEXED BY {} WHERE kind = '{}' AND {}{} "
                                 "ORDER BY {} DESC, actor_id DESC, seq DESC LIMIT ?{}",
        index->name, index->kind, index->filter, window, index->effective_time, bindings.size());
    return query_list(m_connection, sql, bindings);
}

std::expected<bool, EventStoreError> EventReader::operator_ts_indexes_present()
{
    const Binding bindings[] = {text(store::kOperatorTsIndexes[0].name), text(store::kOperatorTsIndexes[1].name)};
    const auto count = KV_TRY(query_scalar(m_connection, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (?1, ?2)", bindings));
    return count.value_or(0) == 2;
}

std::expected<std::optional<std::string>, EventStoreError> EventReader::meta_value(std::string_view key)
{
    const Binding bindings[] = {text(key)};
    auto statement = KV_TRY(prepare_bound(m_connection, "SELECT value FROM meta WHERE key = ?1", bindings));
    if (KV_TRY_MAP(statement.step(), EventStoreError::from_sqlite) == platform::StepResult::Done)
        return std::optional<std::string> {};
    return statement.column_optional_text(0);
}

} // namespace zerudur_events::reader
