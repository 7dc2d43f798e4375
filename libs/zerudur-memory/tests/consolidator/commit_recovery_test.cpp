// The final-pass commit with its archive, boot recovery and the purges, on a real memory.db and a
// real archive folder. Single-threaded.
#include "zerudur_memory/consolidator/commit.h"
#include "zerudur_memory/consolidator/recovery.h"

#include "memory_test_support.h"

#include "platform/blake3.h"

#include <cstdio>

#include <fmt/core.h>

#include <fstream>
#include <sys/stat.h>

namespace zerudur_memory::consolidator {
namespace {

using test::count_rows;

constexpr std::string_view kScope = "project:0190f0e0-0000-7000-8000-000000000001";
constexpr std::int64_t kNow = 1'700'000'000'000'000;

void exec(store::MemoryStore& memory, const std::string& text)
{
    auto lease = memory.writer();
    auto done = lease.connection().exec(text);
    ASSERT_TRUE(done.has_value()) << done.error().to_string() << " in " << text;
}

void add_row(store::MemoryStore& memory, std::int64_t id, std::string_view tier, std::string_view scope, std::string_view actor, std::int64_t event_ts,
    std::string_view content, std::optional<double> confidence = std::nullopt)
{
    auto category = tier == "long" ? "'fact'" : "NULL";
    auto hash = tier == "long" ? fmt::format("X'{}'", std::string(64, 'a' + static_cast<char>(id % 6))) : "NULL";
    exec(memory, fmt::format("INSERT INTO entries (id, tier, category, scope, kind, content, content_hash, confidence, session_id, actor_role, "
                             "created_at, event_ts, pre_status) VALUES ({}, '{}', {}, '{}', 'text', '{}', {}, {}, 's1', '{}', 1, {}, 'kept')",
                     id, tier, category, scope, content, hash, confidence ? std::to_string(*confidence) : "NULL", actor, event_ts));
}

std::string gunzip(const std::filesystem::path& path)
{
    // The archive must read back with the standard tool.
    std::string command = "gzip -dc '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    while (pipe) {
        auto read = std::fread(buffer, 1, sizeof buffer, pipe.get());
        if (read == 0)
            break;
        out.append(buffer, read);
    }
    return out;
}

TEST(FinalCommit, KeepsMergesDiscardsAndSupersedes)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    for (std::int64_t id = 1; id <= 6; ++id)
        add_row(*memory, id, "short", kScope, "implementer", 100 + id, fmt::format("short {}", id));
    add_row(*memory, 40, "long", kScope, "consolidator", 50, "old fact"); // superseded
    add_row(*memory, 41, "long", "user", "operator", 60, "operator fact"); // relation target
    exec(*memory, "UPDATE entries SET category = '' WHERE id = 40");
    exec(*memory, "INSERT INTO drain_locks (drain_id, project_scope, state, consolidator_session, claimed_at) VALUES ('drain-1', "
                  "'" + std::string(kScope) + "', 'finalizing', 'consolidator:x', 1)");
    for (auto [id, covers] : { std::pair { "d1", "[1,2]" }, { "d2", "[3]" }, { "d3", "[4]" }, { "d4", "[5,6]" } })
        exec(*memory, fmt::format("INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, "
                                  "superseded_short_ids, produced_at, drain_id) VALUES ('{}', 'c', '{}', 'fact', '{}', 'x', 0.5, '{}', 1, 'drain-1')",
                          id, kScope, kScope, covers));
    exec(*memory, "INSERT INTO meta (key, value, updated_at) VALUES ('last_query_embedding:s:prompt', X'00', 1)");

