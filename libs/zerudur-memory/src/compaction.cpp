#include "zerudur_memory/compaction.h"

#include "zerudur_memory/store/schema.h"
#include "zerudur_memory/writer.h"

#include "platform/time.h"
#include "platform/try.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zerudur_memory::compaction {

namespace schema = zerudur_events::schema;
using store::kCompactionCursorTable;
using store::kShortTempCursorTable;

namespace {

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

std::int64_t now_micros()
{
    return std::max<std::int64_t>(platform::now_epoch_micros(), 0);
}

std::expected<std::int64_t, MemoryError> cursor_on_reader(store::MemoryStore& store, std::string_view table,
                                                          std::string_view log)
{
    auto lease = store.reader();
    return store::read_cursor(lease.connection(), table, log);
}

zerudur_events::IdempotencySeed outbox_seed(std::int64_t compaction_seq, std::string_view phase, std::size_t index)
{
    const std::string key = std::to_string(compaction_seq) + ":" + std::string(phase) + ":" + std::to_string(index);
    return zerudur_events::IdempotencySeed {
        .id = {},
        .label = std::string(kAuditLabel),
        .subject = key,
        .domain = std::vector<std::uint8_t>(kResumeLabel.begin(), kResumeLabel.end()),
    };
}

// Appends one outbox event; a key already stored counts as appended by an earlier attempt.
std::expected<void, MemoryError> append_keyed(const BoundaryContext& context, const schema::EventPayload& payload,
                                              std::string_view phase, std::size_t index)
{
    auto appended = context.writer.append(payload, context.actor, outbox_seed(context.compaction_seq, phase, index));
    if (!appended && appended.error().kind != zerudur_events::EventStoreErrorKind::Idempotent)
        return std::unexpected(MemoryError::event_log(zerudur_events::error_chain_text(appended.error())));
    return {};
}

CompactionOutboxRow read_outbox_row(const platform::Statement& statement)
{
    return CompactionOutboxRow {
        .source_event_log = statement.column_text(0),
        .compaction_event_seq = statement.column_int64(1),
        .events_persisted = statement.column_int64(2),
        .event_count = statement.column_int64(3),
        .pending_events = statement.column_text(4),
        .scheduler_prepared = statement.column_int64(5),
        .pending_scheduler_events = statement.column_text(6),
    };
}

constexpr std::string_view kOutboxColumns = "SELECT source_event_log, compaction_event_seq, events_persisted, event_count, "
                                            "pending_events, scheduler_prepared, pending_scheduler_events FROM "
                                            "compaction_outbox";

} // namespace

std::expected<std::string, MemoryError> encode_payload_list(std::span<const schema::EventPayload> payloads)
{
    std::string text = "[";
    for (std::size_t index = 0; index < payloads.size(); ++index) {
        auto encoded = schema::encode_payload(payloads[index]);
        if (!encoded)
            return std::unexpected(MemoryError::sqlite_conversion(
                "compaction outbox: the staged events could not be serialized: " + encoded.error().to_string()));
        if (index > 0)
            text += ',';
        text += *encoded;
    }
    text += ']';
    return text;
}

std::expected<std::vector<schema::EventPayload>, std::string> decode_payload_list(std::string_view text)
{
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return std::unexpected(std::string("expected a JSON array of event payloads"));
    std::vector<schema::EventPayload> payloads;
    payloads.reserve(parsed.size());
    for (const auto& element : parsed) {
        auto decoded = schema::decode_payload(element.dump());
        if (!decoded)
            return std::unexpected(decoded.error().to_string());
        payloads.push_back(std::move(*decoded));
    }
    return payloads;
}

std::expected<std::int64_t, MemoryError> short_temp_cursor(store::MemoryStore& store, std::string_view log)
{
    return cursor_on_reader(store, kShortTempCursorTable, log);
}

std::expected<std::int64_t, MemoryError> compaction_cursor(store::MemoryStore& store, std::string_view log)
{
    return cursor_on_reader(store, kCompactionCursorTable, log);
}

std::expected<void, MemoryError> commit_short_temp_cursor(store::MemoryStore& store, std::string_view log, std::int64_t seq)
{
    auto lease = store.writer();
    return store::advance_cursor(lease.connection(), kShortTempCursorTable, log, seq);
}

