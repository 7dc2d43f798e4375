#include "zerudur_memory/writer.h"

#include "zerudur_memory/store/schema.h"

#include "platform/log.h"
#include "platform/try.h"
#include "platform/uuid.h"
#include "zerudur_router/router/router.h"

#include <algorithm>
#include <map>

namespace zerudur_memory::writer {

namespace {

constexpr std::string_view kLogTarget = "zerudur_memory::writer";

MemoryError sqlite_error(const platform::SqliteError& error)
{
    return MemoryError::from_sqlite(error);
}

std::expected<void, MemoryError> send_batch(zerudur_router::router::Router& router, std::string_view actor,
                                            const std::optional<zerudur_events::ProjectId>& project,
                                            const std::vector<std::string>& texts, const std::vector<std::size_t>& batch,
                                            EmbeddedTexts& out, std::stop_token stop)
{
    zerudur_router::embeddings::EmbedRequest request;
    request.actor = std::string(actor);
    request.project_id = project;
    request.inputs.reserve(batch.size());
    for (const auto index : batch)
        request.inputs.push_back(texts[index]);
    auto response = router.embed(std::move(request), stop);
    if (!response)
        return std::unexpected(MemoryError::router(response.error().to_string()));
    if (response->vectors.size() != batch.size())
        return std::unexpected(MemoryError::embed_mismatch(batch.size(), response->vectors.size()));
    for (std::size_t position = 0; position < batch.size(); ++position) {
        const auto index = batch[position];
        auto quantized = store::quantize_embedding_int8(std::span<const float>(response->vectors[position]));
        if (!quantized)
            return std::unexpected(
                MemoryError::decode("embedding vector " + std::to_string(index) + ": " + quantized.error().to_string()));
        const bool all_zero = std::all_of(quantized->begin(), quantized->end(), [](std::int8_t value) { return value == 0; });
        if (!all_zero)
            out.vectors[index] = std::move(*quantized);
        out.call_ids[index] = response->call_id;
    }
    return {};
}

} // namespace

std::optional<zerudur_events::ProjectId> project_of_scope(std::string_view scope)
{
    constexpr std::string_view kPrefix = "project:";
    if (!scope.starts_with(kPrefix))
        return std::nullopt;
    auto parsed = platform::parse_uuid(scope.substr(kPrefix.size()));
    if (!parsed)
        return std::nullopt;
    return zerudur_events::ProjectId {*parsed};
}

std::expected<EmbeddedTexts, MemoryError> embed_texts(zerudur_router::router::Router& router, std::string_view actor,
                                                      std::optional<zerudur_events::ProjectId> project,
                                                      const std::vector<std::string>& texts, std::stop_token stop)
{
    EmbeddedTexts out;
    out.vectors.resize(texts.size());
    out.call_ids.resize(texts.size());
    std::vector<std::size_t> batch;
    std::size_t batch_bytes = 0;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const std::size_t length = texts[index].size();
        if (length > kMaxEmbedInputBytes) {
            platform::log::warn(kLogTarget, "embed input exceeds the per-input ceiling; skipped without a vector",
                                {{"index", index}, {"bytes", length}, {"max", kMaxEmbedInputBytes}});
            continue;
        }
        if (!batch.empty() && (batch.size() >= kMaxEmbedBatchInputs || batch_bytes + length > kMaxEmbedBatchBytes)) {
            KV_TRY(send_batch(router, actor, project, texts, batch, out, stop));
            batch.clear();
            batch_bytes = 0;
        }
        batch.push_back(index);
        batch_bytes += length;
    }
    if (!batch.empty())
        KV_TRY(send_batch(router, actor, project, texts, batch, out, stop));
    return out;
}