    auto drafts = load_pending_drafts(*memory, "drain-1").value();
    std::vector<FinalCommit> commits { { .draft_id = "d1", .action = "keep", .supersede_long_ids = { 40 }, .related_to_drafts = { "d4" } },
        { .draft_id = "d2", .action = "merge", .merged_with = "d1" }, { .draft_id = "d3", .action = "discard" },
        { .draft_id = "d4", .action = "keep", .edited_content = "kept four", .edited_scope = "user", .related_to_long_ids = { 41 } } };
    auto kept = vaziror_ururu::memory::validate_final_pass_output(drafts, commits, kScope, {});
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    FinalDrain drain { "drain-1", std::string(kScope), "consolidator:x", 1 };
    auto plan = build_commit_plan(drain, *kept, drafts, commits, memory_archive_path(folder.path()), "consolidator:w", kNow);
    EXPECT_EQ(plan.short_ids_to_drain, (std::vector<std::int64_t> { 1, 2, 3, 5, 6 }));
    EXPECT_EQ(plan.discarded_short_ids, (std::vector<std::int64_t> { 4 }));
    EXPECT_EQ(plan.archive_ids, (std::vector<std::int64_t> { 1, 2, 3, 5, 6, 40 }));
    EXPECT_EQ(plan.llm_call_id, "final-consolidator:w");

