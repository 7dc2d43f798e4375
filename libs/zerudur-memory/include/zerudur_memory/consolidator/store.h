// The durable work queue of memory consolidation inside memory.db: pre-consolidation claims over
// ranges of one session's short rows, the drafts a pre pass commits, and the final-pass drains that
// settle a scope's drafts.
//
// Every function runs on the store's writer (one transaction, rolled back on failure) unless it
// takes a `platform::Connection&`, in which case it runs inside the caller's open transaction. Calls
// block: tasks run them on the blocking pool. Ownership of a taken claim is enforced in SQL: every
// change of a claimed row names both its claim id and its worker id and requires state 'claimed',
// so a worker whose claim lapsed and was taken by another can neither refresh, fail nor commit it.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/store/store.h"

#include "vaziror_ururu/memory/consolidation_checks.h"
#include "zerudur_events/schema/memory.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zerudur_memory::consolidator {

using vaziror_ururu::memory::ConsolidatorOutputError;
using vaziror_ururu::memory::PendingDraft;
using vaziror_ururu::memory::PreMemoryDraft;
using vaziror_ururu::memory::ShortRow;

inline constexpr std::size_t kMaxPreClaimRows = 20;
inline constexpr std::int64_t kMaxClaimedPerProject = 10;
inline constexpr std::int64_t kMaxPreClaimAttemptsCount = 3;
inline constexpr std::int64_t kStaleClaimAgeMicros = 600'000'000;
inline constexpr std::int64_t kFinalPassMinDrafts = 10;
inline constexpr std::int64_t kMaxDrainDrafts = 50;
inline constexpr std::int64_t kExistingIndexSamples = 5;

// A taken claim.
struct ConsolidationClaim {
    std::string claim_id {};
    std::string project_scope {};
    std::string session_id {};
    std::int64_t short_id_lo = 0;
    std::int64_t short_id_hi = 0;
    bool operator==(const ConsolidationClaim&) const = default;
};

struct ClaimRange {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    bool operator==(const ClaimRange&) const = default;
};

// Groups ascending unclaimed ids into runs of at most 20 that never span a live claim range.
[[nodiscard]] std::vector<ClaimRange> plan_claim_ranges(const std::vector<std::int64_t>& unclaimed, const std::vector<ClaimRange>& live);

// ---- Inside the caller's transaction.

