// The single way the snapshot subsystem runs git: the `git` program on the search path, started with
// an exact argument vector (never a shell), a working folder and extra environment, fed optional
// standard input, with both outputs collected whole. The runner knows nothing of snapshots; the
// command lines belong to their callers. It runs on the calling thread and writes no log lines.
//
// Cancellation: a run given a stop token that fires is killed (SIGKILL to its group) and reaped, and
// yields `SnapshotErrorKind::Cancelled`; a killed git may leave its lock files in the shadow repository,
// which the cancelled operation removes (`clear_stale_git_locks`). Without a token a run cannot be
// stopped from outside, which is how the steps that must never be cut half-way are run.
#pragma once

#include "platform/process.h"
#include "zerudur_snapshot/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerudur_snapshot {

class SnapshotEngine;

using GitEnvironment = std::vector<std::pair<std::string, std::string>>;

struct GitRun {
    std::vector<std::string> args {}; // everything after the program name
    std::filesystem::path working_folder {};
    GitEnvironment environment {}; // added on top of this process's environment; nothing is removed
    std::optional<std::string> input {}; // absent: git's standard input is the null device
};

struct GitOutput {
    std::string standard_output {};
    std::string standard_error {};
    platform::ExitStatus status {};
};

enum class QuotePath : std::uint8_t {
    Keep,    // git's default path quoting (commands that print no paths, or read them from stdin)
    Disable, // `-c core.quotepath=false`, so listed paths come out unquoted
};

// Runs git to its end. A non-zero exit status is not an error here: see `require_git_success`.
[[nodiscard]] std::expected<GitOutput, SnapshotError> run_shadow_git(const GitRun& run, std::stop_token stop = {});

// The two halves of `run_shadow_git`, for a caller that lets two read-only runs overlap: start both,
// then finish each in turn. A started run that is dropped unfinished is killed and reaped.
[[nodiscard]] std::expected<platform::Child, SnapshotError> start_shadow_git(const GitRun& run, std::stop_token stop = {});
[[nodiscard]] std::expected<GitOutput, SnapshotError> finish_shadow_git(platform::Child& child, std::stop_token stop = {});

// The output unchanged on success; otherwise `Git` with git's standard error (lossy UTF-8, untrimmed).
[[nodiscard]] std::expected<GitOutput, SnapshotError> require_git_success(GitOutput output);

// [-c core.quotepath=false] --git-dir <repo> --work-tree <worktree as given> <command...>
[[nodiscard]] std::vector<std::string> shadow_git_args(const SnapshotEngine& engine, const std::filesystem::path& worktree,
                                                       QuotePath quote_path, std::vector<std::string> command);

// GIT_INDEX_FILE=<index> when an alternate index is given, otherwise nothing.
[[nodiscard]] GitEnvironment git_index_env(const std::optional<std::filesystem::path>& index);

// Runs a `-z` listing on the shadow repository (quote-path disabled) and returns its paths.
[[nodiscard]] std::expected<std::vector<std::string>, SnapshotError> git_nul_list(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, std::vector<std::string> command,
    const std::optional<std::filesystem::path>& index, std::stop_token stop = {});
// The run `git_nul_list` makes, and the reading of its output, for callers that start it themselves.
[[nodiscard]] GitRun git_nul_list_run(const SnapshotEngine& engine, const std::filesystem::path& worktree,
                                      std::vector<std::string> command, const std::optional<std::filesystem::path>& index);
[[nodiscard]] std::expected<std::vector<std::string>, SnapshotError> read_nul_list(
    std::expected<GitOutput, SnapshotError> output);

// Split at NUL, empty pieces dropped. The pieces are git's bytes unchanged: a file name that is not
// UTF-8 must reach the next git run exactly as git listed it, or git no longer finds that file.
[[nodiscard]] std::vector<std::string> split_nul_list(std::string_view bytes);
// Lossy UTF-8 trimmed of Unicode white space; nothing when nothing is left.
[[nodiscard]] std::optional<std::string> trimmed_output_text(std::string_view bytes);

struct NumstatLine {
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
    std::string path {};
    friend bool operator==(const NumstatLine&, const NumstatLine&) = default;
};

// "<added>\t<deleted>\t<path>"; a count that does not read as a number (git's "-" for binary files)
// counts as 0. Fewer than three fields: nothing.
[[nodiscard]] std::optional<NumstatLine> parse_numstat_line(std::string_view line);

// ":(literal)" and the path's bytes: a name that starts with ':' or holds "*?[" names only itself.
[[nodiscard]] std::string literal_pathspec(std::string_view path);

// Each path as a literal pathspec followed by one NUL: standard input for "--pathspec-from-file=-"
// with "--pathspec-file-nul", so line breaks and quotes in names travel unchanged.
[[nodiscard]] std::string nul_joined_pathspecs(const std::vector<std::string>& paths);

} // namespace zerudur_snapshot
