#include "fixture.h"
#include "zerudur_snapshot/engine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

// The test thread holds a worktree's lock while three threads queue for it one after another (the
// second one gives up while waiting): the lock goes to the others in the order they asked, and once
// nobody holds or waits for it the engine keeps no entry for that worktree.
TEST(SnapshotEngineTest, WorktreeLockServesWaitersInArrivalOrderAndIsDroppedWhenIdle)
{
    SnapshotFixture f;
    const auto wait_for_waiters = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (f.engine->lock_waiters_for_testing(f.worktree) != count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    EXPECT_EQ(f.engine->worktree_locks_for_testing(), 0u);
    auto held = f.engine->lock_worktree(f.worktree);
    EXPECT_EQ(f.engine->worktree_locks_for_testing(), 1u);

    std::mutex order_mutex;
    std::vector<int> order;
    const auto take = [&](int who, std::stop_token stop) {
        auto guard = f.engine->lock_or_cancel(f.worktree, std::move(stop));
        if (!guard)
            return false;
        std::lock_guard lock(order_mutex);
        order.push_back(who);
        return true;
    };
    std::stop_source gives_up;
    auto first = std::async(std::launch::async, take, 1, std::stop_token {});
    ASSERT_TRUE(wait_for_waiters(1));
    auto second = std::async(std::launch::async, take, 2, gives_up.get_token());
    ASSERT_TRUE(wait_for_waiters(2));
    auto third = std::async(std::launch::async, take, 3, std::stop_token {});
    ASSERT_TRUE(wait_for_waiters(3));
    gives_up.request_stop();
    ASSERT_TRUE(wait_for_waiters(2));
    auto fourth = std::async(std::launch::async, take, 4, std::stop_token {});
    ASSERT_TRUE(wait_for_waiters(3));

    held.release();
    for (auto* waiter : {&first, &second, &third, &fourth})
        ASSERT_EQ(waiter->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(third.get());
    EXPECT_TRUE(fourth.get());
    EXPECT_EQ(order, (std::vector<int> {1, 3, 4}));
    EXPECT_EQ(f.engine->worktree_locks_for_testing(), 0u);

    // A guard that outlives its engine still releases cleanly.
    auto outliving = f.engine->lock_worktree(f.worktree);
    f.engine.reset();
    outliving.release();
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
