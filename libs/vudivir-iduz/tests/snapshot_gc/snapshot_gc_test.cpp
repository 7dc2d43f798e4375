// The snapshot clean-up on real git stores and real scratch folders.
#include "vudivir_iduz/snapshot_gc/snapshot_gc.h"

#include "state/boot_fixture.h"

#include "platform/blocking_pool.h"
#include "platform/process.h"
#include "platform_test/files.h"
#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"
#include "zerudur_snapshot/engine.h"
#include "zerudur_snapshot/store_gc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

namespace vudivir_iduz::snapshot_gc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform_test::read_file;
using platform_test::write_file;

std::string git(const fs::path& folder, const std::vector<std::string>& args)
{
    auto output = platform::run_process({.program = "git", .args = args, .working_directory = folder});
    EXPECT_TRUE(output && output->exit.status.success()) << (output ? output->standard_error.bytes : "");
    return output ? output->standard_output.bytes : "";
}

// Sets the path's own modification time (a link's, not its target's) to `age` ago; negative: ahead.
void age(const fs::path& path, std::chrono::seconds by)
{
    const auto when = std::chrono::system_clock::now() - by;
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void age_tree(const fs::path& root, std::chrono::seconds by)
{
    for (const auto& entry : fs::recursive_directory_iterator(root))
        age(entry.path(), by);
    age(root, by);
}

constexpr auto kOld = std::chrono::seconds(8 * 24 * 3600);

struct Stores {
    platform_test::TempDir temp;
    fs::path data = temp.path() / "data";
    fs::path project = temp.path() / "project";
    std::shared_ptr<zerudur_snapshot::SnapshotEngine> engine = std::make_shared<zerudur_snapshot::SnapshotEngine>(data);
    std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>("gc-test", 1);
    std::vector<GcProject> projects;

    Stores()
    {
        fs::create_directories(project);
        git(project, {"init", "-q"});
        write_file(project / "readme", "r");
        git(project, {"add", "readme"});
        git(project, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
        projects.push_back({"project-1", project});
    }
    SnapshotGcSources sources()
    {
        return {data, engine, [this] { return projects; }, pool};
    }
    std::string capture(const fs::path& worktree)
    {
        auto tree = engine->capture(worktree, "agent", {});
        EXPECT_TRUE(tree && *tree);
        return tree && *tree ? **tree : std::string();
    }
    fs::path add_worktree(std::string_view name)
    {
        const auto path = project / ".kestrovin" / "worktrees" / name;
        git(project, {"worktree", "add", "-q", "--detach", path.native()});
        write_file(path / "w.txt", std::string(name));
        capture(path);
        return fs::canonical(path);
    }
    std::vector<std::string> timeline_trees(const fs::path& worktree)
    {
        std::vector<std::string> trees;
        auto entries = engine->timeline(worktree);
        EXPECT_TRUE(entries.has_value());
        for (const auto& entry : entries.value_or(std::vector<zerudur_snapshot::TimelineEntry> {}))
            if (const auto* snapshot = std::get_if<zerudur_snapshot::SnapshotMeta>(&entry))
                trees.push_back(snapshot->tree);
        return trees;
    }
};

// One sweep: an old, unreachable snapshot's row goes from the project's timeline, a removed workflow
// worktree's store is deleted, a live one's store is collected, and a failing project stops nothing.
TEST(SnapshotGc, ASweepPrunesOldSnapshotsAndTheStoresOfRemovedWorktrees)
{
    Stores s;
    write_file(s.project / "a.txt", "one");
    const auto old_tree = s.capture(s.project);
    // Everything the first capture wrote is eight days old: past the prune age.
    age_tree(zerudur_snapshot::shadow_repo_dir(*s.engine, s.project) / "objects", kOld);
    write_file(s.project / "a.txt", "two");
    const auto new_tree = s.capture(s.project);

    const auto live = s.add_worktree("live");
    const auto removed = s.add_worktree("removed");
    const auto removed_store = zerudur_snapshot::snapshot_store_dir(*s.engine, removed);
    fs::remove_all(removed);
    git(s.project, {"worktree", "prune"});

    // A registered project whose folder is gone but whose store stays.
    const auto vanished = s.temp.path() / "vanished";
    fs::create_directories(vanished);
    write_file(vanished / "v.txt", "v");
    s.capture(vanished);
    fs::remove_all(vanished);
    s.projects.insert(s.projects.begin(), GcProject {"project-0", vanished});

    platform_test::LogCapture log;
    run_snapshot_gc_sweep(s.sources());

    EXPECT_EQ(s.timeline_trees(s.project), std::vector<std::string> {new_tree});
    EXPECT_NE(old_tree, new_tree);
    EXPECT_FALSE(fs::exists(removed_store));
    EXPECT_TRUE(fs::exists(zerudur_snapshot::snapshot_store_dir(*s.engine, live)));
    EXPECT_EQ(s.timeline_trees(live).size(), 1u);
    EXPECT_TRUE(fs::exists(zerudur_snapshot::snapshot_store_dir(*s.engine, vanished)));
    EXPECT_EQ(log.matching({"WARN", "vudivir_iduz::snapshot_gc", "snapshot gc failed for a project; retrying next sweep", "project=project-0",
                            "error="})
                  .size(),
              1u);
}

TEST(SnapshotGc, ScratchEntriesAgeOutOnlyWhenNothingInsideIsFresh)
{
    Stores s;
    const auto data_scratch = s.data / "scratch";
    const auto project_scratch = s.project / ".kestrovin" / "scratch";
    const auto workflow_scratch = s.project / ".kestrovin" / "workflows" / "wf-1" / "scratch";

    write_file(data_scratch / "old.txt", "x");
    age(data_scratch / "old.txt", kOld);
    write_file(data_scratch / "new.txt", "x");
    write_file(data_scratch / "ahead.txt", "x");
    age(data_scratch / "ahead.txt", -kOld);
    // An old folder with a file modified yesterday inside stays.
    write_file(project_scratch / "kept" / "deep" / "recent.txt", "x");
    age_tree(project_scratch / "kept", kOld);
    age(project_scratch / "kept" / "deep" / "recent.txt", 24h);
    // A whole old tree goes, even with a link inside to a fresh file: the link's own time counts.
    write_file(workflow_scratch / "stale" / "f.txt", "x");
    fs::create_symlink(data_scratch / "new.txt", workflow_scratch / "stale" / "link");
    age_tree(workflow_scratch / "stale", kOld);

    platform_test::LogCapture log;
    run_snapshot_gc_sweep(s.sources());

    EXPECT_FALSE(fs::exists(data_scratch / "old.txt"));
    EXPECT_TRUE(fs::exists(data_scratch / "new.txt"));
    EXPECT_TRUE(fs::exists(data_scratch / "ahead.txt"));
    EXPECT_TRUE(fs::exists(project_scratch / "kept" / "deep" / "recent.txt"));
    EXPECT_FALSE(fs::exists(workflow_scratch / "stale"));
    EXPECT_TRUE(fs::exists(data_scratch / "new.txt")) << "the link's target is untouched";
    EXPECT_TRUE(log.matching({"WARN"}).empty()) << "missing scratch folders and worktrees are no error";
}

// The loop sweeps at once and then every hour of its clock; missed hours are not made up.
TEST(SnapshotGc, TheLoopSweepsAtOnceAndThenHourly)
{
    Stores s;
    std::mutex mutex;
    std::condition_variable_any advanced;
    auto now = std::chrono::steady_clock::time_point {} + 100h;
    const supervise::LoopClock clock {
        .now = [&] {
            std::lock_guard lock(mutex);
            return now;
        },
        .sleep_until = [&](std::chrono::steady_clock::time_point until, std::stop_token stop) {
            std::unique_lock lock(mutex);
            return advanced.wait(lock, stop, [&] { return now >= until; });
        },
    };
    const auto advance = [&](std::chrono::nanoseconds by) {
        {
            std::lock_guard lock(mutex);
            now += by;
        }
        advanced.notify_all();
    };
    const auto wait_for = [&](const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 60s; // bounds a hang only
        while (!done() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        return done();
    };
    const auto scratch = s.data / "scratch";
    const auto stale_entry = [&](std::string_view name) {
        write_file(scratch / name, "x");
        age(scratch / name, kOld);
    };

    stale_entry("first");
    std::jthread loop([&](std::stop_token stop) { run_snapshot_gc(s.sources(), clock, stop); });
    ASSERT_TRUE(wait_for([&] { return !fs::exists(scratch / "first"); })) << "the first sweep runs at once";

    stale_entry("second");
    advance(59min);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(scratch / "second")) << "not before the hour";
    advance(1min);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(scratch / "second"); }));
    loop.request_stop();
}

