// The consolidation queue in a real memory.db: claims, drafts and drains. Single-threaded except the
// racing-drains test, where two threads open a drain of one scope at once.
#include "zerudur_memory/consolidator/store.h"

#include "memory_test_support.h"

#include "platform/blake3.h"

#include <fmt/core.h>

#include <thread>

namespace zerudur_memory::consolidator {
namespace {

using test::count_rows;

constexpr std::string_view kScope = "project:0190f0e0-0000-7000-8000-000000000001";
constexpr std::string_view kSession = "implementer-0190f0e0-0000-7000-8000-0000000000aa";
constexpr std::int64_t kNow = 1'700'000'000'000'000;

void exec(store::MemoryStore& memory, const std::string& text)
{
    auto lease = memory.writer();
    auto done = lease.connection().exec(text);
    ASSERT_TRUE(done.has_value()) << done.error().to_string() << " in " << text;
}

// Short rows with ids first..last of one session; `birth` stamps birth_compaction.
void add_short_rows(store::MemoryStore& memory, std::int64_t first, std::int64_t last, std::string_view session = kSession,
    std::optional<std::int64_t> birth = std::nullopt)
{
    for (auto id = first; id <= last; ++id)
        exec(memory,
            fmt::format("INSERT INTO entries (id, tier, scope, kind, content, session_id, actor_role, created_at, event_ts, birth_compaction) "
                        "VALUES ({0}, 'short', '{1}', 'assistant_text', 'row {0}', '{2}', 'implementer', 1, 1, {3})",
                id, kScope, session, birth ? std::to_string(*birth) : "NULL"));
}

std::int64_t add_long_row(store::MemoryStore& memory, std::int64_t id, std::string_view scope, std::string_view actor = "consolidator")
{
    exec(memory,
        fmt::format("INSERT INTO entries (id, tier, category, scope, kind, content, content_hash, session_id, actor_role, created_at, event_ts) "
                    "VALUES ({0}, 'long', 'fact', '{1}', 'consolidated', 'long {0}', zeroblob(32), 's', '{2}', 1, {0})",
            id, scope, actor));
    return id;
}

std::vector<ClaimRange> claim_ranges(store::MemoryStore& memory)
{
    auto lease = memory.reader();
    std::vector<ClaimRange> ranges;
    auto statement = lease.connection().prepare("SELECT short_id_lo, short_id_hi FROM consolidation_claims ORDER BY short_id_lo");
    while (statement && statement->step().value_or(platform::StepResult::Done) == platform::StepResult::Row)
        ranges.push_back({ statement->column_int64(0), statement->column_int64(1) });
    return ranges;
}

TEST(ConsolidationStore, PlansClaimRanges)
{
    struct Case {
        std::string_view name;
        std::vector<std::int64_t> unclaimed;
        std::vector<ClaimRange> live;
        std::vector<ClaimRange> expected;
    };
    std::vector<std::int64_t> forty_five;
    for (std::int64_t id = 1; id <= 45; ++id)
        forty_five.push_back(id);
    const Case cases[] = {
        { "runs of twenty", forty_five, {}, { { 1, 20 }, { 21, 40 }, { 41, 45 } } },
        { "split at a live claim", { 3, 4, 9 }, { { 5, 7 } }, { { 3, 4 }, { 9, 9 } } },
        { "live claim beyond the run", { 3, 9 }, { { 10, 12 } }, { { 3, 9 } } },
        { "nothing", {}, {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_claim_ranges(c.unclaimed, c.live), c.expected);
    }
}

TEST(ConsolidationStore, QueuesClaimsAroundLiveOnesAndBirthBounds)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    add_short_rows(*memory, 1, 10, kSession, 0);
    add_short_rows(*memory, 11, 12); // no birth stamp: never below a bound
    exec(*memory, fmt::format("INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, created_at) "
                              "VALUES ('live', '{}', '{}', 4, 6, 'claimed', 1)",
                      kScope, kSession));

    auto queued = queue_compaction_claims(*memory, kSession, kScope, 1, 77, kNow);
    ASSERT_TRUE(queued.has_value()) << queued.error().to_string();
    EXPECT_EQ(queued->size(), 2U);
    EXPECT_EQ(claim_ranges(*memory), (std::vector<ClaimRange> { { 1, 3 }, { 4, 6 }, { 7, 10 } }));
    auto again = claims_for_compaction(*memory, kScope, 77);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *queued);