// Queues claims over the session's unprocessed short rows that no live claim spans (only rows born
// before `birth_bound` when given); gives the new claim ids in range order.
[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> queue_claims(platform::Connection& connection,
    std::string_view project_scope, std::string_view session_id, std::optional<std::int64_t> birth_bound,
    std::optional<std::int64_t> origin_compaction_seq, std::int64_t now);
// The session's claims in state 'queued', oldest first.
[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> queued_session_claims(platform::Connection& connection,
    std::string_view session_id);

// ---- Claims.

[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> queue_compaction_claims(store::MemoryStore& store,
    std::string_view session_id, std::string_view project_scope, std::int64_t birth_bound, std::int64_t origin_compaction_seq,
    std::int64_t now);
[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> claims_for_compaction(store::MemoryStore& store,
    std::string_view project_scope, std::int64_t compaction_seq);
// Drafts of the scope that are pending and in no drain.
[[nodiscard]] std::expected<std::int64_t, MemoryError> count_pending_drafts(store::MemoryStore& store, std::string_view project_scope);
// The oldest queued claim of the scope, taken for `worker_id`; nothing when none is queued or the
// scope already holds 10 claimed.
[[nodiscard]] std::expected<std::optional<ConsolidationClaim>, MemoryError> claim_next_pre_claim(store::MemoryStore& store,
    std::string_view project_scope, std::string_view worker_id, std::int64_t now);
// The claim's still unprocessed, active short rows of its session, by id.
[[nodiscard]] std::expected<std::vector<ShortRow>, MemoryError> load_claim_batch(store::MemoryStore& store, const ConsolidationClaim& claim);
// True exactly when the claim is still held by this worker.
[[nodiscard]] std::expected<bool, MemoryError> heartbeat_claim(store::MemoryStore& store, std::string_view claim_id,
    std::string_view worker_id, std::int64_t now);
[[nodiscard]] std::expected<void, MemoryError> mark_claim_retry_unsafe(store::MemoryStore& store, std::string_view claim_id,
    std::string_view worker_id);
// Charges one attempt: back to 'queued', or 'failed' at the third.
[[nodiscard]] std::expected<void, MemoryError> record_claim_failure(store::MemoryStore& store, std::string_view claim_id,
    std::string_view worker_id, std::int64_t now);
// Fails the claim outright, without a charge (a retry cannot help).
[[nodiscard]] std::expected<void, MemoryError> fail_claim(store::MemoryStore& store, std::string_view claim_id, std::string_view worker_id,
    std::int64_t now);
// Commits a pre pass: replaces the claim's undrained drafts, marks the rows kept then discarded, and
// closes the claim. Nothing when the claim is no longer held by this worker (nothing is written).
[[nodiscard]] std::expected<std::optional<std::vector<zerudur_events::schema::ConsolidationDraftEmitted>>, MemoryError> commit_pre_claim(
    store::MemoryStore& store, const ConsolidationClaim& claim, std::string_view worker_id, const std::vector<PreMemoryDraft>& drafts,
    const std::vector<std::int64_t>& discarded_short_ids, std::int64_t now);

struct StaleClaimReport {
    std::int64_t requeued = 0;
    std::int64_t failed = 0;
    bool operator==(const StaleClaimReport&) const = default;
};
// Takes back claims whose holder stopped refreshing them before `cutoff`: a retry-unsafe one is
// charged one attempt (failed at the third), an unmarked one is requeued free.
[[nodiscard]] std::expected<StaleClaimReport, MemoryError> revert_stale_claims(store::MemoryStore& store, std::int64_t cutoff,
    std::int64_t now);

// ---- Drains.

struct FinalDrain {
    std::string drain_id {};
    std::string project_scope {};
    std::string consolidator_session {};
    std::int64_t claimed_at = 0;
    bool operator==(const FinalDrain&) const = default;
};

// Opens a drain when the scope holds at least 10 pending drafts in no drain and no other drain of
// the scope is finalizing.
[[nodiscard]] std::expected<std::optional<FinalDrain>, MemoryError> try_begin_drain(store::MemoryStore& store, std::string_view project_scope,
    std::string_view consolidator_session, std::int64_t now);
// Inserts the lock and binds up to 50 oldest pending drafts; a second finalizing drain of the scope
// fails with a constraint violation and writes nothing.
[[nodiscard]] std::expected<FinalDrain, MemoryError> open_drain(store::MemoryStore& store, std::string_view drain_id,
    std::string_view project_scope, std::string_view consolidator_session, std::int64_t now);
[[nodiscard]] std::expected<std::vector<PendingDraft>, MemoryError> load_pending_drafts(store::MemoryStore& store, std::string_view drain_id);
// The warm-start index of the scope's (and `user`'s) active long rows, rules excepted.
[[nodiscard]] std::expected<std::string, MemoryError> existing_long_index(store::MemoryStore& store, std::string_view project_scope);
[[nodiscard]] std::expected<void, MemoryError> mark_drain_retry_unsafe(store::MemoryStore& store, std::string_view drain_id);
// Aborts a finalizing drain; releases its pending drafts unless `keep_bound`. A drain that is no
// longer finalizing is left alone, and so are its drafts.
[[nodiscard]] std::expected<void, MemoryError> abort_drain(store::MemoryStore& store, std::string_view drain_id, std::int64_t finished_at,
    bool keep_bound);

// The reach condition of a drain over `column`: its own scope (bound at `parameter_index`), `user`,
// every `role:` scope, and for `role:tav` every `project:` scope.
[[nodiscard]] std::string drain_reach_clause(std::string_view column, std::string_view project_scope, int parameter_index);
[[nodiscard]] std::expected<std::unordered_set<std::int64_t>, MemoryError> supersedable_long_ids(store::MemoryStore& store,
    const std::vector<std::int64_t>& ids, std::string_view project_scope);
[[nodiscard]] std::expected<std::unordered_set<std::int64_t>, MemoryError> relatable_long_ids(store::MemoryStore& store,
    const std::vector<std::int64_t>& ids, std::string_view project_scope);

// A store failure as the consolidation pipeline reports it: a SQLite failure keeps its own text
// ("sqlite: …"), every other one is carried as "memory store: " and the store error's text.
[[nodiscard]] ConsolidatorOutputError to_output_error(const MemoryError& error);

// The submit tool's view of the store's reach.
class StoreLongMemoryReach final : public vaziror_ururu::memory::LongMemoryReach {
public:
    explicit StoreLongMemoryReach(std::shared_ptr<store::MemoryStore> store)
        : m_store(std::move(store))
    {
    }
    [[nodiscard]] std::expected<std::unordered_set<std::int64_t>, std::string> supersedable_long_ids(const std::vector<std::int64_t>& ids,
        std::string_view drain_scope) const override;
    [[nodiscard]] std::expected<std::unordered_set<std::int64_t>, std::string> relatable_long_ids(const std::vector<std::int64_t>& ids,
        std::string_view drain_scope) const override;

private:
    std::shared_ptr<store::MemoryStore> m_store;
};

} // namespace zerudur_memory::consolidator