std::expected<bool, MemoryError> should_process_compaction(store::MemoryStore& store, std::string_view log,
                                                           std::int64_t compaction_seq)
{
    return KV_TRY(compaction_cursor(store, log)) < compaction_seq;
}

std::expected<void, MemoryError> stage_short_temps(store::MemoryStore& store, std::span<const ShortRow> rows,
                                                   std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                                                   std::span<const std::string> call_ids)
{
    const auto now = now_micros();
    const std::size_t count = std::min({rows.size(), vectors.size(), call_ids.size()});
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<void, MemoryError> {
        auto upsert = KV_TRY_MAP(
            connection.prepare("INSERT INTO short_temp (source_event_log, source_event_seq, chunk_ordinal, session_id, "
                               "content_hash, embedding, embed_call_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                               "ON CONFLICT(source_event_log, source_event_seq, chunk_ordinal) DO UPDATE SET "
                               "content_hash = excluded.content_hash, embedding = excluded.embedding, "
                               "embed_call_id = excluded.embed_call_id, created_at = excluded.created_at"),
            sqlite_error);
        for (std::size_t index = 0; index < count; ++index) {
            const auto& row = rows[index];
            if (!row.source_event_log || !row.source_event_seq)
                continue;
            const auto hash = content_hash(row.content);
            upsert.reset();
            upsert.clear_bindings();
            KV_TRY_MAP(upsert.bind_text(1, *row.source_event_log), sqlite_error);
            KV_TRY_MAP(upsert.bind_int64(2, *row.source_event_seq), sqlite_error);
            KV_TRY_MAP(upsert.bind_int64(3, row.chunk_ordinal), sqlite_error);
            KV_TRY_MAP(upsert.bind_text(4, row.session_id), sqlite_error);
            KV_TRY_MAP(upsert.bind_blob(5, hash), sqlite_error);
            if (vectors[index]) {
                const auto bytes = store::embedding_bytes(*vectors[index]);
                KV_TRY_MAP(upsert.bind_blob(6, bytes), sqlite_error);
            }
            KV_TRY_MAP(upsert.bind_text(7, call_ids[index]), sqlite_error);
            KV_TRY_MAP(upsert.bind_int64(8, now), sqlite_error);
            KV_TRY_MAP(upsert.step(), sqlite_error);
        }
        return {};
    });
}

std::expected<std::int64_t, MemoryError> gc_short_temps(store::MemoryStore& store, std::string_view log)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    const auto cursor = KV_TRY(store::read_cursor(connection, kCompactionCursorTable, log));
    auto statement = KV_TRY_MAP(
        connection.prepare("DELETE FROM short_temp WHERE source_event_log = ?1 AND source_event_seq <= ?2"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, log), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, cursor), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return connection.changes();
}

std::expected<void, MemoryError> delete_short_temps(store::MemoryStore& store, std::string_view log,
                                                    std::span<const std::int64_t> seqs)
{
    if (seqs.empty())
        return {};
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<void, MemoryError> {
        auto statement = KV_TRY_MAP(
            connection.prepare("DELETE FROM short_temp WHERE source_event_log = ?1 AND source_event_seq = ?2"), sqlite_error);
        for (const auto seq : seqs) {
            statement.reset();
            KV_TRY_MAP(statement.bind_text(1, log), sqlite_error);
            KV_TRY_MAP(statement.bind_int64(2, seq), sqlite_error);
            KV_TRY_MAP(statement.step(), sqlite_error);
        }
        return {};
    });
}