    // A second queuing finds nothing new below the bound; without a bound it takes the unstamped rows.
    EXPECT_TRUE(queue_compaction_claims(*memory, kSession, kScope, 1, 78, kNow)->empty());
    auto closing = store::write_transaction(*memory, [&](platform::Connection& connection) {
        return queue_claims(connection, kScope, kSession, std::nullopt, std::nullopt, kNow + 1);
    });
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->size(), 1U);
    EXPECT_EQ(claim_ranges(*memory).back(), (ClaimRange { 11, 12 }));
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_claims WHERE origin_compaction_seq IS NULL AND state = 'queued'"), 1);
}

TEST(ConsolidationStore, ClaimLifecycle)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    add_short_rows(*memory, 1, 4, kSession, 0);
    add_short_rows(*memory, 5, 6, kSession, 3);
    auto first = queue_compaction_claims(*memory, kSession, kScope, 1, 10, kNow);
    auto second = queue_compaction_claims(*memory, kSession, kScope, 4, 11, kNow + 1);
    ASSERT_TRUE(first && second);

    auto taken = claim_next_pre_claim(*memory, kScope, "consolidator:a", kNow + 2);
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    EXPECT_EQ((*taken)->claim_id, first->front()); // oldest first
    EXPECT_EQ((*taken)->short_id_lo, 1);
    EXPECT_EQ((*taken)->short_id_hi, 4);
    auto claim = **taken;

    auto batch = load_claim_batch(*memory, claim);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->size(), 4U);

    // Another worker can neither refresh nor commit it.
    EXPECT_FALSE(*heartbeat_claim(*memory, claim.claim_id, "consolidator:b", kNow + 3));
    EXPECT_TRUE(*heartbeat_claim(*memory, claim.claim_id, "consolidator:a", kNow + 3));
    auto stolen = commit_pre_claim(*memory, claim, "consolidator:b", {}, { 1, 2, 3, 4 }, kNow + 4);
    ASSERT_TRUE(stolen.has_value());
    EXPECT_FALSE(stolen->has_value());

    // A failed attempt requeues; the retry's commit replaces nothing yet and marks rows; a row both
    // covered and discarded ends kept.
    ASSERT_TRUE(record_claim_failure(*memory, claim.claim_id, "consolidator:a", kNow + 5));
    EXPECT_EQ(count_rows(*memory, "SELECT failures FROM consolidation_claims WHERE short_id_lo = 1"), 1);
    auto retaken = claim_next_pre_claim(*memory, kScope, "consolidator:c", kNow + 6);
    ASSERT_TRUE(retaken && *retaken);
    EXPECT_EQ((*retaken)->claim_id, claim.claim_id);
    std::vector<PreMemoryDraft> drafts { { "fact", std::string(kScope), "ninja builds it", 0.8, { 1, 2 } },
        { "procedural", "user", "run the wrapper", 0.6, { 2, 3 } } };
    auto committed = commit_pre_claim(*memory, claim, "consolidator:c", drafts, { 3, 4 }, kNow + 7);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    ASSERT_TRUE(committed->has_value());
    ASSERT_EQ((*committed)->size(), 2U);
    EXPECT_EQ((*committed)->at(0).content_hash, platform::blake3_hash(std::string_view("ninja builds it")));
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE pre_status = 'kept'"), 3);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE pre_status = 'discarded'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE superseded_short_ids = '[2,3]'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_claims WHERE state = 'done' AND finished_at IS NOT NULL"), 1);
    EXPECT_FALSE(commit_pre_claim(*memory, claim, "consolidator:c", drafts, {}, kNow + 8)->has_value());
    auto pending = count_pending_drafts(*memory, kScope);
    EXPECT_EQ(pending.value_or(-1), 2);

    // The third charged failure fails the second claim; fail_claim charges nothing.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto next = claim_next_pre_claim(*memory, kScope, "consolidator:d", kNow + 10 + attempt);
        ASSERT_TRUE(next && *next);
        ASSERT_TRUE(record_claim_failure(*memory, (*next)->claim_id, "consolidator:d", kNow + 10 + attempt));
    }
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_claims WHERE state = 'failed' AND failures = 3 AND finished_at IS NOT NULL"), 1);
    EXPECT_FALSE(claim_next_pre_claim(*memory, kScope, "consolidator:d", kNow + 20)->has_value());
}

