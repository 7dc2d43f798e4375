#include "fixture.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zerudur_snapshot::testing {

std::string git_in(const std::filesystem::path& folder, const std::vector<std::string>& args)
{
    auto output = platform::run_process({.program = "git", .args = args, .working_directory = folder});
    EXPECT_TRUE(output.has_value());
    if (!output)
        return {};
    EXPECT_TRUE(output->exit.status.success()) << output->standard_error.bytes;
    return output->standard_output.bytes;
}

std::map<std::string, std::string> tree_contents(const std::filesystem::path& root, bool include_git)
{
    std::map<std::string, std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        if (!include_git && it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files[std::filesystem::relative(it->path(), root).string()] = read_file(it->path());
    }
    return files;
}

SnapshotFixture::SnapshotFixture()
    : engine(std::make_shared<SnapshotEngine>(data))
{
    std::filesystem::create_directories(worktree);
}

std::vector<TimelineEntry> SnapshotFixture::rows() const
{
    auto entries = engine->timeline(worktree);
    EXPECT_TRUE(entries.has_value());
    return entries.value_or(std::vector<TimelineEntry> {});
}

std::string SnapshotFixture::capture(std::string_view actor)
{
    auto tree = engine->capture(worktree, actor, {});
    EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().to_string());
    EXPECT_TRUE(tree && tree->has_value()) << "capture recorded nothing";
    return tree && *tree ? **tree : std::string();
}

} // namespace zerudur_snapshot::testing
