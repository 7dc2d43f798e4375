#include "zerudur_memory/sweeper.h"

#include "zerudur_memory/store/schema.h"
#include "zerudur_memory/writer.h"

#include "platform/try.h"

#include <algorithm>

namespace zerudur_memory::sweeper {

namespace {

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

} // namespace

std::expected<std::vector<PendingEmbedRow>, MemoryError> pending_embeddings(store::MemoryStore& store)
{
    auto lease = store.writer();
    auto statement = KV_TRY_MAP(lease.connection().prepare("SELECT id, content, embed_failures, scope, tier, session_id, "
                                                           "event_ts FROM entries WHERE embedding_present = 0 AND "
                                                           "embed_failures < ?1 ORDER BY id ASC LIMIT ?2"),
                                sqlite_error);
    KV_TRY_MAP(statement.bind_int64(1, kMaxEmbedFailures), sqlite_error);
    KV_TRY_MAP(statement.bind_int64(2, kSweepBatch), sqlite_error);
    std::vector<PendingEmbedRow> rows;
    while (KV_TRY_MAP(statement.step(), sqlite_error) == platform::StepResult::Row)
        rows.push_back(PendingEmbedRow {
            .id = statement.column_int64(0),
            .content = statement.column_text(1),
            .embed_failures = statement.column_int64(2),
            .scope = statement.column_text(3),
            .tier = statement.column_text(4),
            .session_id = statement.column_text(5),
            .event_ts = statement.column_int64(6),
        });
    return rows;
}

std::expected<std::size_t, MemoryError> apply_embedding_backfill(store::MemoryStore& store,
                                                                 std::span<const PendingEmbedRow> candidates,
                                                                 std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                                                                 std::span<const std::string> call_ids)
{
    const std::size_t count = std::min({candidates.size(), vectors.size(), call_ids.size()});
    return store::write_transaction(store, [&](platform::Connection& connection) -> std::expected<std::size_t, MemoryError> {
        auto failed = KV_TRY_MAP(connection.prepare("UPDATE entries SET embed_failures = ?1 WHERE id = ?2"), sqlite_error);
        auto embedded = KV_TRY_MAP(
            connection.prepare("UPDATE entries SET embedding_present = 1, embed_call_id = ?1 WHERE id = ?2"), sqlite_error);
        std::size_t stored = 0;
        for (std::size_t index = 0; index < count; ++index) {
            const auto& candidate = candidates[index];
            const auto& vector = vectors[index];
            if (!vector || vector->size() != store::kEmbeddingDim) {
                failed.reset();
                KV_TRY_MAP(failed.bind_int64(1, candidate.embed_failures + 1), sqlite_error);
                KV_TRY_MAP(failed.bind_int64(2, candidate.id), sqlite_error);
                KV_TRY_MAP(failed.step(), sqlite_error);
                continue;
            }
            KV_TRY(store::insert_vec_row(connection, candidate.id, *vector, candidate.scope, candidate.tier,
                                         candidate.session_id, candidate.event_ts));
            embedded.reset();
            KV_TRY_MAP(embedded.bind_text(1, call_ids[index]), sqlite_error);
            KV_TRY_MAP(embedded.bind_int64(2, candidate.id), sqlite_error);
            KV_TRY_MAP(embedded.step(), sqlite_error);
            ++stored;
        }
        return stored;
    });
}

std::expected<std::size_t, MemoryError> sweep_once(store::MemoryStore& store, zerudur_router::router::Router& router,
                                                   std::stop_token stop)
{
    const auto candidates = KV_TRY(pending_embeddings(store));
    if (candidates.empty())
        return 0;
    std::vector<std::string> texts;
    texts.reserve(candidates.size());
    for (const auto& candidate : candidates)
        texts.push_back(candidate.content);
    const auto embedded = KV_TRY(writer::embed_texts(router, writer::kSweeperActor, std::nullopt, texts, stop));
    return apply_embedding_backfill(store, candidates, embedded.vectors, embedded.call_ids);
}

} // namespace zerudur_memory::sweeper