TEST(ConsolidationStore, TenClaimedHoldTheScope)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    for (int index = 0; index < 11; ++index)
        exec(*memory, fmt::format("INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, "
                                  "worker_id, claimed_at, created_at) VALUES ('c{0}', '{1}', 's', {0}, {0}, '{2}', 'w', 1, {0})",
                          index, kScope, index < 10 ? "claimed" : "queued"));
    EXPECT_FALSE(claim_next_pre_claim(*memory, kScope, "w2", kNow)->has_value());
}

TEST(ConsolidationStore, RevertsStaleClaims)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    struct Row {
        std::string_view id;
        int marked, failures;
        std::int64_t claimed_at;
        std::string_view state;
        int failures_after;
    };
    const Row rows[] = {
        { "marked-last", 1, 2, 10, "failed", 3 },
        { "marked-first", 1, 0, 10, "queued", 1 },
        { "unmarked", 0, 1, 10, "queued", 1 },
        { "at-cutoff", 1, 0, 100, "claimed", 0 },
    };
    for (const auto& row : rows)
        exec(*memory, fmt::format("INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, "
                                  "worker_id, claimed_at, no_requeue, failures, created_at) VALUES ('{}', '{}', 's', 1, 1, 'claimed', 'w', {}, {}, {}, 1)",
                          row.id, kScope, row.claimed_at, row.marked, row.failures));
    auto report = revert_stale_claims(*memory, 100, kNow);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, (StaleClaimReport { 2, 1 }));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(count_rows(*memory, fmt::format("SELECT COUNT(*) FROM consolidation_claims WHERE claim_id = '{}' AND state = '{}' AND failures = {} "
                                                  "AND (state = 'claimed' OR (worker_id IS NULL AND no_requeue = 0))",
                                          row.id, row.state, row.failures_after)),
            1);
    }
}

void add_drafts(store::MemoryStore& memory, int count, std::string_view scope = kScope)
{
    for (int index = 0; index < count; ++index)
        exec(memory, fmt::format("INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, "
                                 "superseded_short_ids, produced_at) VALUES ('d{0:03}', 'c', '{1}', 'fact', '{1}', 'draft {0}', 0.5, '[{0}]', {0})",
                         index, scope));
}

