#include "fixture.h"
#include "capture.h"
#include "git_runner.h"
#include "staging.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zerudur_snapshot {
namespace {

using testing::git_in;
using testing::read_file;
using testing::SnapshotFixture;
using testing::write_file;

std::vector<std::string> sorted(std::vector<std::string> paths)
{
    std::ranges::sort(paths);
    return paths;
}

SnapshotMeta last_snapshot(const std::vector<TimelineEntry>& rows)
{
    return std::get<SnapshotMeta>(rows.back());
}

// Lists a tree's paths, as the snapshot recorded them.
std::vector<std::string> tree_paths(const SnapshotFixture& f, const std::string& tree)
{
    const auto listing = git_in(f.worktree, {"--git-dir", f.repo().native(), "-c", "core.quotepath=false", "ls-tree",
                                             "-r", "-z", "--name-only", tree});
    return sorted(split_nul_list(listing));
}

TEST(CaptureTest, FirstCaptureThenEditsDeletionsRenamesAndBinaries)
{
    SnapshotFixture f;
    write_file(f.worktree / ".gitignore", "*.log\n");
    write_file(f.worktree / "keep.txt", "one\n");
    write_file(f.worktree / "gone.txt", "bye\n");
    write_file(f.worktree / "old/name.txt", "moving\n");
    write_file(f.worktree / "debug.log", "ignored\n");
    write_file(f.worktree / "odd name \"q\"\nline.txt", "odd\n");
    write_file(f.worktree / "exact.bin", std::string(SnapshotEngine::kLargeFileThreshold, 'e'));
    write_file(f.worktree / "huge.bin", std::string(3'000'000, 'h'));

    const auto first = f.capture("agent-1");
    const std::vector<std::string> first_paths {".gitignore", "exact.bin", "gone.txt", "keep.txt",
                                                "odd name \"q\"\nline.txt", "old/name.txt"};
    EXPECT_EQ(tree_paths(f, first), first_paths);
    ASSERT_EQ(f.rows().size(), 1u);
    const auto first_rows = f.rows();
    EXPECT_EQ(sorted(last_snapshot(first_rows).paths), first_paths);
    EXPECT_EQ(last_snapshot(first_rows).actor, "agent-1");
    EXPECT_GT(last_snapshot(first_rows).at_micros, 0);

    // Nothing changed: no tree, no row.
    auto unchanged = f.engine->capture(f.worktree, "agent-1", {});
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(*unchanged, std::nullopt);
    EXPECT_EQ(f.rows().size(), 1u);

    write_file(f.worktree / "keep.txt", "two\n");
    std::filesystem::remove(f.worktree / "gone.txt");
    std::filesystem::rename(f.worktree / "old/name.txt", f.worktree / "new-name.txt");
    write_file(f.worktree / "pic.png", std::string("\x89PNG\0\0\x01", 7));
    const auto second = f.capture("agent-2");
    const auto rows = f.rows();
    const auto& row = last_snapshot(rows);
    EXPECT_EQ(row.tree, second);
    EXPECT_EQ(sorted(row.paths), (std::vector<std::string> {"gone.txt", "keep.txt", "new-name.txt", "old/name.txt",
                                                            "pic.png"}));
    EXPECT_EQ(sorted(row.deleted), (std::vector<std::string> {"gone.txt", "old/name.txt"}));
    EXPECT_EQ(git_in(f.worktree, {"--git-dir", f.repo().native(), "cat-file", "-p", second + ":pic.png"}),
              std::string("\x89PNG\0\0\x01", 7));
    EXPECT_EQ(std::ranges::count(tree_paths(f, second), "huge.bin"), 0);
}

// Staging hands git literal names: a name that would be pathspec magic or a glob names only itself,
// a path that changes between file and folder moves over whole, a nested repository is recorded as
// a link to its commit, and a file touched without a change records nothing.
TEST(CaptureTest, LiteralNamesKindChangesAndNestedRepositories)
{
    SnapshotFixture f;
    write_file(f.worktree / ":(glob)*", "magic\n");
    write_file(f.worktree / "a*", "star\n");
    write_file(f.worktree / "ab", "plain\n");
    write_file(f.worktree / "swap", "file first\n");
    write_file(f.worktree / "dir/inner.txt", "folder first\n");
    write_file(f.worktree / "nested/readme", "nested\n");
    git_in(f.worktree / "nested", {"init", "-q"});
    git_in(f.worktree / "nested", {"add", "readme"});
    git_in(f.worktree / "nested", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "n"});
    const auto nested_head = git_in(f.worktree / "nested", {"rev-parse", "HEAD"});
    const auto first = f.capture();
    EXPECT_EQ(tree_paths(f, first), (std::vector<std::string> {":(glob)*", "a*", "ab", "dir/inner.txt", "nested", "swap"}));
    EXPECT_EQ(git_in(f.worktree, {"--git-dir", f.repo().native(), "rev-parse", first + ":nested"}), nested_head);

