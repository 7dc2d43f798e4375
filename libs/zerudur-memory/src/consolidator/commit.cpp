#include "zerudur_memory/consolidator/commit.h"

#include "consolidator/sql.h"

#include "zerudur_memory/store/vectors.h"

#include "platform/atomic_file.h"
#include "platform/blake3.h"
#include "platform/try.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>

namespace zerudur_memory::consolidator {

namespace {

using platform::Connection;
using platform::Statement;
using sql::Params;
using Kind = vaziror_ururu::memory::ConsolidatorOutputErrorKind;

// The whole text as one gzip stream (RFC 1952) at level 6, in memory.
std::expected<std::vector<std::uint8_t>, std::string> gzip(std::string_view text)
{
    z_stream stream {};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string("gzip: could not start the compressor"));
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    auto status = deflate(&stream, Z_FINISH);
    auto written = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::unexpected(fmt::format("gzip: compression ended with status {}", status));
    out.resize(written);
    return out;
}

std::expected<std::optional<std::string>, MemoryError> archive_line_for(Connection& connection, std::int64_t id)
{
    auto rows = KV_TRY(sql::query(connection, "SELECT tier, scope, category, content FROM entries WHERE id = ?1", { id }, [&](Statement& row) {
        auto category = row.column_optional_text(2);
        nlohmann::ordered_json line;
        line["entry_id"] = id;
        line["tier"] = row.column_text(0);
        line["scope"] = row.column_text(1);
        line["category"] = category && !category->empty() ? nlohmann::ordered_json(*category) : nlohmann::ordered_json(nullptr);
        line["content"] = row.column_text(3);
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }));
    if (rows.empty())
        return std::optional<std::string> {};
    return std::optional<std::string> { std::move(rows.front()) };
}

std::expected<std::int64_t, MemoryError> earliest_event_ts(Connection& connection, const KeptMemory& memory, std::int64_t fallback)
{
    std::vector<std::int64_t> ids = memory.source_short_ids;
    ids.insert(ids.end(), memory.supersede_long_ids.begin(), memory.supersede_long_ids.end());
    if (ids.empty())
        return fallback;
    Params params;
    for (auto id : ids)
        params.emplace_back(id);
    auto found = KV_TRY(sql::query(connection, fmt::format("SELECT MIN(event_ts) FROM entries WHERE id IN ({})", sql::placeholders(ids.size())), params,
        [](Statement& row) { return row.column_optional_int64(0); }));
    if (found.empty() || !found.front())
        return fallback;
    return *found.front();
}

enum class LongWrite : std::uint8_t { New, Reinforced, OperatorTwin };

struct LongResult {
    std::int64_t id = 0;
    LongWrite write = LongWrite::New;
};

std::expected<LongResult, MemoryError> insert_long_memory(Connection& connection, const KeptMemory& memory, const platform::Blake3Digest& hash,
    const KeptVector& vector, std::string_view session, std::int64_t now, std::int64_t event_ts)
{
    std::span<const std::uint8_t> hash_bytes(hash.data(), hash.size());
    auto statement = KV_TRY(sql::bound(connection,
        "SELECT id, actor_role FROM entries WHERE scope = ?1 AND content_hash = ?2 AND tier = 'long' AND active = 1", { std::string_view(memory.scope) }));
    if (auto bound = statement.bind_blob(2, hash_bytes); !bound)
        return std::unexpected(MemoryError::from_sqlite(bound.error()));
    auto step = statement.step();
    if (!step)
        return std::unexpected(MemoryError::from_sqlite(step.error()));
    if (*step == platform::StepResult::Row) {
        auto id = statement.column_int64(0);
        if (statement.column_text(1) == "operator")
            return LongResult { id, LongWrite::OperatorTwin };
        KV_TRY(sql::execute(connection,
            "UPDATE entries SET confidence = 1.0 - (1.0 - COALESCE(confidence, 0.0)) * (1.0 - ?2) WHERE id = ?1", { id, memory.confidence }));
        return LongResult { id, LongWrite::Reinforced };
    }
    auto insert = KV_TRY(sql::bound(connection,
        "INSERT INTO entries (tier, category, scope, kind, content, content_hash, confidence, session_id, actor_role, created_at, event_ts, "
        "embedding_present, active) VALUES ('long', ?1, ?2, 'text', ?3, ?4, ?5, ?6, 'consolidator', ?7, ?8, ?9, 1)",
        { std::string_view(memory.category), std::string_view(memory.scope), std::string_view(memory.content), sql::Null {}, memory.confidence,
            session, now, event_ts, static_cast<std::int64_t>(vector ? 1 : 0) }));
    if (auto bound = insert.bind_blob(4, hash_bytes); !bound)
        return std::unexpected(MemoryError::from_sqlite(bound.error()));
    if (auto done = insert.step(); !done)
        return std::unexpected(MemoryError::from_sqlite(done.error()));
    auto id = connection.last_insert_rowid();
    if (vector)
        KV_TRY(store::insert_vec_row(connection, id, *vector, memory.scope, "long", session, event_ts));
    return LongResult { id, LongWrite::New };
}

std::expected<void, MemoryError> relate_long_memories(Connection& connection, std::int64_t one, std::int64_t other, std::string_view project_scope,
    std::int64_t now)
{
    if (one == other)
        return {};
    auto counts = KV_TRY(sql::query_ints(connection,
        fmt::format("SELECT COUNT(*) FROM entries WHERE id IN (?1, ?2) AND tier = 'long' AND active = 1 AND {}",
            drain_reach_clause("scope", project_scope, 3)),
        { one, other, project_scope }));
    if (counts.empty() || counts.front() != 2)
        return std::unexpected(MemoryError::sqlite_conversion(
            fmt::format("invalid query: relation endpoints {} and {} are not both active long rows within the drain's reach", one, other)));
    KV_TRY(sql::execute(connection,
        "INSERT OR IGNORE INTO entry_relations (from_id, to_id, relation, created_at) VALUES (?1, ?2, 'related_to', ?3)",
        { std::min(one, other), std::max(one, other), now }));
    return {};
}

} // namespace

