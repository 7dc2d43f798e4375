#include "zerudur_memory/session_drain.h"

#include "zerudur_memory/compaction.h"
#include "zerudur_memory/writer.h"

#include "platform/time.h"
#include "platform/try.h"
#include "platform/uuid.h"

#include <algorithm>

namespace zerudur_memory::session_drain {

namespace {

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

struct LiveRange {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};

} // namespace

std::expected<std::vector<std::string>, MemoryError> queue_claims(platform::Connection& connection, std::string_view session_id,
                                                                  std::string_view project_scope,
                                                                  std::optional<std::int64_t> birth_bound,
                                                                  std::optional<std::int64_t> origin_compaction_seq,
                                                                  std::int64_t now)
{
    std::vector<std::int64_t> ids;
    {
        auto select = KV_TRY_MAP(
            connection.prepare("SELECT e.id FROM entries e WHERE e.tier = 'short' AND e.active = 1 AND e.session_id = ?1 "
                               "AND e.pre_status = 'unprocessed' AND (?2 IS NULL OR e.birth_compaction < ?2) AND NOT EXISTS "
                               "(SELECT 1 FROM consolidation_claims c WHERE c.session_id = ?1 AND c.state IN ('queued', "
                               "'claimed') AND e.id BETWEEN c.short_id_lo AND c.short_id_hi) ORDER BY e.id ASC"),
            sqlite_error);
        KV_TRY_MAP(select.bind_text(1, session_id), sqlite_error);
        if (birth_bound)
            KV_TRY_MAP(select.bind_int64(2, *birth_bound), sqlite_error);
        while (KV_TRY_MAP(select.step(), sqlite_error) == platform::StepResult::Row)
            ids.push_back(select.column_int64(0));
    }
    if (ids.empty())
        return std::vector<std::string> {};
    std::vector<LiveRange> live;
    {
        auto select = KV_TRY_MAP(connection.prepare("SELECT short_id_lo, short_id_hi FROM consolidation_claims WHERE "
                                                    "session_id = ?1 AND state IN ('queued', 'claimed') ORDER BY "
                                                    "short_id_lo ASC"),
                                 sqlite_error);
        KV_TRY_MAP(select.bind_text(1, session_id), sqlite_error);
        while (KV_TRY_MAP(select.step(), sqlite_error) == platform::StepResult::Row)
            live.push_back(LiveRange {.lo = select.column_int64(0), .hi = select.column_int64(1)});
    }
    auto claim_between = [&](std::int64_t previous, std::int64_t next) {
        return std::any_of(live.begin(), live.end(),
                           [&](const LiveRange& range) { return range.lo > previous && range.hi < next; });
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::size_t in_range = 0;
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (index == 0 || in_range >= kMaxPreClaimRows || claim_between(ids[index - 1], ids[index])) {
            ranges.emplace_back(ids[index], ids[index]);
            in_range = 1;
        } else {
            ranges.back().second = ids[index];
            ++in_range;
        }
    }
    auto insert = KV_TRY_MAP(connection.prepare("INSERT INTO consolidation_claims (claim_id, project_scope, session_id, "
                                                "short_id_lo, short_id_hi, state, origin_compaction_seq, created_at) "
                                                "VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?7)"),
                             sqlite_error);
    std::vector<std::string> claim_ids;
    for (const auto& [lo, hi] : ranges) {
        auto claim_id = platform::new_uuid_v7().to_string();
        insert.reset();
        insert.clear_bindings();
        KV_TRY_MAP(insert.bind_text(1, claim_id), sqlite_error);
        KV_TRY_MAP(insert.bind_text(2, project_scope), sqlite_error);
        KV_TRY_MAP(insert.bind_text(3, session_id), sqlite_error);
        KV_TRY_MAP(insert.bind_int64(4, lo), sqlite_error);
        KV_TRY_MAP(insert.bind_int64(5, hi), sqlite_error);
        if (origin_compaction_seq)
            KV_TRY_MAP(insert.bind_int64(6, *origin_compaction_seq), sqlite_error);
        KV_TRY_MAP(insert.bind_int64(7, now), sqlite_error);
        KV_TRY_MAP(insert.step(), sqlite_error);
        claim_ids.push_back(std::move(claim_id));
    }
    return claim_ids;
}

std::expected<std::vector<std::string>, MemoryError> queue_compaction_claims(store::MemoryStore& store,
                                                                             std::string_view session_id,
                                                                             std::string_view project_scope,
                                                                             std::int64_t birth_bound,
                                                                             std::int64_t origin_compaction_seq,
                                                                             std::int64_t now)
{
    return store::write_transaction(store, [&](platform::Connection& connection) {
        return queue_claims(connection, session_id, project_scope, birth_bound, origin_compaction_seq, now);
    });
}

std::expected<std::vector<std::string>, MemoryError> claims_for_compaction(store::MemoryStore& store,
                                                                           std::string_view project_scope,
                                                                           std::int64_t compaction_seq)
{
    auto lease = store.reader();
    auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT claim_id FROM consolidation_claims WHERE project_scope = "
                                                           "?1 AND origin_compaction_seq = ?2 ORDER BY created_at ASC"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_text(1, project_scope), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, compaction_seq), sqlite_error);
    std::vector<std::string> ids;
    while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row)
        ids.push_back(statement.column_text(0));
    return ids;
}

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
        result.queued_claim_ids = KV_TRY(queue_claims(connection, session_id, project_scope, std::nullopt, std::nullopt, now));
        auto queued = KV_TRY_MAP(connection.prepare("SELECT claim_id FROM consolidation_claims WHERE session_id = ?1 AND "
                                                    "state = 'queued' ORDER BY created_at ASC"),
                                 sqlite_error);
        KV_TRY_MAP(queued.bind_text(1, session_id), sqlite_error);
        while (KV_TRY_MAP(queued.step(), sqlite_error) == platform::StepResult::Row)
            result.queued_session_claim_ids.push_back(queued.column_text(0));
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
