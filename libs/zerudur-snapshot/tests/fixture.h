// Shared by the snapshot tests: a data directory and a worktree in one temporary folder, real files
// and real git.
#pragma once

#include "platform_test/files.h"
#include "platform_test/temp_dir.h"
#include "zerudur_snapshot/engine.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_snapshot::testing {

using platform_test::read_file;
using platform_test::write_file;
// Runs git in `folder` with the arguments; fails the test on a non-zero exit. Returns stdout.
std::string git_in(const std::filesystem::path& folder, const std::vector<std::string>& args);
// Every regular file under `root` (relative path -> content), skipping the `.git` folder unless asked.
[[nodiscard]] std::map<std::string, std::string> tree_contents(const std::filesystem::path& root,
                                                               bool include_git = false);

struct SnapshotFixture {
    platform_test::TempDir temp;
    std::filesystem::path data = temp.path() / "data";
    std::filesystem::path worktree = temp.path() / "project";
    std::shared_ptr<SnapshotEngine> engine;

    SnapshotFixture();
    [[nodiscard]] std::filesystem::path repo() const { return shadow_repo_dir(*engine, worktree); }
    [[nodiscard]] std::vector<TimelineEntry> rows() const;
    std::string capture(std::string_view actor = "agent-1");
};

} // namespace zerudur_snapshot::testing