    std::vector<KeptVector> vectors { std::vector<std::int8_t>(1024, 3), std::nullopt };
    auto counts = commit_final_drain(*memory, plan, vectors);
    ASSERT_TRUE(counts.has_value()) << counts.error().display();
    EXPECT_EQ(*counts, (CommitCounts { 2, 1 }));

    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE tier = 'short'"), 1); // row 4, the discard's evidence
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE id = 4 AND pre_status = 'discarded'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE id = 40"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE tier = 'long' AND actor_role = 'consolidator' AND event_ts = 50"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE tier = 'long' AND scope = 'user' AND content = 'kept four' AND embedding_present = 0"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM vec_index"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entry_relations"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE state = 'pending'"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE draft_id IN ('d1', 'd2') AND state = 'merged'"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE draft_id = 'd4' AND state = 'kept'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT drained_short_count * 100 + produced_long_count * 10 + superseded_long_count FROM consolidations"), 521);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM drain_locks WHERE state = 'done' AND llm_call_id = 'final-consolidator:w'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'novelty_generation'"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM meta WHERE key GLOB 'last_query_embedding:*'"), 0);

    auto archive = gunzip(plan.archive_path);
    EXPECT_EQ(archive.substr(0, archive.find('\n')), fmt::format(R"({{"entry_id":1,"tier":"short","scope":"{}","category":null,"content":"short 1"}})", kScope));
    EXPECT_NE(archive.find(R"({"entry_id":40,"tier":"long","scope":")" + std::string(kScope) + R"(","category":null,"content":"old fact"})"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(plan.archive_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(plan.archive_path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

TEST(FinalCommit, TwinsAreReinforcedOrLeftToTheOperator)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    auto write_twin = [&](std::int64_t id, std::string_view content, std::string_view actor, double confidence) {
        auto hash = platform::blake3_hash(content);
        std::string hex;
        for (auto byte : hash)
            hex += fmt::format("{:02x}", byte);
        exec(*memory, fmt::format("INSERT INTO entries (id, tier, category, scope, kind, content, content_hash, confidence, session_id, actor_role, "
                                  "created_at, event_ts) VALUES ({}, 'long', 'fact', '{}', 'text', '{}', X'{}', {}, 's', '{}', 1, 1)",
                          id, kScope, content, hex, confidence, actor));
    };
    write_twin(7, "machine twin", "consolidator", 0.5);
    write_twin(8, "operator twin", "operator", 0.3);
    exec(*memory, "INSERT INTO drain_locks (drain_id, project_scope, state, consolidator_session, claimed_at) VALUES ('drain-2', '"
            + std::string(kScope) + "', 'finalizing', 's', 1)");
    auto kept = [](std::string id, std::string content, std::vector<std::string> related = {}) {
        return KeptMemory { .draft_id = std::move(id), .category = "fact", .scope = std::string(kScope), .content = std::move(content),
            .related_to_drafts = std::move(related), .confidence = 0.8 };
    };
    FinalCommitPlan plan;
    plan.drain = { "drain-2", std::string(kScope), "s", 1 };
    plan.kept = { kept("a", "machine twin", { "b" }), kept("b", "operator twin"), kept("c", "machine twin", { "a" }) };
    plan.archive_path = memory_archive_path(folder.path()) / "drain-2.jsonl.gz";
    plan.now = kNow;
    auto counts = commit_final_drain(*memory, plan, { std::nullopt, std::nullopt, std::nullopt });
    ASSERT_TRUE(counts.has_value()) << counts.error().display();
    EXPECT_EQ(*counts, (CommitCounts { 0, 0 }));
    // 0.5 reinforced by 0.8 twice: 0.9, then 0.98; the operator row is untouched.
    EXPECT_EQ(count_rows(*memory, "SELECT CAST(ROUND(confidence * 100) AS INTEGER) FROM entries WHERE id = 7"), 98);
    EXPECT_EQ(count_rows(*memory, "SELECT CAST(ROUND(confidence * 100) AS INTEGER) FROM entries WHERE id = 8"), 30);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entry_relations WHERE from_id = 7 AND to_id = 8"), 1);
    EXPECT_EQ(gunzip(plan.archive_path), "");
}

TEST(FinalCommit, AFailedCommitLeavesOnlyTheArchiveWhichRecoveryDeletes)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    add_row(*memory, 1, "short", kScope, "implementer", 1, "short 1");
    exec(*memory, "INSERT INTO drain_locks (drain_id, project_scope, state, consolidator_session, claimed_at, no_requeue) VALUES ('drain-3', '"
            + std::string(kScope) + "', 'finalizing', 's', 1, 1)");
    FinalCommitPlan plan;
    plan.drain = { "drain-3", std::string(kScope), "s", 1 };
    // A relation to a row that does not exist fails the transaction.
    plan.kept = { KeptMemory { .draft_id = "a", .category = "fact", .scope = std::string(kScope), .content = "c", .source_short_ids = { 1 },
        .related_to_long_ids = { 999 }, .confidence = 0.5 } };
    plan.short_ids_to_drain = { 1 };
    plan.archive_ids = { 1 };
    auto archive_folder = memory_archive_path(folder.path());
    plan.archive_path = archive_folder / "drain-3.jsonl.gz";
    plan.now = kNow;
    auto counts = commit_final_drain(*memory, plan, { std::nullopt });
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries"), 1);
    EXPECT_TRUE(std::filesystem::exists(plan.archive_path));

    std::ofstream(archive_folder / "drain-9.jsonl.gz.partial") << "x";
    std::ofstream(archive_folder / ".jsonl.gz") << "x";
    std::ofstream(archive_folder / "drain-4.jsonl.gz.tmp.1.1") << "x";
    std::ofstream(archive_folder / "notes.txt") << "x";
    auto report = recover_consolidation(*memory, archive_folder, kNow);
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_EQ(*report, (ConsolidationRecoveryReport { .drains_retained = 0, .archives_deleted = 4 }) );
    EXPECT_TRUE(std::filesystem::exists(archive_folder / "notes.txt"));
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM drain_locks WHERE state = 'aborted'"), 1);
    // A second run changes nothing.
    auto again = recover_consolidation(*memory, archive_folder, kNow + 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, ConsolidationRecoveryReport {});
    EXPECT_TRUE(recover_consolidation(*memory, folder.path() / "missing", kNow).has_value());
}

TEST(Recovery, DrainsAreRequeuedOrRetainedByTheirBudget)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    struct Drain {
        std::string_view id;
        int marked;
        std::vector<int> failures; // one draft per entry
    };
    const Drain drains[] = { { "retained", 1, { 2 } }, { "requeued", 1, { 0, 1 } }, { "mixed", 1, { 1, 2 } }, { "unmarked", 0, {} } };
    int draft = 0;
    for (const auto& drain : drains) {
        exec(*memory, fmt::format("INSERT INTO drain_locks (drain_id, project_scope, state, consolidator_session, claimed_at, no_requeue) VALUES "
                                  "('{}', 'project:{}', 'finalizing', 's', 1, {})",
                          drain.id, drain.id, drain.marked));
        for (auto failures : drain.failures)
            exec(*memory, fmt::format("INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, "
                                      "superseded_short_ids, produced_at, drain_id, finalize_failures) VALUES ('d{}', 'c', 'p', 'fact', 'user', "
                                      "'x', 0.5, '[]', 1, '{}', {})",
                              draft++, drain.id, failures));
    }
    exec(*memory, "INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, worker_id, claimed_at, "
                  "no_requeue, failures, created_at) VALUES ('stale', 'p', 's', 1, 1, 'claimed', 'w', 1, 1, 2, 1)");
    auto report = recover_consolidation(*memory, folder.path() / "memory_archive", kNow);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, (ConsolidationRecoveryReport { .claims_requeued = 0, .claims_failed = 1, .drains_requeued = 3, .drains_retained = 2 }));
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id IS NULL AND state = 'pending'"), 3);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts WHERE drain_id IS NOT NULL AND finalize_failures = 3"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM drain_locks WHERE state = 'aborted' AND finished_at IS NOT NULL"), 4);
}