    write_file(f.worktree / "a*", "star changed\n");
    std::filesystem::remove(f.worktree / "swap");
    write_file(f.worktree / "swap/now-a-folder.txt", "folder\n");
    std::filesystem::remove_all(f.worktree / "dir");
    write_file(f.worktree / "dir", "now a file\n");
    const auto second = f.capture();
    EXPECT_EQ(tree_paths(f, second),
              (std::vector<std::string> {":(glob)*", "a*", "ab", "dir", "nested", "swap/now-a-folder.txt"}));
    EXPECT_EQ(git_in(f.worktree, {"--git-dir", f.repo().native(), "cat-file", "-p", second + ":ab"}), "plain\n");

    // Same bytes, new times: nothing to record.
    write_file(f.worktree / "ab", "plain\n");
    auto unchanged = f.engine->capture(f.worktree, "agent-1", {});
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(*unchanged, std::nullopt);
}

TEST(CaptureTest, TheProjectsOwnRepositoryJudgesIgnoresAndIsLeftUntouched)
{
    SnapshotFixture f;
    git_in(f.worktree, {"init", "-q"});
    write_file(f.worktree / ".git/info/exclude", "secret.env\n");
    write_file(f.worktree / "secret.env", "TOKEN=1\n");
    write_file(f.worktree / "main.c", "int main;\n");
    const auto before = testing::tree_contents(f.worktree / ".git", true);

    const auto tree = f.capture();
    EXPECT_EQ(tree_paths(f, tree), (std::vector<std::string> {"main.c"}));
    EXPECT_EQ(testing::tree_contents(f.worktree / ".git", true), before);
}

TEST(CaptureTest, AFileIgnoredLaterLeavesTheIndexOnceItChanges)
{
    SnapshotFixture f;
    write_file(f.worktree / "build.out", "v1\n");
    write_file(f.worktree / "src.txt", "s\n");
    f.capture();
    write_file(f.worktree / ".gitignore", "build.out\n");
    write_file(f.worktree / "build.out", "v2\n");
    const auto tree = f.capture();
    EXPECT_EQ(tree_paths(f, tree), (std::vector<std::string> {".gitignore", "src.txt"}));
    EXPECT_EQ(last_snapshot(f.rows()).paths, (std::vector<std::string> {".gitignore"}));
    EXPECT_TRUE(std::filesystem::exists(f.worktree / "build.out"));
}

TEST(CaptureTest, EmptyWorktreeAndOnlyALargeNewFileRecordNothing)
{
    SnapshotFixture f;
    auto empty = f.engine->capture(f.worktree, "a", {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, std::nullopt);

    write_file(f.worktree / "huge.bin", std::string(3'000'000, 'h'));
    auto large = f.engine->capture(f.worktree, "a", {});
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(*large, std::nullopt);
    EXPECT_TRUE(f.rows().empty());

    // A large file already tracked that grows is still staged.
    write_file(f.worktree / "grows.bin", "small");
    f.capture();
    write_file(f.worktree / "grows.bin", std::string(3'000'000, 'g'));
    f.capture();
    EXPECT_EQ(last_snapshot(f.rows()).paths, (std::vector<std::string> {"grows.bin"}));
}

TEST(CaptureTest, AFiredTokenChangesNothing)
{
    SnapshotFixture f;
    write_file(f.worktree / "a.txt", "a");
    std::stop_source source;
    source.request_stop();
    EXPECT_EQ(f.engine->capture(f.worktree, "a", source.get_token()).error().kind, SnapshotErrorKind::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(snapshot_store_dir(*f.engine, f.worktree)));

    // Fired while another capture holds the lock.
    auto held = f.engine->lock_worktree(f.worktree);
    EXPECT_EQ(f.engine->capture(f.worktree, "a", source.get_token()).error().kind, SnapshotErrorKind::Cancelled);
}

TEST(CaptureTest, AFailedRowIsRecoveredByTheNextCapture)
{
    SnapshotFixture f;
    write_file(f.worktree / "a.txt", "a");
    f.capture();
    const auto timeline = timeline_path(*f.engine, f.worktree);
    std::filesystem::rename(timeline, f.temp.path() / "saved.jsonl");
    std::filesystem::create_directories(timeline); // a folder where the file should be

    write_file(f.worktree / "b.txt", "b");
    auto failed = f.engine->capture(f.worktree, "a", {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, SnapshotErrorKind::Io);

    std::filesystem::remove(timeline);
    std::filesystem::rename(f.temp.path() / "saved.jsonl", timeline);
    write_file(f.worktree / "c.txt", "c");
    const auto tree = f.capture();
    EXPECT_EQ(tree_paths(f, tree), (std::vector<std::string> {"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(last_snapshot(f.rows()).paths, (std::vector<std::string> {"c.txt"}));
}

TEST(StagingTest, CheckIgnoreFailureNamesItsExitCode)
{
    SnapshotFixture f;
    ASSERT_TRUE(open_snapshot_store(*f.engine, f.worktree).has_value());
    // A `.git` file that points nowhere makes the project's git fail with 128.
    write_file(f.worktree / ".git", "gitdir: /no/such/place\n");
    auto ignored = ignored_among(*f.engine, f.worktree, {"a.txt"});
    ASSERT_FALSE(ignored.has_value());
    EXPECT_EQ(ignored.error().kind, SnapshotErrorKind::Git);
    EXPECT_TRUE(ignored.error().detail.starts_with("check-ignore exited 128: ")) << ignored.error().detail;
}

} // namespace
} // namespace zerudur_snapshot