TEST(SnapshotGc, NextTickSkipsMissedTicks)
{
    const auto t0 = std::chrono::steady_clock::time_point {} + 10h;
    struct Case {
        std::chrono::nanoseconds ran_for;
        std::chrono::nanoseconds next_after_start;
    };
    for (const auto& c : {Case {1min, 1h}, Case {1h, 1h}, Case {61min, 2h}, Case {5h + 1s, 6h}}) {
        SCOPED_TRACE(c.ran_for.count());
        EXPECT_EQ(supervise::next_tick_after(t0, t0 + c.ran_for, 1h), t0 + c.next_after_start);
    }
}

} // namespace
} // namespace vudivir_iduz::snapshot_gc

// Through the production boot: the booted host runs the clean-up at once.
namespace vudivir_iduz::snapshot_gc {
namespace {

TEST(SnapshotGcBoot, TheBootedHostAgesOutStaleScratchAtOnce)
{
    state::test::BootFolder folder;
    write_file(folder.data / "scratch" / "stale" / "f.txt", "x");
    age_tree(folder.data / "scratch" / "stale", kOld);
    write_file(folder.data / "scratch" / "fresh.txt", "x");
    auto state = state::start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    const auto give_up = std::chrono::steady_clock::now() + 60s; // bounds a hang only
    while (fs::exists(folder.data / "scratch" / "stale") && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(folder.data / "scratch" / "stale"));
    EXPECT_TRUE(fs::exists(folder.data / "scratch" / "fresh.txt"));
}

} // namespace
} // namespace vudivir_iduz::snapshot_gc