std::expected<std::vector<std::optional<store::QuantizedEmbedding>>, MemoryError>
staged_vectors_for(store::MemoryStore& store, std::string_view log, std::span<const ShortRow> rows)
{
    std::vector<std::optional<store::QuantizedEmbedding>> vectors(rows.size());
    if (rows.empty())
        return vectors;
    auto lease = store.reader();
    auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT embedding FROM short_temp WHERE source_event_log = ?1 "
                                                           "AND source_event_seq = ?2 AND chunk_ordinal = ?3 AND "
                                                           "content_hash = ?4"),
                                sqlite_error);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (!rows[index].source_event_seq)
            continue;
        const auto hash = content_hash(rows[index].content);
        statement.reset();
        KV_TRY_MAP(statement.bind_text(1, log), sqlite_error);
        KV_TRY_MAP(statement.bind_int64(2, *rows[index].source_event_seq), sqlite_error);
        KV_TRY_MAP(statement.bind_int64(3, rows[index].chunk_ordinal), sqlite_error);
        KV_TRY_MAP(statement.bind_blob(4, hash), sqlite_error);
        if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row) {
            if (auto bytes = statement.column_optional_blob(0))
                vectors[index] = store::embedding_from_bytes(*bytes);
        }
    }
    return vectors;
}

std::expected<std::vector<PendingCompaction>, MemoryError>
pending_compactions(store::MemoryStore& store, std::string_view log, zerudur_events::reader::EventReader& reader)
{
    const auto cursor = KV_TRY(compaction_cursor(store, log));
    auto tip = reader.max_seq();
    if (!tip)
        return std::unexpected(MemoryError::event_log(zerudur_events::error_chain_text(tip.error())));
    std::vector<PendingCompaction> pending;
    if (!*tip || cursor >= **tip)
        return pending;
    auto events = reader.of_kind_in_range("compaction", cursor + 1, **tip);
    if (!events)
        return std::unexpected(MemoryError::event_log(zerudur_events::error_chain_text(events.error())));
    for (const auto& event : *events) {
        if (const auto* compaction = std::get_if<schema::Compaction>(&event.payload.value))
            pending.push_back(PendingCompaction {
                .seq = event.seq,
                .evicted_from_frame_seqs = std::vector<std::int64_t>(compaction->evicted_from_frame_seqs.begin(),
                                                                     compaction->evicted_from_frame_seqs.end()),
            });
    }
    return pending;
}

std::expected<StagedOutbox, MemoryError> stage_compaction_outbox(store::MemoryStore& store, std::string_view log,
                                                                 std::int64_t compaction_seq, std::span<const ShortRow> rows,
                                                                 std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                                                                 std::span<const RowRelation> relations,
                                                                 std::string_view embed_call_id)
{
    const auto now = now_micros();
    auto lease = store.writer();
    auto& connection = lease.connection();
    auto transaction = KV_TRY_MAP(platform::Transaction::begin(connection), sqlite_error);
    if (KV_TRY(store::read_cursor(connection, kCompactionCursorTable, log)) >= compaction_seq)
        return StagedOutbox {};
    {
        auto existing = KV_TRY_MAP(
            connection.prepare("SELECT 1 FROM compaction_outbox WHERE source_event_log = ?1 AND compaction_event_seq = ?2"),
            sqlite_error);
        KV_TRY_MAP(existing.bind_text(1, log), sqlite_error);
        KV_TRY_MAP(existing.bind_int64(2, compaction_seq), sqlite_error);
        if (KV_TRY_MAP(existing.step(), sqlite_error) == platform::StepResult::Row)
            return StagedOutbox {};
    }
    std::vector<schema::EventPayload> events;
    if (!rows.empty()) {
        auto written = KV_TRY(writer::write_short_rows(connection, rows, vectors, relations, embed_call_id));
        for (auto& appended : written.appended)
            events.emplace_back(std::move(appended));
    }
    const auto encoded = KV_TRY(encode_payload_list(events));
    auto insert = KV_TRY_MAP(connection.prepare("INSERT INTO compaction_outbox (source_event_log, compaction_event_seq, "
                                                "state, events_persisted, event_count, pending_events, created_at) VALUES "
                                                "(?1, ?2, 'staged', 0, ?3, ?4, ?5)"),
                             sqlite_error);
    KV_TRY_MAP(insert.bind_text(1, log), sqlite_error);
    KV_TRY_MAP(insert.bind_int64(2, compaction_seq), sqlite_error);
    KV_TRY_MAP(insert.bind_int64(3, static_cast<std::int64_t>(events.size())), sqlite_error);
    KV_TRY_MAP(insert.bind_text(4, encoded), sqlite_error);
    KV_TRY_MAP(insert.bind_int64(5, now), sqlite_error);
    KV_TRY_MAP(insert.step(), sqlite_error);
    KV_TRY_MAP(transaction.commit(), sqlite_error);
    return StagedOutbox {.staged = true, .events = std::move(events)};
}