TEST(ConsolidationStore, RacingDrainsOpenOne)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    add_drafts(*memory, 60);
    std::optional<FinalDrain> opened[2];
    {
        std::jthread first([&] { opened[0] = try_begin_drain(*memory, kScope, "consolidator:x", kNow).value_or(std::nullopt); });
        std::jthread second([&] { opened[1] = try_begin_drain(*memory, kScope, "consolidator:x", kNow).value_or(std::nullopt); });
    }
    ASSERT_NE(opened[0].has_value(), opened[1].has_value());
    const auto& drain = opened[0] ? *opened[0] : *opened[1];
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM drain_locks"), 1);
    auto drafts = load_pending_drafts(*memory, drain.drain_id);
    ASSERT_TRUE(drafts.has_value());
    ASSERT_EQ(drafts->size(), 50U);
    EXPECT_EQ(drafts->front().draft_id, "d000");
    EXPECT_EQ(drafts->back().draft_id, "d049");
    EXPECT_EQ(drafts->front().covers_short_ids, (std::vector<std::int64_t> { 0 }));
    EXPECT_EQ(count_pending_drafts(*memory, kScope).value_or(-1), 10);

    // A content-filter abort keeps the drafts bound, so no later drain takes them; a second abort
    // of a drain no longer finalizing changes nothing.
    ASSERT_TRUE(abort_drain(*memory, drain.drain_id, kNow + 1, true));
    EXPECT_EQ(count_rows(*memory, fmt::format("SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id = '{}'", drain.drain_id)), 50);
    ASSERT_TRUE(abort_drain(*memory, drain.drain_id, kNow + 2, false));
    EXPECT_EQ(count_rows(*memory, fmt::format("SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id = '{}'", drain.drain_id)), 50);
    EXPECT_EQ(count_rows(*memory, "SELECT finished_at FROM drain_locks"), kNow + 1);

    // The next drain takes the remaining ten; its abort releases them.
    auto next = try_begin_drain(*memory, kScope, "consolidator:y", kNow + 3);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(load_pending_drafts(*memory, (*next)->drain_id)->size(), 10U);
    ASSERT_TRUE(abort_drain(*memory, (*next)->drain_id, kNow + 4, false));
    EXPECT_EQ(count_pending_drafts(*memory, kScope).value_or(-1), 10);
}

TEST(ConsolidationStore, DrainLoadRefusesUndecodableSources)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    add_drafts(*memory, 10);
    exec(*memory, "UPDATE consolidation_drafts SET superseded_short_ids = '[1, \"two\"]' WHERE draft_id = 'd003'");
    auto drain = try_begin_drain(*memory, kScope, "s", kNow);
    ASSERT_TRUE(drain && *drain);
    auto loaded = load_pending_drafts(*memory, (*drain)->drain_id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().to_string().find("d003"), std::string::npos);
    EXPECT_FALSE(try_begin_drain(*memory, "project:none", "s", kNow)->has_value()); // fewer than ten
}

TEST(ConsolidationStore, ExistingLongIndexAndReach)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    constexpr std::string_view kOther = "project:0190f0e0-0000-7000-8000-000000000002";
    add_long_row(*memory, 1, kScope);
    add_long_row(*memory, 2, "user", "operator");
    add_long_row(*memory, 3, kOther);
    add_long_row(*memory, 4, "role:leader");
    exec(*memory, "UPDATE entries SET category = 'rule' WHERE id = 4");

    auto index = existing_long_index(*memory, kScope);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(*index, fmt::format("fact: 2 rows\n\nrecent_samples:\n- id=2 category=fact scope=user content=long 2\n"
                                  "- id=1 category=fact scope={} content=long 1\n",
                          kScope));

    struct Case {
        std::string_view name, drain;
        std::unordered_set<std::int64_t> supersedable, relatable;
    };
    const Case cases[] = {
        { "project drain", kScope, { 1, 4 }, { 1, 2, 4 } },
        { "tav drain", "role:tav", { 1, 3, 4 }, { 1, 2, 3, 4 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(supersedable_long_ids(*memory, { 1, 2, 3, 4, 99 }, c.drain).value(), c.supersedable);
        EXPECT_EQ(relatable_long_ids(*memory, { 1, 2, 3, 4, 99 }, c.drain).value(), c.relatable);
    }
    EXPECT_TRUE(supersedable_long_ids(*memory, {}, kScope)->empty());
}

TEST(ConsolidationStore, StoreErrorsKeepTheirText)
{
    auto sqlite = to_output_error(MemoryError::sqlite_conversion("bad column"));
    EXPECT_EQ(sqlite.display(), MemoryError::sqlite_conversion("bad column").to_string());
    EXPECT_EQ(to_output_error(MemoryError::not_found()).display(), "memory store: entry not found or not visible in scope");
}

} // namespace
} // namespace zerudur_memory::consolidator