std::expected<ShortRowWrite, MemoryError> write_short_rows(platform::Connection& connection, std::span<const ShortRow> rows,
                                                           std::span<const std::optional<store::QuantizedEmbedding>> vectors,
                                                           std::span<const RowRelation> relations,
                                                           std::string_view embed_call_id)
{
    ShortRowWrite out;
    const std::size_t count = std::min(rows.size(), vectors.size());
    if (count > 0) {
        auto insert = KV_TRY_MAP(
            connection.prepare("INSERT OR IGNORE INTO entries (tier, scope, kind, content, source_event_log, "
                               "source_event_seq, chunk_ordinal, session_id, actor_role, prompt_source, created_at, "
                               "event_ts, embedding_present, embed_call_id) VALUES ('short', ?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                               "?8, ?9, ?10, ?11, ?12, ?13)"),
            sqlite_error);
        auto lookup = KV_TRY_MAP(connection.prepare("SELECT id FROM entries WHERE source_event_log = ?1 AND "
                                                    "source_event_seq = ?2 AND chunk_ordinal = ?3"),
                                 sqlite_error);
        for (std::size_t index = 0; index < count; ++index) {
            const auto& row = rows[index];
            const auto& vector = vectors[index];
            insert.reset();
            insert.clear_bindings();
            KV_TRY_MAP(insert.bind_text(1, row.scope), sqlite_error);
            KV_TRY_MAP(insert.bind_text(2, short_row_kind_text(row.kind)), sqlite_error);
            KV_TRY_MAP(insert.bind_text(3, row.content), sqlite_error);
            if (row.source_event_log)
                KV_TRY_MAP(insert.bind_text(4, *row.source_event_log), sqlite_error);
            if (row.source_event_seq)
                KV_TRY_MAP(insert.bind_int64(5, *row.source_event_seq), sqlite_error);
            KV_TRY_MAP(insert.bind_int64(6, row.chunk_ordinal), sqlite_error);
            KV_TRY_MAP(insert.bind_text(7, row.session_id), sqlite_error);
            KV_TRY_MAP(insert.bind_text(8, row.actor_role), sqlite_error);
            if (row.prompt_source)
                KV_TRY_MAP(insert.bind_text(9, *row.prompt_source), sqlite_error);
            KV_TRY_MAP(insert.bind_int64(10, row.created_at), sqlite_error);
            KV_TRY_MAP(insert.bind_int64(11, row.event_ts), sqlite_error);
            KV_TRY_MAP(insert.bind_int64(12, vector ? 1 : 0), sqlite_error);
            if (!embed_call_id.empty())
                KV_TRY_MAP(insert.bind_text(13, embed_call_id), sqlite_error);
            KV_TRY_MAP(insert.step(), sqlite_error);
            const bool inserted = connection.changes() == 1;
            std::int64_t id = 0;
            if (inserted) {
                id = connection.last_insert_rowid();
            } else {
                if (!row.source_event_log || !row.source_event_seq)
                    return std::unexpected(MemoryError::projection("a short row without a source key was not inserted"));
                lookup.reset();
                KV_TRY_MAP(lookup.bind_text(1, *row.source_event_log), sqlite_error);
                KV_TRY_MAP(lookup.bind_int64(2, *row.source_event_seq), sqlite_error);
                KV_TRY_MAP(lookup.bind_int64(3, row.chunk_ordinal), sqlite_error);
                if (KV_TRY_MAP(lookup.step(), sqlite_error) == platform::StepResult::Done)
                    return std::unexpected(MemoryError::projection(
                        "short row of " + *row.source_event_log + " seq " + std::to_string(*row.source_event_seq)
                        + " was refused by the store"));
                id = lookup.column_int64(0);
            }
            out.ids.push_back(id);
            if (!inserted)
                continue;
            if (vector)
                KV_TRY(store::insert_vec_row(connection, id, *vector, row.scope, "short", row.session_id, row.event_ts));
            zerudur_events::schema::MemoryAppended appended;
            appended.entry_id = id;
            appended.content_hash = content_hash(row.content);
            appended.scope = row.scope;
            appended.kind = std::string(short_row_kind_text(row.kind));
            appended.session_id = row.session_id;
            appended.source_event_log = row.source_event_log;
            if (row.source_event_seq)
                appended.source_event_seq = static_cast<zerudur_events::EventSeq>(*row.source_event_seq);
            out.appended.push_back(std::move(appended));
        }
    }

    std::map<std::int64_t, std::int64_t> by_seq;
    for (std::size_t index = 0; index < out.ids.size(); ++index) {
        if (rows[index].source_event_seq)
            by_seq[*rows[index].source_event_seq] = out.ids[index];
    }
    auto resolve = [&](const RowRef& ref) -> std::optional<std::int64_t> {
        if (const auto* seq = std::get_if<RowRef::Seq>(&ref.value)) {
            const auto found = by_seq.find(seq->seq);
            return found == by_seq.end() ? std::nullopt : std::optional<std::int64_t> {found->second};
        }
        const auto position = std::get<RowRef::Index>(ref.value).index;
        return position < out.ids.size() ? std::optional<std::int64_t> {out.ids[position]} : std::nullopt;
    };
    if (relations.empty())
        return out;
    auto link = KV_TRY_MAP(connection.prepare("INSERT OR IGNORE INTO entry_relations (from_id, to_id, relation, "
                                              "created_at) VALUES (?1, ?2, ?3, ?4)"),
                           sqlite_error);
    for (const auto& relation : relations) {
        const auto from = resolve(relation.from);
        const auto to = resolve(relation.to);
        if (!from || !to || *from == *to)
            continue;
        link.reset();
        KV_TRY_MAP(link.bind_int64(1, *from), sqlite_error);
        KV_TRY_MAP(link.bind_int64(2, *to), sqlite_error);
        KV_TRY_MAP(link.bind_text(3, relation.relation), sqlite_error);
        KV_TRY_MAP(link.bind_int64(4, relation.created_at), sqlite_error);
        KV_TRY_MAP(link.step(), sqlite_error);
    }
    return out;
}

} // namespace zerudur_memory::writer