std::expected<std::optional<CompactionOutboxRow>, MemoryError> compaction_outbox_row(store::MemoryStore& store,
                                                                                     std::string_view log,
                                                                                     std::int64_t compaction_seq)
{
    auto lease = store.reader();
    auto statement = KV_TRY_MAP(lease.connection().prepare(std::string(kOutboxColumns)
                                                           + " WHERE source_event_log = ?1 AND compaction_event_seq = ?2 "
                                                             "AND state <> 'done'"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, log), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, compaction_seq), sqlite_error);
    if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Done)
        return std::optional<CompactionOutboxRow> {};
    return std::optional<CompactionOutboxRow> {read_outbox_row(statement)};
}

std::expected<std::vector<CompactionOutboxRow>, MemoryError> pending_compaction_outbox(store::MemoryStore& store,
                                                                                       std::string_view log)
{
    auto lease = store.reader();
    auto statement = KV_TRY_MAP(lease.connection().prepare(std::string(kOutboxColumns)
                                                           + " WHERE source_event_log = ?1 AND state <> 'done' ORDER BY "
                                                             "compaction_event_seq ASC"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, log), sqlite_error);
    std::vector<CompactionOutboxRow> rows;
    while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row)
        rows.push_back(read_outbox_row(statement));
    return rows;
}

std::expected<std::vector<schema::EventPayload>, MemoryError> decode_outbox_events(const CompactionOutboxRow& row)
{
    auto decoded = decode_payload_list(row.pending_events);
    if (!decoded)
        return std::unexpected(MemoryError::decode("compaction outbox decode: " + decoded.error()));
    return std::move(*decoded);
}

std::expected<void, MemoryError> record_events_persisted(store::MemoryStore& store, std::string_view log,
                                                         std::int64_t compaction_seq, std::int64_t persisted)
{
    auto lease = store.writer();
    auto statement = KV_TRY_MAP(
        lease.connection().prepare("UPDATE compaction_outbox SET events_persisted = ?3, state = CASE WHEN ?3 >= "
                                   "event_count THEN 'events_persisted' ELSE state END WHERE source_event_log = ?1 AND "
                                   "compaction_event_seq = ?2"),
        sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, log), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, compaction_seq), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(3, persisted), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return {};
}

std::expected<std::vector<schema::EventPayload>, MemoryError> prepare_scheduler_events(store::MemoryStore& store,
                                                                                       const BoundaryContext& context)
{
    std::int64_t prepared = 0;
    std::string stored;
    {
        auto lease = store.writer();
        auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT scheduler_prepared, pending_scheduler_events FROM "
                                                               "compaction_outbox WHERE source_event_log = ?1 AND "
                                                               "compaction_event_seq = ?2 AND state <> 'done'"),
                                    sqlite_error);
        KV_TRY_MAP(statement.bind_text(1, context.source_event_log), sqlite_error);
        KV_TRY_MAP(statement.bind_int64(2, context.compaction_seq), sqlite_error);
        if (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row) {
            prepared = statement.column_int64(0);
            stored = statement.column_text(1);
        }
    }
    if (prepared == 1) {
        auto decoded = decode_payload_list(stored);
        if (!decoded)
            return std::unexpected(MemoryError::decode("scheduler events decode: " + decoded.error()));
        return std::move(*decoded);
    }
    std::vector<schema::EventPayload> events;
    if (context.scheduler)
        events = KV_TRY(context.scheduler->events_for_compaction(context.scope, context.session_id, context.compaction_seq));
    auto encoded = encode_payload_list(events);
    if (!encoded)
        return std::unexpected(MemoryError::decode("scheduler events encode: " + encoded.error().detail));
    auto lease = store.writer();
    auto statement = KV_TRY_MAP(lease.connection().prepare("UPDATE compaction_outbox SET scheduler_prepared = 1, "
                                                           "pending_scheduler_events = ?3 WHERE source_event_log = ?1 AND "
                                                           "compaction_event_seq = ?2"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, context.source_event_log), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, context.compaction_seq), sqlite_error);
    KV_TRY_MAP(statement.bind_text(3, *encoded), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return events;
}