std::filesystem::path memory_archive_path(const std::filesystem::path& data_dir) { return data_dir / "memory_archive"; }

FinalCommitPlan build_commit_plan(const FinalDrain& drain, std::vector<KeptMemory> kept, const std::vector<PendingDraft>& drafts,
    std::vector<FinalCommit> commits, const std::filesystem::path& archive_folder, std::string_view worker_id, std::int64_t now)
{
    FinalCommitPlan plan;
    plan.drain = drain;
    std::set<std::int64_t> drained;
    std::set<std::int64_t> archived;
    for (const auto& memory : kept) {
        drained.insert(memory.source_short_ids.begin(), memory.source_short_ids.end());
        archived.insert(memory.supersede_long_ids.begin(), memory.supersede_long_ids.end());
    }
    for (const auto& commit : commits) {
        if (commit.action != "discard")
            continue;
        auto draft = std::find_if(drafts.begin(), drafts.end(), [&](const PendingDraft& d) { return d.draft_id == commit.draft_id; });
        if (draft != drafts.end())
            plan.discarded_short_ids.insert(plan.discarded_short_ids.end(), draft->covers_short_ids.begin(), draft->covers_short_ids.end());
    }
    archived.insert(drained.begin(), drained.end());
    plan.short_ids_to_drain.assign(drained.begin(), drained.end());
    plan.archive_ids.assign(archived.begin(), archived.end());
    plan.kept = std::move(kept);
    plan.commits = std::move(commits);
    plan.archive_path = archive_folder / (drain.drain_id + ".jsonl.gz");
    plan.llm_call_id = "final-" + std::string(worker_id);
    plan.now = now;
    return plan;
}

std::expected<std::vector<std::string>, MemoryError> archive_lines(store::MemoryStore& store, const std::vector<std::int64_t>& ids)
{
    auto lease = store.writer();
    std::vector<std::string> lines;
    for (auto id : ids)
        if (auto line = KV_TRY(archive_line_for(lease.connection(), id)); line)
            lines.push_back(std::move(*line));
    return lines;
}

std::expected<std::int64_t, MemoryError> reset_novelty(Connection& connection, std::int64_t now)
{
    auto dropped = KV_TRY(sql::execute(connection, "DELETE FROM meta WHERE key GLOB 'last_query_embedding:*'", {}));
    KV_TRY(sql::execute(connection,
        "INSERT INTO meta (key, value, updated_at) VALUES ('novelty_generation', 1, ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = CAST(value AS INTEGER) + 1, updated_at = excluded.updated_at",
        { now }));
    return dropped;
}

