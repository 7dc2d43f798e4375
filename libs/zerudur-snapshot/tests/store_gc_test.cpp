// Store listing and clean-up on real stores: real files, real git, real worktrees.
#include "fixture.h"
#include "platform/process.h"
#include "platform_test/log_capture.h"
#include "zerudur_snapshot/store_gc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace zerudur_snapshot {
namespace {

using testing::read_file;
using testing::SnapshotFixture;
using testing::write_file;

constexpr std::chrono::seconds kWeek {604800};

std::vector<std::filesystem::path> store_dirs(const std::vector<SnapshotStoreEntry>& entries)
{
    std::vector<std::filesystem::path> dirs;
    for (const auto& entry : entries)
        dirs.push_back(entry.store_dir);
    std::ranges::sort(dirs);
    return dirs;
}

TEST(StoreGcTest, PruneArgumentsAndPathComparison)
{
    using namespace std::chrono_literals;
    EXPECT_EQ(prune_argument(0s), "--prune=now");
    EXPECT_EQ(prune_argument(kWeek), "--prune=604800.seconds.ago");
    EXPECT_EQ(prune_argument(500ms), "--prune=0.seconds.ago");
    EXPECT_EQ(prune_argument(1500ms), "--prune=1.seconds.ago");

    EXPECT_TRUE(same_path("/a//b", "/a/b"));
    EXPECT_TRUE(same_path("/a/b", "/a/b"));
    EXPECT_FALSE(same_path("/a/b\n", "/a/b"));
    EXPECT_FALSE(same_path("/a/b", "/a/c"));
}

TEST(StoreGcTest, BatchCheckOutputIsReadLineByLine)
{
    platform_test::LogCapture log;
    const auto map = parse_batch_check("aaa tree 12\r\nbbb missing\nnoblank\nccc blob 3\nbbb tree 1");
    EXPECT_EQ(map, (std::unordered_map<std::string, bool> {{"aaa", true}, {"bbb", true}, {"ccc", true}}));
    EXPECT_EQ(parse_batch_check("ddd missing\n").at("ddd"), false);
    EXPECT_EQ(log.matching({"skipping an unparseable cat-file --batch-check line", "noblank"}).size(), 1u);
}

TEST(StoreGcTest, ListingSkipsWhatIsNotAStoreAndKeepsTheMarkerUntrimmed)
{
    SnapshotFixture f;
    EXPECT_TRUE(list_snapshot_stores(*f.engine).value().empty()); // no snapshot folder at all

    ASSERT_TRUE(write_worktree_marker(*f.engine, f.worktree).has_value());
    const auto good = snapshot_store_dir(*f.engine, f.worktree);
    const auto snapshot = f.data / "snapshot";
    write_file(snapshot / "plain-file", "x");
    std::filesystem::create_directory_symlink(good, snapshot / "link");
    std::filesystem::create_directories(snapshot / "no-marker");
    write_file(snapshot / "bad-utf8" / "worktree-root", "/x/\xFF");
    write_file(snapshot / "newline" / "worktree-root", f.worktree.native() + "\n");

    platform_test::LogCapture log;
    const auto stores = list_snapshot_stores(*f.engine).value();
    EXPECT_EQ(store_dirs(stores), (std::vector<std::filesystem::path> {good, snapshot / "newline"}));
    for (const auto& entry : stores) {
        EXPECT_EQ(is_matching_store(*f.engine, entry), entry.store_dir == good) << entry.store_dir;
        if (entry.store_dir == good) {
            EXPECT_EQ(entry.worktree_root.native(), canonical_worktree_text(f.worktree));
        }
    }
    EXPECT_EQ(log.matching({"could not read a snapshot store's worktree marker; skipping it", "bad-utf8"}).size(), 1u);
    EXPECT_EQ(log.matching({"WARN"}).size(), 1u);
}

// Snapshot rows whose trees git pruned go; the rest of the timeline keeps its order.
TEST(StoreGcTest, CollectionDropsTheRowsOfPrunedTrees)
{
    SnapshotFixture f;
    // A project that was never captured: nothing runs, no store appears.
    ASSERT_TRUE(gc_snapshot_store(*f.engine, f.worktree, kWeek).has_value());
    EXPECT_FALSE(std::filesystem::exists(snapshot_store_dir(*f.engine, f.worktree)));

    write_file(f.worktree / "a.txt", "one");
    const auto old_tree = f.capture();
    write_file(f.worktree / "a.txt", "two");
    const auto new_tree = f.capture();
    const auto timeline = timeline_path(*f.engine, f.worktree);
    ASSERT_TRUE(append_timeline_entry(timeline, RestoreMeta {.from = old_tree, .actor = "operator", .at_micros = 5}).has_value());
    {
        std::string text = read_file(timeline);
        text += "   {\"type\":\"future\",\"x\":1}   \n{\"type\":\"snap\n\n";
        write_file(timeline, text);
    }
    const auto rows_before = read_timeline(timeline).value();
    ASSERT_EQ(rows_before.size(), 4u); // the torn line is not a row

    // Inside the grace everything stays; the torn line is dropped and the odd row trimmed.
    ASSERT_TRUE(gc_snapshot_store(*f.engine, f.worktree, kWeek).has_value());
    EXPECT_EQ(read_timeline(timeline).value(), rows_before);
    EXPECT_NE(read_file(timeline).find("\n{\"type\":\"future\",\"x\":1}\n"), std::string::npos);
    EXPECT_EQ(read_file(timeline).find("snap\n"), std::string::npos);

    // With no grace the first tree is unreachable and goes; so do the rows that name it.
    ASSERT_TRUE(gc_snapshot_store(*f.engine, f.worktree, std::chrono::seconds(0)).has_value());
    auto run = platform::run_process({.program = "git", .args = {"--git-dir", f.repo().native(), "cat-file", "-e", old_tree}, .working_directory = f.worktree});
    ASSERT_TRUE(run.has_value());
    EXPECT_FALSE(run->exit.status.success()) << "the old tree should have been pruned";

    std::vector<std::string> kept;
    const auto rows_after = read_timeline(timeline).value();
    for (const auto& row : rows_after)
        kept.push_back(row.line);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), R"({"type":"future","x":1})");
    for (const auto& line : kept)
        EXPECT_EQ(line.find(old_tree), std::string::npos) << line;
    // The newest tree is what the capture index holds, so the row naming it survives.
    EXPECT_EQ(std::ranges::count_if(kept, [&](const auto& line) { return line.find(new_tree) != std::string::npos; }), 1);
    EXPECT_FALSE(std::filesystem::exists(timeline.parent_path() / "timeline.jsonl.tmp"));
}