std::expected<void, MemoryError> finish_compaction_outbox(store::MemoryStore& store, std::string_view log,
                                                          std::int64_t compaction_seq)
{
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<void, MemoryError> {
        auto done = KV_TRY_MAP(connection.prepare("UPDATE compaction_outbox SET state = 'done' WHERE source_event_log = ?1 "
                                                  "AND compaction_event_seq = ?2"),
                               sqlite_error);
        KV_TRY_MAP(done.bind_text(1, log), sqlite_error);
        KV_TRY_MAP(done.bind_int64(2, compaction_seq), sqlite_error);
        KV_TRY_MAP(done.step(), sqlite_error);
        KV_TRY(store::advance_cursor(connection, kCompactionCursorTable, log, compaction_seq));
        auto remove = KV_TRY_MAP(
            connection.prepare("DELETE FROM compaction_outbox WHERE source_event_log = ?1 AND compaction_event_seq = ?2"),
            sqlite_error);
        KV_TRY_MAP(remove.bind_text(1, log), sqlite_error);
        KV_TRY_MAP(remove.bind_int64(2, compaction_seq), sqlite_error);
        KV_TRY_MAP(remove.step(), sqlite_error);
        return {};
    });
}

std::expected<void, MemoryError> drain_compaction_outbox(store::MemoryStore& store,
                                                         std::span<const schema::EventPayload> staged,
                                                         std::int64_t events_persisted, const BoundaryContext& context)
{
    if (events_persisted < 0)
        return std::unexpected(
            MemoryError::projection("compaction outbox events_persisted out of range: " + std::to_string(events_persisted)));
    for (auto index = static_cast<std::size_t>(events_persisted); index < staged.size(); ++index) {
        KV_TRY(append_keyed(context, staged[index], kStagedKeyPhase, index));
        KV_TRY(record_events_persisted(store, context.source_event_log, context.compaction_seq,
                                       static_cast<std::int64_t>(index + 1)));
    }
    const auto scheduled = KV_TRY(prepare_scheduler_events(store, context));
    for (std::size_t index = 0; index < scheduled.size(); ++index)
        KV_TRY(append_keyed(context, scheduled[index], kSchedulerKeyPhase, index));
    return finish_compaction_outbox(store, context.source_event_log, context.compaction_seq);
}

std::expected<CompactionCount, MemoryError> count_session_compaction(store::MemoryStore& store, std::string_view session_id,
                                                                     std::string_view project_scope,
                                                                     std::int64_t compaction_seq, std::int64_t now)
{
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<CompactionCount, MemoryError> {
        std::int64_t count = 0;
        std::int64_t last = 0;
        {
            auto read = KV_TRY_MAP(connection.prepare("SELECT count, last_counted_compaction_seq FROM session_compactions "
                                                      "WHERE session_id = ?1"),
                                   sqlite_error);
            KV_TRY_MAP(read.bind_text(1, session_id), sqlite_error);
            if (KV_TRY_MAP(read.step(), sqlite_error) == platform::StepResult::Row) {
                count = read.column_int64(0);
                last = read.column_int64(1);
            }
        }
        // Nothing is written for a seq already counted; committing the empty transaction is harmless.
        if (last >= compaction_seq)
            return CompactionCount {.count = count, .counted = false};
        const auto next = count + 1;
        auto upsert = KV_TRY_MAP(connection.prepare("INSERT INTO session_compactions (session_id, project_scope, count, "
                                                    "last_counted_compaction_seq, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                                                    "ON CONFLICT(session_id) DO UPDATE SET count = excluded.count, "
                                                    "last_counted_compaction_seq = excluded.last_counted_compaction_seq, "
                                                    "updated_at = excluded.updated_at"),
                                 sqlite_error);
        KV_TRY_MAP(upsert.bind_text(1, session_id), sqlite_error);
        KV_TRY_MAP(upsert.bind_text(2, project_scope), sqlite_error);
        KV_TRY_MAP(upsert.bind_int64(3, next), sqlite_error);
        KV_TRY_MAP(upsert.bind_int64(4, compaction_seq), sqlite_error);
        KV_TRY_MAP(upsert.bind_int64(5, now), sqlite_error);
        KV_TRY_MAP(upsert.step(), sqlite_error);
        auto stamp = KV_TRY_MAP(connection.prepare("UPDATE entries SET birth_compaction = ?1 WHERE session_id = ?2 AND "
                                                   "tier = 'short' AND birth_compaction IS NULL AND max_aged = 0"),
                                sqlite_error);
        KV_TRY_MAP(stamp.bind_int64(1, next), sqlite_error);
        KV_TRY_MAP(stamp.bind_text(2, session_id), sqlite_error);
        KV_TRY_MAP(stamp.step(), sqlite_error);
        return CompactionCount {.count = next, .counted = true};
    });
}

