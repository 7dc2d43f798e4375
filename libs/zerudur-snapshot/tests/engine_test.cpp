#include "fixture.h"
#include "zerudur_snapshot/engine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

namespace zerudur_snapshot {
namespace {

using testing::read_file;
using testing::SnapshotFixture;
using testing::write_file;

TEST(SnapshotEngineTest, OneFolderWrittenThreeWaysSharesOneStore)
{
    SnapshotFixture f;
    std::filesystem::create_symlink(f.worktree, f.temp.path() / "link");
    const auto store = snapshot_store_dir(*f.engine, f.worktree);
    EXPECT_EQ(snapshot_store_dir(*f.engine, f.temp.path() / "." / "project"), store);
    EXPECT_EQ(snapshot_store_dir(*f.engine, f.temp.path() / "link"), store);
    EXPECT_EQ(store.parent_path(), f.data / "snapshot");
    EXPECT_EQ(store.filename().native().size(), 64u);

    // A vanished worktree keeps the key of its literal text; invalid bytes hash as U+FFFD.
    EXPECT_EQ(canonical_worktree_text("/no/such/dir"), "/no/such/dir");
    EXPECT_EQ(canonical_worktree_text("/no/such/\xFF"), "/no/such/\xEF\xBF\xBD");
    EXPECT_EQ(store_key("/no/such/\xFF"), store_key("/no/such/\xEF\xBF\xBD"));
}

TEST(SnapshotEngineTest, OpeningPreparesOnceAndReinitialisesWithoutItsMarker)
{
    SnapshotFixture f;
    ASSERT_TRUE(open_snapshot_store(*f.engine, f.worktree).has_value());
    const auto store = snapshot_store_dir(*f.engine, f.worktree);
    EXPECT_EQ(read_file(store / "worktree-root"), canonical_worktree_text(f.worktree));
    EXPECT_TRUE(std::filesystem::exists(f.repo() / ".zerudur-ready"));
    EXPECT_EQ(testing::git_in(f.worktree, {"--git-dir", f.repo().native(), "config", "core.fsmonitor"}), "false\n");

    // A ready store runs no git: a broken config would make any git run fail.
    write_file(f.repo() / "config", "[broken");
    EXPECT_TRUE(open_snapshot_store(*f.engine, f.worktree).has_value());

    // Without the marker the store is initialised again on the existing repository.
    write_file(f.repo() / "config", "");
    write_file(f.worktree / "a.txt", "one");
    const auto tree = f.capture();
    std::filesystem::remove(f.repo() / ".zerudur-ready");
    write_file(store / "worktree-root", "/elsewhere");
    ASSERT_TRUE(open_snapshot_store(*f.engine, f.worktree).has_value());
    EXPECT_TRUE(std::filesystem::exists(f.repo() / ".zerudur-ready"));
    EXPECT_EQ(read_file(store / "worktree-root"), "/elsewhere"); // an existing marker is never rewritten
    testing::git_in(f.worktree, {"--git-dir", f.repo().native(), "cat-file", "-e", tree});
}

TEST(SnapshotEngineTest, ACancelledInitialisationLeavesNoMarker)
{
    SnapshotFixture f;
    std::stop_source source;
    source.request_stop();
    EXPECT_EQ(open_snapshot_store(*f.engine, f.worktree, source.get_token()).error().kind, SnapshotErrorKind::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(f.repo() / ".zerudur-ready"));
    EXPECT_TRUE(open_snapshot_store(*f.engine, f.worktree).has_value());
}

TEST(SnapshotEngineTest, WaitingForAWorktreeLockGivesUpWhenStopped)
{
    SnapshotFixture f;
    auto held = f.engine->lock_worktree(f.worktree);

    // Already stopped: the stop wins even though only the lock is in the way.
    std::stop_source fired;
    fired.request_stop();
    EXPECT_EQ(f.engine->lock_or_cancel(f.worktree, fired.get_token()).error().kind, SnapshotErrorKind::Cancelled);

    // Stopped while waiting (another thread).
    std::stop_source later;
    auto waiter = std::async(std::launch::async, [&] { return f.engine->lock_or_cancel(f.worktree, later.get_token()); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    later.request_stop();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get().error().kind, SnapshotErrorKind::Cancelled);

    // Released: another path to the same folder gets it.
    held.release();
    std::filesystem::create_symlink(f.worktree, f.temp.path() / "link");
    auto taker = std::async(std::launch::async, [&] { return f.engine->lock_or_cancel(f.temp.path() / "link", {}); });
    ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(taker.get().has_value());
}

TEST(SnapshotEngineTest, HousekeepingOfIndexAndLockFiles)
{
    SnapshotFixture f;
    ASSERT_TRUE(open_snapshot_store(*f.engine, f.worktree).has_value());
    {
        // No capture index yet: nothing to copy, and dropping the handle of a file git never
        // made is fine.
        const auto preview = seed_preview_index(f.repo());
        EXPECT_FALSE(std::filesystem::exists(preview.path()));
    }
    write_file(f.repo() / "index", "idx");
    {
        const auto preview = seed_preview_index(f.repo());
        EXPECT_EQ(read_file(preview.path()), "idx");
        EXPECT_EQ(std::filesystem::last_write_time(preview.path()), std::filesystem::last_write_time(f.repo() / "index"));
    }
    EXPECT_FALSE(std::filesystem::exists(f.repo() / "index.preview"));

    for (const char* name : {"index.lock", "config.lock", "index.preview.lock"})
        write_file(f.repo() / name, "");
    clear_stale_git_locks(*f.engine, f.worktree);
    for (const char* name : {"index.lock", "config.lock", "index.preview.lock"})
        EXPECT_FALSE(std::filesystem::exists(f.repo() / name)) << name;
}

TEST(SnapshotEngineTest, RemovingAddedPaths)
{
    SnapshotFixture f;
    write_file(f.worktree / "new.txt", "x");
    write_file(f.worktree / "kept.txt", "x");
    std::filesystem::create_directories(f.worktree / "folder");
    const std::vector<PathChange> changes {{"new.txt", ChangeKind::Added}, {"gone.txt", ChangeKind::Added},
                                           {"kept.txt", ChangeKind::Modified}};
    ASSERT_TRUE(remove_worktree_paths(f.worktree, changes).has_value());
    EXPECT_FALSE(std::filesystem::exists(f.worktree / "new.txt"));
    EXPECT_TRUE(std::filesystem::exists(f.worktree / "kept.txt"));
    EXPECT_EQ(remove_worktree_paths(f.worktree, {{"folder", ChangeKind::Added}}).error().kind, SnapshotErrorKind::Io);
}

TEST(SnapshotEngineTest, PathHelpers)
{
    struct Case {
        std::string_view name, path;
        bool isolated;
        std::optional<std::filesystem::path> project;
    };
    const Case cases[] = {
        {"isolated", "/p/.kestrovin/worktrees/w", true, "/p"},
        {"the worktrees folder", "/p/.kestrovin/worktrees", false, std::nullopt},
        {"another folder", "/p/other/worktrees/w", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_isolated_worktree(c.path), c.isolated);
        EXPECT_EQ(isolated_worktree_project_root(c.path), c.project);
    }
    EXPECT_EQ(to_forward_slashes("a\\b/c\\"), "a/b/c/");
    EXPECT_TRUE(path_missing_under("/", "no/such/file"));
    EXPECT_FALSE(path_missing_under("/", "tmp"));
}

} // namespace
} // namespace zerudur_snapshot