std::expected<CommitCounts, MemoryError> commit_final_pass(store::MemoryStore& store, const FinalCommitPlan& plan, const std::vector<KeptVector>& vectors)
{
    return store::write_transaction(store, [&](Connection& connection) -> std::expected<CommitCounts, MemoryError> {
        std::string_view scope = plan.drain.project_scope;
        std::map<std::string, std::int64_t> event_times;
        for (const auto& memory : plan.kept)
            event_times[memory.draft_id] = KV_TRY(earliest_event_ts(connection, memory, plan.now));

        CommitCounts counts;
        for (const auto& memory : plan.kept)
            for (auto id : memory.supersede_long_ids)
                counts.superseded_long += KV_TRY(sql::execute(connection,
                    fmt::format("DELETE FROM entries WHERE id = ?1 AND tier = 'long' AND actor_role <> 'operator' AND {}",
                        drain_reach_clause("scope", scope, 2)),
                    { id, scope }));
        std::int64_t drained = 0;
        for (auto id : plan.short_ids_to_drain)
            drained += KV_TRY(sql::execute(connection, "DELETE FROM entries WHERE id = ?1 AND tier = 'short' AND scope = ?2", { id, scope }));
        for (auto id : plan.discarded_short_ids)
            KV_TRY(sql::execute(connection,
                "UPDATE entries SET pre_status = 'discarded' WHERE id = ?1 AND tier = 'short' AND scope = ?2 AND pre_status = 'kept'", { id, scope }));

        std::map<std::string, std::int64_t> entry_ids;
        for (std::size_t index = 0; index < plan.kept.size() && index < vectors.size(); ++index) {
            const auto& memory = plan.kept[index];
            auto hash = platform::blake3_hash(memory.content);
            auto written = KV_TRY(insert_long_memory(connection, memory, hash, vectors[index], plan.drain.consolidator_session, plan.now,
                event_times[memory.draft_id]));
            entry_ids[memory.draft_id] = written.id;
            if (written.write == LongWrite::New)
                ++counts.produced_long;
            KV_TRY(sql::execute(connection, "UPDATE consolidation_drafts SET state = ?2 WHERE draft_id = ?1",
                { std::string_view(memory.draft_id), memory.outcome }));
        }
        for (const auto& commit : plan.commits) {
            if (commit.action == "merge" || commit.action == "discard")
                KV_TRY(sql::execute(connection, "UPDATE consolidation_drafts SET state = ?2 WHERE draft_id = ?1",
                    { std::string_view(commit.draft_id), std::string_view(commit.action == "merge" ? "merged" : "discarded") }));
        }
        for (const auto& memory : plan.kept) {
            auto own = entry_ids.find(memory.draft_id);
            if (own == entry_ids.end())
                return std::unexpected(MemoryError::sqlite_conversion("invalid query: a kept memory has no entry"));
            for (const auto& related : memory.related_to_drafts) {
                auto other = entry_ids.find(related);
                if (other == entry_ids.end())
                    return std::unexpected(MemoryError::sqlite_conversion(fmt::format("invalid query: related draft {} has no entry", related)));
                KV_TRY(relate_long_memories(connection, own->second, other->second, scope, plan.now));
            }
            for (auto id : memory.related_to_long_ids)
                KV_TRY(relate_long_memories(connection, own->second, id, scope, plan.now));
        }
        auto archive_text = plan.archive_path.string();
        KV_TRY(sql::execute(connection,
            "INSERT INTO consolidations (drain_id, drained_short_count, produced_long_count, superseded_long_count, archive_path, finalized_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            { std::string_view(plan.drain.drain_id), drained, counts.produced_long, counts.superseded_long, std::string_view(archive_text), plan.now }));
        KV_TRY(sql::execute(connection, "UPDATE drain_locks SET state = 'done', finished_at = ?2, llm_call_id = ?3 WHERE drain_id = ?1",
            { std::string_view(plan.drain.drain_id), plan.now, std::string_view(plan.llm_call_id) }));
        KV_TRY(reset_novelty(connection, plan.now));
        return counts;
    });
}

std::expected<CommitCounts, ConsolidatorOutputError> commit_final_drain(store::MemoryStore& store, const FinalCommitPlan& plan,
    const std::vector<KeptVector>& vectors)
{
    auto lines = archive_lines(store, plan.archive_ids);
    if (!lines)
        return std::unexpected(to_output_error(lines.error()));
    std::string text;
    for (const auto& line : *lines)
        text += line + "\n";
    auto compressed = gzip(text);
    if (!compressed)
        return std::unexpected(ConsolidatorOutputError::with_text(Kind::Io, compressed.error()));
    if (auto folder = platform::ensure_private_directory(plan.archive_path.parent_path()); !folder)
        return std::unexpected(ConsolidatorOutputError::with_text(Kind::Io, folder.error().to_string()));
    if (auto written = platform::write_file_atomically(plan.archive_path, *compressed, 0600); !written)
        return std::unexpected(ConsolidatorOutputError::with_text(Kind::Io, written.error().to_string()));
    auto counts = commit_final_pass(store, plan, vectors);
    if (!counts)
        return std::unexpected(to_output_error(counts.error()));
    return *counts;
}

} // namespace zerudur_memory::consolidator