std::expected<std::int64_t, MemoryError> evict_aged_short_rows(store::MemoryStore& store, std::string_view scope)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    auto statement = KV_TRY_MAP(
        connection.prepare("DELETE FROM entries WHERE id IN (SELECT e.id FROM entries e LEFT JOIN session_compactions s "
                           "ON s.session_id = e.session_id WHERE e.tier = 'short' AND e.active = 1 AND e.pre_status = "
                           "'discarded' AND e.scope = ?1 AND (e.max_aged = 1 OR (s.session_id IS NOT NULL AND "
                           "e.birth_compaction IS NOT NULL AND s.count - e.birth_compaction >= ?2)))"),
        sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, scope), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, store::kPreAgeEvictionCompactions), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return connection.changes();
}

std::expected<std::int64_t, MemoryError> prune_injected_facts(store::MemoryStore& store, std::string_view session_id,
                                                              std::int64_t at_or_before)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    auto statement = KV_TRY_MAP(
        connection.prepare("DELETE FROM injected_facts WHERE session_id = ?1 AND injected_at <= ?2"), sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, session_id), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, at_or_before), sqlite_error);
    KV_TRY_MAP(statement.step(), sqlite_error);
    return connection.changes();
}

std::expected<void, MemoryError> process_compaction(store::MemoryStore& store, const BoundaryContext& context,
                                                    std::span<const ProjectableEvent> evicted)
{
    if (!KV_TRY(should_process_compaction(store, context.source_event_log, context.compaction_seq)))
        return {};
    if (!evicted.empty()) {
        std::int64_t newest = 0;
        for (const auto& event : evicted)
            newest = std::max(newest, event.created_at);
        KV_TRY(prune_injected_facts(store, context.session_id, newest));
    }
    KV_TRY(gc_short_temps(store, context.source_event_log));
    std::vector<std::int64_t> seqs;
    for (const auto& event : evicted)
        seqs.push_back(event.seq);

    if (auto live = KV_TRY(compaction_outbox_row(store, context.source_event_log, context.compaction_seq))) {
        const auto staged = KV_TRY(decode_outbox_events(*live));
        KV_TRY(drain_compaction_outbox(store, staged, live->events_persisted, context));
    } else {
        StagedOutbox staged;
        if (evicted.empty()) {
            staged = KV_TRY(stage_compaction_outbox(store, context.source_event_log, context.compaction_seq, {}, {}, {}, ""));
        } else {
            const ProjectionContext projection {
                .source_event_log = context.source_event_log,
                .scope = context.scope,
                .session_id = context.session_id,
                .now = now_micros(),
            };
            const auto projected = project_event_to_short_rows(projection, evicted);
            const auto vectors = KV_TRY(staged_vectors_for(store, context.source_event_log, projected.rows));
            staged = KV_TRY(stage_compaction_outbox(store, context.source_event_log, context.compaction_seq, projected.rows,
                                                    vectors, projected.relations,
                                                    projected.rows.empty() ? std::string_view {} : kBoundaryCallId));
        }
        if (!staged.staged)
            return {};
        KV_TRY(drain_compaction_outbox(store, staged.events, 0, context));
    }
    return delete_short_temps(store, context.source_event_log, seqs);
}

} // namespace zerudur_memory::compaction