TEST(StoreGcTest, AStoreWithoutATimelineGetsAnEmptyOneAndAMissingWorktreeFails)
{
    SnapshotFixture f;
    ASSERT_TRUE(open_snapshot_store(*f.engine, f.worktree).has_value());
    ASSERT_TRUE(gc_snapshot_store(*f.engine, f.worktree, kWeek).has_value());
    EXPECT_EQ(read_file(timeline_path(*f.engine, f.worktree)), "");

    // A registered project whose folder is gone: git cannot start there, the store stays.
    write_file(f.worktree / "a.txt", "one");
    f.capture();
    const auto store = snapshot_store_dir(*f.engine, f.worktree);
    const auto timeline_before = read_file(store / "timeline.jsonl");
    std::filesystem::remove_all(f.worktree);
    const auto failed = gc_snapshot_store(*f.engine, f.worktree, kWeek);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, SnapshotErrorKind::Io);
    EXPECT_EQ(read_file(store / "timeline.jsonl"), timeline_before);
}

// A project repository with workflow worktrees under `.kestrovin/worktrees`, each captured once.
struct WorktreeFixture : SnapshotFixture {
    std::filesystem::path project_worktree(std::string_view name) const { return worktree / ".kestrovin" / "worktrees" / name; }

    WorktreeFixture()
    {
        testing::git_in(worktree, {"init", "-q"});
        write_file(worktree / "readme", "r");
        testing::git_in(worktree, {"add", "readme"});
        testing::git_in(worktree, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
    }

    std::filesystem::path add_worktree(std::string_view name)
    {
        const auto path = project_worktree(name);
        testing::git_in(worktree, {"worktree", "add", "-q", "--detach", path.native()});
        write_file(path / "work.txt", std::string(name));
        EXPECT_TRUE(engine->capture(path, "leader", {}).has_value());
        return std::filesystem::canonical(path);
    }
};

TEST(StoreGcTest, RemovedWorkflowWorktreesLoseTheirStoresOnceGitForgetsThem)
{
    WorktreeFixture f;
    const auto kept = f.add_worktree("kept");
    const auto removed = f.add_worktree("removed");
    const auto kept_store = snapshot_store_dir(*f.engine, kept);
    const auto removed_store = snapshot_store_dir(*f.engine, removed);

    // A store whose marker names a folder that is not a workflow worktree is never pruned.
    const auto elsewhere = f.temp.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ASSERT_TRUE(write_worktree_marker(*f.engine, elsewhere).has_value());
    const auto elsewhere_store = snapshot_store_dir(*f.engine, elsewhere);
    std::filesystem::remove_all(elsewhere);
    // Nor is one whose marker does not match its folder.
    write_file(f.data / "snapshot" / "stray" / "worktree-root", removed.native());

    EXPECT_EQ(list_live_isolated_worktrees(*f.engine).value().size(), 2u);

    // Gone from disk but still listed by the project's git: kept.
    std::filesystem::remove_all(removed);
    EXPECT_EQ(list_live_isolated_worktrees(*f.engine).value(), (std::vector<std::filesystem::path> {kept}));
    EXPECT_EQ(prune_removed_worktree_stores(*f.engine).value(), 0u);
    EXPECT_TRUE(std::filesystem::exists(removed_store));

    // Once git forgets it, the store goes, and only that store.
    testing::git_in(f.worktree, {"worktree", "prune"});
    EXPECT_EQ(prune_removed_worktree_stores(*f.engine).value(), 1u);
    EXPECT_FALSE(std::filesystem::exists(removed_store));
    for (const auto& still : {kept_store, elsewhere_store, f.data / "snapshot" / "stray"})
        EXPECT_TRUE(std::filesystem::exists(still)) << still;
    EXPECT_EQ(prune_removed_worktree_stores(*f.engine).value(), 0u);

    // A plain file where the worktree was is neither live nor pruned.
    std::filesystem::remove_all(kept);
    write_file(kept, "not a folder");
    testing::git_in(f.worktree, {"worktree", "prune"});
    EXPECT_TRUE(list_live_isolated_worktrees(*f.engine).value().empty());
    EXPECT_EQ(prune_removed_worktree_stores(*f.engine).value(), 0u);
    EXPECT_TRUE(std::filesystem::exists(kept_store));
}

TEST(StoreGcTest, AWorkflowWorktreeWhoseProjectIsGoneKeepsItsStore)
{
    WorktreeFixture f;
    const auto worktree = f.add_worktree("w");
    const auto store = snapshot_store_dir(*f.engine, worktree);
    std::filesystem::remove_all(f.worktree);
    EXPECT_EQ(prune_removed_worktree_stores(*f.engine).value(), 0u);
    EXPECT_TRUE(std::filesystem::exists(store));
}

TEST(StoreGcTest, AFailedDeletionIsReportedAfterTheOtherStoresGo)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    WorktreeFixture f;
    const auto stuck = f.add_worktree("stuck");
    const auto gone = f.add_worktree("gone");
    const auto stuck_store = snapshot_store_dir(*f.engine, stuck);
    const auto gone_store = snapshot_store_dir(*f.engine, gone);
    std::filesystem::remove_all(stuck);
    std::filesystem::remove_all(gone);
    testing::git_in(f.worktree, {"worktree", "prune"});
    // The store's repository cannot be emptied.
    ::chmod((stuck_store / "repo").c_str(), 0500);
    const auto pruned = prune_removed_worktree_stores(*f.engine);
    ::chmod((stuck_store / "repo").c_str(), 0700);
    ASSERT_FALSE(pruned.has_value());
    EXPECT_EQ(pruned.error().kind, SnapshotErrorKind::Io);
    EXPECT_FALSE(std::filesystem::exists(gone_store));
    EXPECT_TRUE(std::filesystem::exists(stuck_store));
}

} // namespace
} // namespace zerudur_snapshot
