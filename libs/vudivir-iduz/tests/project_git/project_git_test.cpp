#include "vudivir_iduz/project_git/project_git.h"

#include <platform_test/log_capture.h>
#include <platform_test/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vudivir_iduz::project_git {
namespace {

namespace fs = std::filesystem;

bool has_line(const std::vector<std::string>& lines, std::string_view text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Each case prepares a folder under a fresh temporary root and checks where `.git` ends up and what
// the step logged.
TEST(EnsureProjectGitRepository, InitialisesOnlyFoldersOutsideAWorkTree)
{
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path&)> prepare; // answers the folder to hand the step
        bool own_repository;                              // `.git` inside the folder afterwards
        std::string logged;                               // a text one log line carries, or empty for silence
    };
    const std::vector<Case> cases {
        {"a plain folder",
            [](const fs::path& root) {
                fs::create_directories(root / "plain");
                return root / "plain";
            },
            true, "initialized a git repository for the project"},
        {"the top of a repository",
            [](const fs::path& root) {
                fs::create_directories(root / "top");
                EXPECT_EQ(run_git_blocking(root / "top", {"init"})->exit_code, 0);
                return root / "top";
            },
            true, ""},
        {"a subfolder of a work tree",
            [](const fs::path& root) {
                fs::create_directories(root / "outer" / "inner");
                EXPECT_EQ(run_git_blocking(root / "outer", {"init"})->exit_code, 0);
                return root / "outer" / "inner";
            },
            false, ""},
        {"a folder inside a repository's .git folder",
            [](const fs::path& root) {
                fs::create_directories(root / "repo");
                EXPECT_EQ(run_git_blocking(root / "repo", {"init"})->exit_code, 0);
                fs::create_directories(root / "repo" / ".git" / "scratch");
                return root / "repo" / ".git" / "scratch";
            },
            true, "initialized a git repository for the project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        const auto folder = c.prepare(dir.path());
        platform_test::LogCapture capture;
        ensure_project_git_repository(folder);
        const auto lines = capture.lines();
        EXPECT_EQ(fs::exists(folder / ".git"), c.own_repository);
        if (c.logged.empty()) {
            EXPECT_FALSE(has_line(lines, "vudivir_iduz::project_git"));
        } else {
            EXPECT_TRUE(has_line(lines, c.logged));
        }
    }
}

// A folder git cannot work in: the refused `init` is a warning carrying git's own words, never a
// failure of the caller.
TEST(EnsureProjectGitRepository, AFailedInitIsAWarningWithGitsError)
{
    platform_test::TempDir dir;
    const auto folder = dir.path() / "locked";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (std::ofstream(folder / "probe").is_open())
        GTEST_SKIP() << "the folder stays writable (running as root)";
    platform_test::LogCapture capture;
    ensure_project_git_repository(folder);
    const auto lines = capture.lines();
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(folder / ".git"));
    EXPECT_TRUE(has_line(lines, "could not initialize a git repository for the project"));
    EXPECT_TRUE(has_line(lines, "detail="));
}

// A folder that does not exist: git cannot start there, so the step says so once and returns.
TEST(EnsureProjectGitRepository, AFolderGitCannotRunInIsLoggedOnce)
{
    platform_test::TempDir dir;
    platform_test::LogCapture capture;
    ensure_project_git_repository(dir.path() / "missing");
    const auto lines = capture.lines();
    EXPECT_TRUE(has_line(lines, "git could not run in this folder, so it is not being initialized as a repo"));
}

} // namespace
} // namespace vudivir_iduz::project_git
