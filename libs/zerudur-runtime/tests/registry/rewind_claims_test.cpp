// A project rewinder's claims over the real claim tables: which claims block a rewind, what a rewind
// blocks while it stands, what its release hands on, and that its table outlives every session of
// the worktree for as long as the rewind holds it.
#include "zerudur_runtime/registry/project_rewinder.h"

#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::registry {
namespace {

using zerudur_snapshot::ClaimConflict;

TEST(RewindClaimKeyTest, ScopePathsBecomeTableKeys)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.txt", "a.txt"},       {"./a.txt", "a.txt"},          {"dir//b.txt", "dir/b.txt"},
        {"dir/./c/../d.txt", "dir/d.txt"}, {"dir/", "dir"},      {"dir/sub/", "dir/sub"},
    };
    for (const auto& [path, key] : cases)
        EXPECT_EQ(rewind_claim_key(path), key) << path;
}

// Two sessions of the map are live ("live-1", "live-2"); "gone" holds a lease but has left.
struct ClaimsFixture {
    platform_test::TempDir dir;
    std::filesystem::path root = dir.path();
    std::shared_ptr<claims::ClaimTableSet> tables = claims::ClaimTableSet::create();
    std::shared_ptr<bus::LiveSessionMap> live = bus::LiveSessionMap::create();
    std::optional<zerudur_events::writer::EventLog> log;
    std::vector<bus::LiveRegistration> registrations;
    ClaimTableRewindClaims rewind {tables, live};

    ClaimsFixture()
    {
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        const auto path = zerudur_events::store::task_events_db_path(dir.path(), task);
        std::filesystem::create_directories(path.parent_path());
        auto opened = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task));
        EXPECT_TRUE(opened.has_value());
        log.emplace(std::move(*opened));
        for (const auto* handle : {"live-1", "live-2"})
            registrations.push_back(register_live_session(live, bus::BusIdentity {.handle = handle}, log->writer, nullptr));
    }
    [[nodiscard]] std::shared_ptr<claims::ClaimTable> table() const { return claims::ClaimTable::for_workspace(*tables, root); }
};

TEST(RewindClaimsTest, OnlyLiveSessionsAndOtherRewindsBlockARewind)
{
    ClaimsFixture f;
    auto table = f.table();
    ASSERT_TRUE(table->claim({"gone.txt"}, "gone", {}).is_granted());
    ASSERT_TRUE(table->claim({"b.txt"}, "live-1", {"live-1"}).is_granted());

    EXPECT_EQ(f.rewind.acquire_rewind_barrier(f.root, "rewind:operator"), (ClaimConflict {.holder = "live-1", .path = "b.txt"}));
    EXPECT_EQ(f.rewind.acquire_rewind_claims(f.root, {"./b.txt"}, "rewind:operator"), (ClaimConflict {.holder = "live-1", .path = "b.txt"}));
    (void)f.rewind.release_rewind_claims(f.root, {"./b.txt"}, "rewind:operator");
    // The departed session's lease on the same scope does not count.
    EXPECT_EQ(f.rewind.acquire_rewind_claims(f.root, {"gone.txt"}, "rewind:operator"), std::nullopt);
    (void)f.rewind.release_rewind_claims(f.root, {"gone.txt"}, "rewind:operator");

    // A rival rewind's barrier blocks a scoped restore at its first path.
    ASSERT_TRUE(table->release({"b.txt"}, "live-1").handovers.empty());
    ASSERT_EQ(f.rewind.acquire_rewind_barrier(f.root, "rewind:live-2"), std::nullopt);
    EXPECT_EQ(f.rewind.acquire_rewind_claims(f.root, {"dir//x.txt", "y.txt"}, "rewind:operator"),
              (ClaimConflict {.holder = "rewind:live-2", .path = "dir/x.txt"}));
    EXPECT_EQ(f.rewind.acquire_rewind_barrier(f.root, "rewind:operator"), (ClaimConflict {.holder = "rewind:live-2", .path = "."}));
}

TEST(RewindClaimsTest, TheBarrierRefusesSessionsAndItsReleaseHandsTheirFilesOn)
{
    ClaimsFixture f;
    auto table = f.table(); // as a working session holds it
    ASSERT_EQ(f.rewind.acquire_rewind_barrier(f.root, "rewind:operator"), std::nullopt);
    const auto refused = table->claim({"a.txt"}, "live-1", {"live-1", "live-2"});
    ASSERT_FALSE(refused.is_granted());
    EXPECT_EQ(refused.blocked->blocker, "rewind:operator");

    const auto notices = f.rewind.release_rewind_barrier(f.root, "rewind:operator");
    EXPECT_EQ(notices.freed, (std::vector<zerudur_snapshot::FreedFile> {{.path = "a.txt", .agent = "live-1"}}));
    EXPECT_EQ(table->holder_of("a.txt"), "live-1");
}

TEST(RewindClaimsTest, ARewindKeepsItsTableWhenNoSessionHoldsIt)
{
    // Nobody but the rewind holds the worktree's table between its claim and its release: the set
    // keeps tables only weakly, so without the rewind's own hold the barrier would vanish with it.
    ClaimsFixture f;
    ASSERT_EQ(f.rewind.acquire_rewind_claims(f.root, {"a.txt"}, "rewind:operator"), std::nullopt);
    EXPECT_EQ(f.table()->holder_of("a.txt"), "rewind:operator");
    (void)f.rewind.release_rewind_claims(f.root, {"a.txt"}, "rewind:operator");
    EXPECT_EQ(f.table()->holder_of("a.txt"), std::nullopt);

    ASSERT_EQ(f.rewind.acquire_rewind_barrier(f.root, "rewind:operator"), std::nullopt);
    EXPECT_FALSE(f.table()->claim({"a.txt"}, "live-1", {"live-1"}).is_granted());
    (void)f.rewind.release_rewind_barrier(f.root, "rewind:operator");
}

} // namespace
} // namespace zerudur_runtime::registry
