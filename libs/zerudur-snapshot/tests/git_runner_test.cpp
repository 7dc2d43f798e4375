#include "fixture.h"
#include "git_runner.h"

#include <gtest/gtest.h>

namespace zerudur_snapshot {
namespace {

using namespace std::string_literals;

TEST(GitOutputReadersTest, SplitTrimAndJoin)
{
    EXPECT_EQ(split_nul_list("a\0\0b\0"s), (std::vector<std::string> {"a", "b"}));
    // Names git lists go back to git: bytes that are not UTF-8 stay as they are.
    EXPECT_EQ(split_nul_list("caf\xC3\xA9\0bad\xFF\0"s), (std::vector<std::string> {"caf\xC3\xA9", "bad\xFF"}));
    EXPECT_EQ(trimmed_output_text("4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"),
              std::optional<std::string>("4b825dc642cb6eb9a060e54bf8d69288fbee4904"));
    EXPECT_EQ(trimmed_output_text("\n"), std::nullopt);
    EXPECT_EQ(nul_joined_pathspecs({}), "");
    EXPECT_EQ(nul_joined_pathspecs({"a b", ":c\n*"}), ":(literal)a b\0:(literal):c\n*\0"s);
}

TEST(GitOutputReadersTest, NumstatLines)
{
    struct Case {
        std::string_view name, line;
        std::optional<NumstatLine> expected;
    };
    const Case cases[] = {
        {"counts", "3\t1\tsrc/a.txt", NumstatLine {3, 1, "src/a.txt"}},
        {"binary", "-\t-\timg.png", NumstatLine {0, 0, "img.png"}},
        {"plus sign", "+3\t0\ta", NumstatLine {3, 0, "a"}},
        {"tab in path", "1\t2\ta\tb", NumstatLine {1, 2, "a\tb"}},
        {"too large", "99999999999999999999\t1\ta", NumstatLine {0, 1, "a"}},
        {"one tab", "3\ta", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_numstat_line(c.line), c.expected);
    }
}

TEST(GitRunnerTest, ArgumentsForTheShadowRepository)
{
    SnapshotEngine engine("/data");
    const auto plain = shadow_git_args(engine, "/w", QuotePath::Keep, {"write-tree"});
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[0], "--git-dir");
    EXPECT_EQ(plain[1], shadow_repo_dir(engine, "/w").native());
    EXPECT_EQ(plain[2], "--work-tree");
    EXPECT_EQ(plain[3], "/w");
    EXPECT_EQ(plain[4], "write-tree");
    const auto quoted = shadow_git_args(engine, "/w", QuotePath::Disable, {"ls-files"});
    EXPECT_EQ(std::vector<std::string>(quoted.begin(), quoted.begin() + 3),
              (std::vector<std::string> {"-c", "core.quotepath=false", "--git-dir"}));
    EXPECT_TRUE(git_index_env(std::nullopt).empty());
    EXPECT_EQ(git_index_env("/r/index.preview"), (GitEnvironment {{"GIT_INDEX_FILE", "/r/index.preview"}}));
}

TEST(GitRunnerTest, FailureBeforeReadingInputReportsGitsOwnError)
{
    platform_test::TempDir temp;
    // Not a repository: git exits at once without reading the megabytes it was given, and with
    // more than a pipe's worth of input waiting the run must neither deadlock nor report the
    // broken pipe.
    const GitRun run {
        .args = {"--git-dir", (temp.path() / "missing").native(), "check-ignore", "--stdin"},
        .working_folder = temp.path(),
        .input = std::string(4 * 1024 * 1024, 'x'),
    };
    auto output = run_shadow_git(run);
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_FALSE(output->status.success());
    auto judged = require_git_success(*output);
    ASSERT_FALSE(judged.has_value());
    EXPECT_EQ(judged.error().kind, SnapshotErrorKind::Git);
    EXPECT_NE(judged.error().detail.find("not a git repository"), std::string::npos) << judged.error().detail;
}

TEST(GitRunnerTest, StartFailureIsIoAndAFiredTokenIsCancelled)
{
    platform_test::TempDir temp;
    auto missing_folder = run_shadow_git({.args = {"--version"}, .working_folder = temp.path() / "gone"});
    ASSERT_FALSE(missing_folder.has_value());
    EXPECT_EQ(missing_folder.error().kind, SnapshotErrorKind::Io);

    std::stop_source source;
    source.request_stop();
    auto cancelled = run_shadow_git({.args = {"--version"}, .working_folder = temp.path()}, source.get_token());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, SnapshotErrorKind::Cancelled);
}

} // namespace
} // namespace zerudur_snapshot