TEST(Purges, ProjectAndSessionLoseExactlyTheirRows)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    constexpr std::string_view kOther = "project:0190f0e0-0000-7000-8000-000000000002";
    add_row(*memory, 1, "short", kScope, "implementer", 1, "a");
    add_row(*memory, 2, "long", kScope, "consolidator", 1, "b");
    add_row(*memory, 3, "long", kOther, "consolidator", 1, "c");
    add_row(*memory, 4, "long", "user", "consolidator", 1, "d");
    exec(*memory, "UPDATE entries SET session_id = 's2' WHERE id = 3");
    exec(*memory, fmt::format("INSERT INTO drain_locks (drain_id, project_scope, state, consolidator_session, claimed_at) VALUES ('dr', '{}', 'done', 's', 1)", kScope));
    exec(*memory, "INSERT INTO consolidations VALUES ('dr', 0, 0, 0, 'a', 1)");
    exec(*memory, fmt::format("INSERT INTO consolidation_claims (claim_id, project_scope, session_id, short_id_lo, short_id_hi, state, created_at) VALUES "
                              "('c1', '{}', 's1', 1, 1, 'done', 1), ('c2', '{}', 's2', 3, 3, 'done', 1)", kScope, kOther));
    exec(*memory, fmt::format("INSERT INTO consolidation_drafts (draft_id, claim_id, project_scope, category, scope, content, confidence, "
                              "superseded_short_ids, produced_at) VALUES ('d1', 'c1', '{}', 'fact', 'user', 'x', 0.5, '[]', 1), "
                              "('d2', 'c2', '{}', 'fact', 'user', 'x', 0.5, '[]', 1)", kScope, kOther));
    exec(*memory, "INSERT INTO short_temp (source_event_log, source_event_seq, session_id, content_hash, embed_call_id, created_at) VALUES "
                  "('l1', 1, 's1', zeroblob(32), 'e', 1), ('l2', 1, 's2', zeroblob(32), 'e', 1)");

    auto purged = purge_project(*memory, kScope, { "s1" });
    ASSERT_TRUE(purged.has_value()) << purged.error().to_string();
    EXPECT_EQ(*purged, 2);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE id IN (3, 4)"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries"), 2);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidations") + count_rows(*memory, "SELECT COUNT(*) FROM drain_locks"), 0);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_claims"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts"), 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM short_temp"), 1);

    add_row(*memory, 5, "short", kOther, "implementer", 1, "e");
    exec(*memory, "UPDATE entries SET session_id = 's2' WHERE id = 5");
    auto session = purge_session(*memory, "s2");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(*session, 1);
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM entries WHERE id = 3"), 1); // its long row stays
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_claims"), 1);  // and its claim
    EXPECT_EQ(count_rows(*memory, "SELECT COUNT(*) FROM consolidation_drafts") + count_rows(*memory, "SELECT COUNT(*) FROM short_temp"), 0);
}

} // namespace
} // namespace zerudur_memory::consolidator
