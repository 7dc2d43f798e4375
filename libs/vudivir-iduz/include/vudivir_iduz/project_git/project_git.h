// Making a project folder a git repository before it is registered: the project commands call it
// on their blocking task when the operator opens a folder or creates a new project folder. Agents'
// snapshots, rewind and worktrees all need a repository, and an operator who points the window at
// a plain folder expects it to just work.
//
// It never fails its caller: a missing git, a refused `git init` or a folder already inside a work
// tree only leave a log line (target `vudivir_iduz::project_git`), and the project is registered in
// any case. A folder that sits inside another repository's work tree is left alone, so no nested
// repository appears inside the operator's own.
//
// Blocking (it waits for git); any thread that may block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::project_git {

inline constexpr std::string_view kLogTarget = "vudivir_iduz::project_git";

struct GitRun {
    int exit_code = -1; // -1 when a signal ended git
    std::string standard_output {};
    std::string standard_error {};
};

// `git` with the arguments in the folder, the inherited environment plus GIT_TERMINAL_PROMPT=0,
// standard input from the null device; none when git could not be started or waited for.
[[nodiscard]] std::optional<GitRun> run_git_blocking(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

// `git init` in the folder unless `git rev-parse --is-inside-work-tree` answers `true` there.
void ensure_project_git_repository(const std::filesystem::path& folder);

} // namespace vudivir_iduz::project_git
