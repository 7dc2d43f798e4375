#include "zerudur_memory/consolidator/store.h"

#include "consolidator/sql.h"

#include "platform/blake3.h"
#include "platform/try.h"
#include "platform/uuid.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace zerudur_memory::consolidator {

namespace {

using platform::Connection;
using platform::Statement;
using sql::Null;
using sql::Params;

std::string new_id() { return platform::new_uuid_v7().to_string(); }

std::string encode_ids(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

// Ids as parameters, after `leading`.
Params with_ids(Params leading, const std::vector<std::int64_t>& ids)
{
    for (auto id : ids)
        leading.emplace_back(id);
    return leading;
}

std::expected<void, MemoryError> mark_pre_status(Connection& connection, std::string_view session_id, const std::vector<std::int64_t>& ids,
    std::string_view status)
{
    if (ids.empty())
        return {};
    std::string text = "UPDATE entries SET pre_status = ? WHERE session_id = ? AND tier = 'short' AND pre_status = 'unprocessed' AND id IN (";
    for (std::size_t index = 0; index < ids.size(); ++index)
        text += index == 0 ? "?" : ", ?";
    text += ")";
    KV_TRY(sql::execute(connection, text, with_ids({ status, session_id }, ids)));
    return {};
}

template <typename Body>
auto on_reader(store::MemoryStore& store, Body&& body)
{
    auto lease = store.reader();
    return body(lease.connection());
}

} // namespace

std::vector<ClaimRange> plan_claim_ranges(const std::vector<std::int64_t>& unclaimed, const std::vector<ClaimRange>& live)
{
    std::vector<ClaimRange> ranges;
    if (unclaimed.empty())
        return ranges;
    auto spans_live = [&](std::int64_t previous, std::int64_t current) {
        return std::any_of(live.begin(), live.end(), [&](const ClaimRange& range) { return range.lo > previous && range.hi < current; });
    };
    ClaimRange current { unclaimed.front(), unclaimed.front() };
    std::size_t length = 1;
    for (std::size_t index = 1; index < unclaimed.size(); ++index) {
        auto id = unclaimed[index];
        if (length >= kMaxPreClaimRows || spans_live(current.hi, id)) {
            ranges.push_back(current);
            current = { id, id };
            length = 1;
            continue;
        }
        current.hi = id;
        ++length;
    }
    ranges.push_back(current);
    return ranges;
}

std::expected<std::vector<std::string>, MemoryError> queue_claims(Connection& connection, std::string_view project_scope,
    std::string_view session_id, std::optional<std::int64_t> birth_bound, std::optional<std::int64_t> origin_compaction_seq, std::int64_t now)
{
    auto unclaimed = KV_TRY(sql::query_ints(connection,
        "SELECT e.id FROM entries e WHERE e.tier = 'short' AND e.active = 1 AND e.session_id = ?1 AND e.pre_status = 'unprocessed' "
        "AND (?2 IS NULL OR e.birth_compaction < ?2) "
        "AND NOT EXISTS (SELECT 1 FROM consolidation_claims c WHERE c.session_id = e.session_id AND c.state IN ('queued', 'claimed') "
        "AND e.id BETWEEN c.short_id_lo AND c.short_id_hi) ORDER BY e.id ASC",
        { session_id, sql::optional_int(birth_bound) }));
    auto live = KV_TRY(sql::query(connection,
        "SELECT short_id_lo, short_id_hi FROM consolidation_claims WHERE session_id = ?1 AND state IN ('queued', 'claimed') "
        "ORDER BY short_id_lo ASC",
        { session_id }, [](Statement& row) { return ClaimRange { row.column_int64(0), row.column_int64(1) }; }));
    std::vector<std::string> claim_ids;
    for (const auto& range : plan_claim_ranges(unclaimed, live)) {
        auto claim_id = new_id();
        KV_TRY(sql::execute(connection,
            "INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, origin_compaction_seq, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?7)",
            { std::string_view(claim_id), project_scope, session_id, range.lo, range.hi, sql::optional_int(origin_compaction_seq), now }));
        claim_ids.push_back(std::move(claim_id));
    }
    return claim_ids;
}

std::expected<std::vector<std::string>, MemoryError> queued_session_claims(Connection& connection, std::string_view session_id)
{
    return sql::query_texts(connection,
        "SELECT claim_id FROM consolidation_claims WHERE session_id = ?1 AND state = 'queued' ORDER BY created_at ASC, claim_id ASC", { session_id });
}

std::expected<std::vector<std::string>, MemoryError> queue_compaction_claims(store::MemoryStore& store, std::string_view session_id,
    std::string_view project_scope, std::int64_t birth_bound, std::int64_t origin_compaction_seq, std::int64_t now)
{
    return store::write_transaction(store, [&](Connection& connection) {
        return queue_claims(connection, project_scope, session_id, birth_bound, origin_compaction_seq, now);
    });
}

std::expected<std::vector<std::string>, MemoryError> claims_for_compaction(store::MemoryStore& store, std::string_view project_scope,
    std::int64_t compaction_seq)
{
    auto lease = store.writer();
    return sql::query_texts(lease.connection(),
        "SELECT claim_id FROM consolidation_claims WHERE project_scope = ?1 AND origin_compaction_seq = ?2 ORDER BY created_at ASC, claim_id ASC",
        { project_scope, compaction_seq });
}

std::expected<std::int64_t, MemoryError> count_pending_drafts(store::MemoryStore& store, std::string_view project_scope)
{
    auto lease = store.writer();
    auto counts = KV_TRY(sql::query_ints(lease.connection(),
        "SELECT COUNT(*) FROM consolidation_drafts WHERE project_scope = ?1 AND state = 'pending' AND drain_id IS NULL", { project_scope }));
    return counts.empty() ? 0 : counts.front();
}

std::expected<std::optional<ConsolidationClaim>, MemoryError> claim_next_pre_claim(store::MemoryStore& store, std::string_view project_scope,
    std::string_view worker_id, std::int64_t now)
{
    auto lease = store.writer();
    auto& connection = lease.connection();
    auto claimed = KV_TRY(sql::query_ints(connection,
        "SELECT COUNT(*) FROM consolidation_claims WHERE project_scope = ?1 AND state = 'claimed'", { project_scope }));
    if (!claimed.empty() && claimed.front() >= kMaxClaimedPerProject)
        return std::optional<ConsolidationClaim> {};
    auto transaction = platform::Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(MemoryError::from_sqlite(transaction.error()));
    auto next = KV_TRY(sql::query_texts(connection,
        "SELECT claim_id FROM consolidation_claims WHERE project_scope = ?1 AND state = 'queued' ORDER BY created_at ASC, claim_id ASC LIMIT 1",
        { project_scope }));
    if (next.empty())
        return std::optional<ConsolidationClaim> {};
    auto changed = KV_TRY(sql::execute(connection,
        "UPDATE consolidation_claims SET state = 'claimed', worker_id = ?2, claimed_at = ?3 WHERE claim_id = ?1 AND state = 'queued'",
        { std::string_view(next.front()), worker_id, now }));
    if (changed == 0)
        return std::optional<ConsolidationClaim> {};
    auto rows = KV_TRY(sql::query(connection,
        "SELECT claim_id, project_scope, session_id, short_id_lo, short_id_hi FROM consolidation_claims WHERE claim_id = ?1",
        { std::string_view(next.front()) },
        [](Statement& row) {
            return ConsolidationClaim { row.column_text(0), row.column_text(1), row.column_text(2), row.column_int64(3), row.column_int64(4) };
        }));
    if (rows.empty())
        return std::unexpected(MemoryError::sqlite_conversion("the claim just taken could not be read back"));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(MemoryError::from_sqlite(committed.error()));
    return std::optional<ConsolidationClaim> { std::move(rows.front()) };
}

std::expected<std::vector<ShortRow>, MemoryError> load_claim_batch(store::MemoryStore& store, const ConsolidationClaim& claim)
{
    return on_reader(store, [&](Connection& connection) {
        return sql::query(connection,
            "SELECT id, content, kind, scope, prompt_source FROM entries WHERE tier = 'short' AND active = 1 AND pre_status = 'unprocessed' "
            "AND id BETWEEN ?1 AND ?2 AND session_id = ?3 ORDER BY id ASC",
            { claim.short_id_lo, claim.short_id_hi, std::string_view(claim.session_id) },
            [](Statement& row) {
                return ShortRow { row.column_int64(0), row.column_text(1), row.column_text(2), row.column_text(3), row.column_optional_text(4) };
            });
    });
}

std::expected<bool, MemoryError> heartbeat_claim(store::MemoryStore& store, std::string_view claim_id, std::string_view worker_id, std::int64_t now)
{
    auto lease = store.writer();
    auto changed = KV_TRY(sql::execute(lease.connection(),
        "UPDATE consolidation_claims SET claimed_at = ?3 WHERE claim_id = ?1 AND worker_id = ?2 AND state = 'claimed'", { claim_id, worker_id, now }));
    return changed == 1;
}

std::expected<void, MemoryError> mark_claim_retry_unsafe(store::MemoryStore& store, std::string_view claim_id, std::string_view worker_id)
{
    auto lease = store.writer();
    KV_TRY(sql::execute(lease.connection(),
        "UPDATE consolidation_claims SET no_requeue = 1 WHERE claim_id = ?1 AND worker_id = ?2 AND state = 'claimed'", { claim_id, worker_id }));
    return {};
}

std::expected<void, MemoryError> record_claim_failure(store::MemoryStore& store, std::string_view claim_id, std::string_view worker_id,
    std::int64_t now)
{
    auto lease = store.writer();
    KV_TRY(sql::execute(lease.connection(),
        "UPDATE consolidation_claims SET failures = failures + 1, "
        "state = CASE WHEN failures + 1 >= ?4 THEN 'failed' ELSE 'queued' END, "
        "finished_at = CASE WHEN failures + 1 >= ?4 THEN ?3 ELSE NULL END, "
        "worker_id = NULL, claimed_at = NULL, no_requeue = 0 "
        "WHERE claim_id = ?1 AND worker_id = ?2 AND state = 'claimed'",
        { claim_id, worker_id, now, kMaxPreClaimAttemptsCount }));
    return {};
}

std::expected<void, MemoryError> fail_claim(store::MemoryStore& store, std::string_view claim_id, std::string_view worker_id, std::int64_t now)
{
    auto lease = store.writer();
    KV_TRY(sql::execute(lease.connection(),
        "UPDATE consolidation_claims SET state = 'failed', finished_at = ?3 WHERE claim_id = ?1 AND worker_id = ?2 AND state = 'claimed'",
        { claim_id, worker_id, now }));
    return {};
}

std::expected<std::optional<std::vector<zerudur_events::schema::ConsolidationDraftEmitted>>, MemoryError> commit_pre_claim(
    store::MemoryStore& store, const ConsolidationClaim& claim, std::string_view worker_id, const std::vector<PreMemoryDraft>& drafts,
    const std::vector<std::int64_t>& discarded_short_ids, std::int64_t now)
{
    using Payloads = std::vector<zerudur_events::schema::ConsolidationDraftEmitted>;
    auto lease = store.writer();
    auto& connection = lease.connection();
    auto transaction = platform::Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(MemoryError::from_sqlite(transaction.error()));
    std::string_view claim_id = claim.claim_id;
    auto held = KV_TRY(sql::query_ints(connection,
        "SELECT 1 FROM consolidation_claims WHERE claim_id = ?1 AND worker_id = ?2 AND state = 'claimed'", { claim_id, worker_id }));
    if (held.empty())
        return std::optional<Payloads> {};
    KV_TRY(sql::execute(connection, "DELETE FROM consolidation_drafts WHERE claim_id = ?1 AND drain_id IS NULL", { claim_id }));
    Payloads payloads;
    std::vector<std::int64_t> kept;
    for (const auto& draft : drafts) {
        auto draft_id = new_id();
        auto covered = encode_ids(draft.covers_short_ids);
        KV_TRY(sql::execute(connection,
            "INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, superseded_short_ids, "
            "produced_at, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending')",
            { std::string_view(draft_id), claim_id, std::string_view(claim.project_scope), std::string_view(draft.category),
                std::string_view(draft.scope), std::string_view(draft.content), draft.confidence, std::string_view(covered), now }));
        kept.insert(kept.end(), draft.covers_short_ids.begin(), draft.covers_short_ids.end());
        payloads.push_back({ .draft_id = std::move(draft_id),
            .claim_id = claim.claim_id,
            .category = draft.category,
            .scope = draft.scope,
            .content_hash = platform::blake3_hash(draft.content) });
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    KV_TRY(mark_pre_status(connection, claim.session_id, kept, "kept"));
    KV_TRY(mark_pre_status(connection, claim.session_id, discarded_short_ids, "discarded"));
    KV_TRY(sql::execute(connection,
        "UPDATE consolidation_claims SET state = 'done', finished_at = ?3 WHERE claim_id = ?1 AND worker_id = ?2 AND state = 'claimed'",
        { claim_id, worker_id, now }));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(MemoryError::from_sqlite(committed.error()));
    return std::optional<Payloads> { std::move(payloads) };
}

std::expected<StaleClaimReport, MemoryError> revert_stale_claims(store::MemoryStore& store, std::int64_t cutoff, std::int64_t now)
{
    return store::write_transaction(store, [&](Connection& connection) -> std::expected<StaleClaimReport, MemoryError> {
        constexpr std::string_view kStale = "state = 'claimed' AND claimed_at IS NOT NULL AND claimed_at < ?1";
        auto failed = KV_TRY(sql::execute(connection,
            fmt::format("UPDATE consolidation_claims SET state = 'failed', worker_id = NULL, claimed_at = NULL, failures = failures + 1, no_requeue = 0, "
                        "finished_at = ?2 WHERE {} AND no_requeue = 1 AND failures + 1 >= ?3",
                kStale),
            { cutoff, now, kMaxPreClaimAttemptsCount }));
        auto charged = KV_TRY(sql::execute(connection,
            fmt::format("UPDATE consolidation_claims SET state = 'queued', worker_id = NULL, claimed_at = NULL, failures = failures + 1, "
                        "no_requeue = 0 WHERE {} AND no_requeue = 1",
                kStale),
            { cutoff }));
        auto free = KV_TRY(sql::execute(connection,
            fmt::format("UPDATE consolidation_claims SET state = 'queued', worker_id = NULL, claimed_at = NULL WHERE {} AND no_requeue = 0", kStale),
            { cutoff }));
        return StaleClaimReport { charged + free, failed };
    });
}

std::expected<std::optional<FinalDrain>, MemoryError> try_begin_drain(store::MemoryStore& store, std::string_view project_scope,
    std::string_view consolidator_session, std::int64_t now)
{
    auto pending = KV_TRY(count_pending_drafts(store, project_scope));
    if (pending < kFinalPassMinDrafts)
        return std::optional<FinalDrain> {};
    auto opened = open_drain(store, new_id(), project_scope, consolidator_session, now);
    if (!opened) {
        if (opened.error().is_constraint())
            return std::optional<FinalDrain> {};
        return std::unexpected(std::move(opened).error());
    }
    return std::optional<FinalDrain> { std::move(*opened) };
}

std::expected<FinalDrain, MemoryError> open_drain(store::MemoryStore& store, std::string_view drain_id, std::string_view project_scope,
    std::string_view consolidator_session, std::int64_t now)
{
    return store::write_transaction(store, [&](Connection& connection) -> std::expected<FinalDrain, MemoryError> {
        KV_TRY(sql::execute(connection,
            "INSERT INTO drain_locks (drain_id, project_scope, state, consolidator_session, claimed_at) VALUES (?1, ?2, 'finalizing', ?3, ?4)",
            { drain_id, project_scope, consolidator_session, now }));
        KV_TRY(sql::execute(connection,
            "UPDATE consolidation_drafts SET drain_id = ?1 WHERE draft_id IN (SELECT draft_id FROM consolidation_drafts WHERE project_scope = ?2 "
            "AND state = 'pending' AND drain_id IS NULL ORDER BY produced_at ASC, draft_id ASC LIMIT ?3)",
            { drain_id, project_scope, kMaxDrainDrafts }));
        return FinalDrain { std::string(drain_id), std::string(project_scope), std::string(consolidator_session), now };
    });
}

std::expected<std::vector<PendingDraft>, MemoryError> load_pending_drafts(store::MemoryStore& store, std::string_view drain_id)
{
    auto lease = store.writer();
    std::optional<std::string> undecodable;
    auto drafts = KV_TRY(sql::query(lease.connection(),
        "SELECT draft_id, category, scope, content, confidence, superseded_short_ids FROM consolidation_drafts WHERE drain_id = ?1 "
        "AND state = 'pending' ORDER BY produced_at ASC, draft_id ASC",
        { drain_id },
        [&](Statement& row) {
            PendingDraft draft { row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3), {}, row.column_double(4) };
            auto text = row.column_text(5);
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            bool ok = parsed.is_array();
            for (std::size_t index = 0; ok && index < parsed.size(); ++index) {
                ok = parsed[index].is_number_integer();
                if (ok)
                    draft.covers_short_ids.push_back(parsed[index].get<std::int64_t>());
            }
            if (!ok && !undecodable)
                undecodable = fmt::format("superseded_short_ids of draft {} is not a JSON array of integers: {}", draft.draft_id, text);
            return draft;
        }));
    if (undecodable)
        return std::unexpected(MemoryError::sqlite_conversion(*undecodable));
    return drafts;
}

std::expected<std::string, MemoryError> existing_long_index(store::MemoryStore& store, std::string_view project_scope)
{
    auto lease = store.reader();
    auto& connection = lease.connection();
    constexpr std::string_view kRows
        = "FROM entries WHERE tier = 'long' AND active = 1 AND scope IN (?1, 'user') AND (category IS NULL OR category = '' OR category <> 'rule')";
    auto counts = KV_TRY(sql::query(connection, fmt::format("SELECT COALESCE(category, ''), COUNT(*) {} GROUP BY category ORDER BY category", kRows),
        { project_scope }, [](Statement& row) { return std::pair { row.column_text(0), row.column_int64(1) }; }));
    auto samples = KV_TRY(sql::query(connection,
        fmt::format("SELECT id, COALESCE(category, ''), scope, content {} ORDER BY event_ts DESC, id DESC LIMIT ?2", kRows),
        { project_scope, kExistingIndexSamples }, [](Statement& row) {
            auto category = row.column_text(1);
            return fmt::format("- id={} category={} scope={} content={}\n", row.column_int64(0), category.empty() ? "-" : category,
                row.column_text(2), row.column_text(3));
        }));
    std::string index;
    for (const auto& [category, count] : counts)
        index += fmt::format("{}: {} rows\n", category, count);
    index += "\nrecent_samples:\n";
    for (const auto& line : samples)
        index += line;
    return index;
}

std::expected<void, MemoryError> mark_drain_retry_unsafe(store::MemoryStore& store, std::string_view drain_id)
{
    auto lease = store.writer();
    KV_TRY(sql::execute(lease.connection(), "UPDATE drain_locks SET no_requeue = 1 WHERE drain_id = ?1 AND state = 'finalizing'", { drain_id }));
    return {};
}

std::expected<void, MemoryError> abort_drain(store::MemoryStore& store, std::string_view drain_id, std::int64_t finished_at, bool keep_bound)
{
    return store::write_transaction(store, [&](Connection& connection) -> std::expected<void, MemoryError> {
        auto changed = KV_TRY(sql::execute(connection,
            "UPDATE drain_locks SET state = 'aborted', finished_at = ?2 WHERE drain_id = ?1 AND state = 'finalizing'", { drain_id, finished_at }));
        if (changed == 1 && !keep_bound)
            KV_TRY(sql::execute(connection, "UPDATE consolidation_drafts SET drain_id = NULL WHERE drain_id = ?1 AND state = 'pending'", { drain_id }));
        return {};
    });
}

std::string drain_reach_clause(std::string_view column, std::string_view project_scope, int parameter_index)
{
    auto clause = fmt::format("({0} = ?{1} OR {0} = 'user' OR {0} LIKE 'role:%'", column, parameter_index);
    if (project_scope == "role:tav")
        clause += fmt::format(" OR {} LIKE 'project:%'", column);
    return clause + ")";
}

namespace {

std::expected<std::unordered_set<std::int64_t>, MemoryError> long_ids_within_reach(store::MemoryStore& store, const std::vector<std::int64_t>& ids,
    std::string_view project_scope, bool machine_only)
{
    if (ids.empty())
        return std::unordered_set<std::int64_t> {};
    auto parameter = static_cast<int>(ids.size() + 1);
    auto text = fmt::format("SELECT id FROM entries WHERE id IN ({}) AND tier = 'long' AND active = 1 AND {}{}", sql::placeholders(ids.size()),
        drain_reach_clause("scope", project_scope, parameter), machine_only ? " AND actor_role <> 'operator'" : "");
    auto params = with_ids({}, ids);
    params.emplace_back(project_scope);
    auto lease = store.reader();
    auto found = KV_TRY(sql::query_ints(lease.connection(), text, params));
    return std::unordered_set<std::int64_t>(found.begin(), found.end());
}

} // namespace

std::expected<std::unordered_set<std::int64_t>, MemoryError> supersedable_long_ids(store::MemoryStore& store, const std::vector<std::int64_t>& ids,
    std::string_view project_scope)
{
    return long_ids_within_reach(store, ids, project_scope, true);
}

std::expected<std::unordered_set<std::int64_t>, MemoryError> relatable_long_ids(store::MemoryStore& store, const std::vector<std::int64_t>& ids,
    std::string_view project_scope)
{
    return long_ids_within_reach(store, ids, project_scope, false);
}

std::expected<std::unordered_set<std::int64_t>, std::string> StoreLongMemoryReach::supersedable_long_ids(const std::vector<std::int64_t>& ids,
    std::string_view drain_scope) const
{
    auto found = consolidator::supersedable_long_ids(*m_store, ids, drain_scope);
    if (!found)
        return std::unexpected(to_output_error(found.error()).display());
    return std::move(*found);
}

std::expected<std::unordered_set<std::int64_t>, std::string> StoreLongMemoryReach::relatable_long_ids(const std::vector<std::int64_t>& ids,
    std::string_view drain_scope) const
{
    auto found = consolidator::relatable_long_ids(*m_store, ids, drain_scope);
    if (!found)
        return std::unexpected(to_output_error(found.error()).display());
    return std::move(*found);
}

ConsolidatorOutputError to_output_error(const MemoryError& error)
{
    using Kind = vaziror_ururu::memory::ConsolidatorOutputErrorKind;
    auto text = error.to_string();
    constexpr std::string_view kSqlitePrefix = "sqlite: ";
    if (error.kind == MemoryErrorKind::Sqlite && std::string_view(text).starts_with(kSqlitePrefix))
        return ConsolidatorOutputError::with_text(Kind::Sqlite, text.substr(kSqlitePrefix.size()));
    return ConsolidatorOutputError::with_text(Kind::Store, std::move(text));
}

} // namespace zerudur_memory::consolidator
