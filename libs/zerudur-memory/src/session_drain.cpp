#include "zerudur_memory/session_drain.h"

#include "zerudur_memory/compaction.h"
#include "zerudur_memory/consolidator/store.h"
#include "zerudur_memory/writer.h"

#include "platform/time.h"
#include "platform/try.h"

#include <algorithm>

namespace zerudur_memory::session_drain {

namespace {

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

} // namespace

std::expected<SessionDrainResult, MemoryError> commit_session_drain(store::MemoryStore& store, std::string_view session_id,
                                                                    std::string_view project_scope,
                                                                    std::string_view source_log,
                                                                    std::span<const ShortRow> rows,
                                                                    std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                                                                    std::span<const RowRelation> relations, std::int64_t now)
{
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<SessionDrainResult, MemoryError> {
        KV_TRY(writer::write_short_rows(connection, rows, vectors, relations, ""));
        {
            auto drop = KV_TRY_MAP(
                connection.prepare("DELETE FROM short_temp WHERE source_event_log = ?1 AND source_event_seq = ?2"),
                sqlite_error);
            for (const auto& row : rows) {
                if (!row.source_event_seq)
                    continue;
                drop.reset();
                KV_TRY_MAP(drop.bind_text(1, source_log), sqlite_error);
                KV_TRY_MAP(drop.bind_int64(2, *row.source_event_seq), sqlite_error);
                KV_TRY_MAP(drop.step(), sqlite_error);
            }
        }
        {
            auto aged = KV_TRY_MAP(connection.prepare("UPDATE entries SET max_aged = 1 WHERE session_id = ?1 AND tier = "
                                                      "'short' AND active = 1"),
                                   sqlite_error);
            KV_TRY_MAP(aged.bind_text(1, session_id), sqlite_error);
            KV_TRY_MAP(aged.step(), sqlite_error);
        }
        SessionDrainResult result;
        result.queued_claim_ids
            = KV_TRY(consolidator::queue_claims(connection, project_scope, session_id, std::nullopt, std::nullopt, now));
        result.queued_session_claim_ids = KV_TRY(consolidator::queued_session_claims(connection, session_id));
        return result;
    });
}

std::expected<SessionDrainResult, MemoryError> project_session_events(store::MemoryStore& store, std::string_view scope,
                                                                      std::string_view session_id,
                                                                      std::string_view source_log,
                                                                      std::span<const zerudur_events::reader::StoredEvent> events)
{
    const auto now = std::max<std::int64_t>(platform::now_epoch_micros(), 0);
    std::vector<ProjectableEvent> input;
    input.reserve(events.size());
    for (const auto& event : events)
        input.push_back(to_projectable_event(event));
    const ProjectionContext context {
        .source_event_log = std::string(source_log),
        .scope = std::string(scope),
        .session_id = std::string(session_id),
        .now = now,
    };
    const auto projected = project_event_to_short_rows(context, input);
    const auto vectors = KV_TRY(compaction::staged_vectors_for(store, source_log, projected.rows));
    return commit_session_drain(store, session_id, scope, source_log, projected.rows, vectors, projected.relations, now);
}

} // namespace zerudur_memory::session_drain
