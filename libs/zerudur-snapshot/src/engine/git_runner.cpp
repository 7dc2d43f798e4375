#include "git_runner.h"

#include "platform/utf8.h"
#include "zerudur_snapshot/engine.h"

#include "platform/try.h"

#include <charconv>
#include <chrono>
#include <limits>

namespace zerudur_snapshot {

namespace {

// Outputs are bounded by the worktree listing; no cap, and a cancelled run is killed at once rather
// than asked politely, since nothing of its work is kept.
constexpr platform::RunLimits kGitLimits {
    .kill_grace = std::chrono::milliseconds(0),
    .stdout_cap = std::numeric_limits<std::size_t>::max(),
    .stderr_cap = std::numeric_limits<std::size_t>::max(),
};

SnapshotError from_process_error(const platform::ProcessError& error)
{
    if (error.kind == platform::ProcessErrorKind::Cancelled)
        return SnapshotError::cancelled();
    return SnapshotError::io_text(error.to_string());
}

} // namespace

std::expected<platform::Child, SnapshotError> start_shadow_git(const GitRun& run, std::stop_token stop)
{
    // A token that fired before the start must not leave a child behind, not even for a moment.
    if (stop.stop_requested())
        return std::unexpected(SnapshotError::cancelled());
    // A shadow-git run never waits on a credential prompt.
    GitEnvironment environment {{"GIT_TERMINAL_PROMPT", "0"}};
    environment.insert(environment.end(), run.environment.begin(), run.environment.end());
    const platform::ProcessOptions options {
        .program = "git",
        .args = run.args,
        .working_directory = run.working_folder,
        .environment = {.base = platform::EnvironmentBase::Inherit, .set = std::move(environment)},
        .stdin_mode = run.input ? platform::StreamMode::Pipe : platform::StreamMode::Null,
        .input = run.input.value_or(std::string()),
    };
    auto child = platform::spawn_process(options);
    if (!child)
        return std::unexpected(from_process_error(child.error()));
    return std::move(*child);
}

std::expected<GitOutput, SnapshotError> finish_shadow_git(platform::Child& child, std::stop_token stop)
{
    auto result = platform::run_child(child, kGitLimits, std::move(stop));
    if (!result)
        return std::unexpected(from_process_error(result.error()));
    return GitOutput {
        .standard_output = std::move(result->standard_output.bytes),
        .standard_error = std::move(result->standard_error.bytes),
        .status = result->exit.status,
    };
}

std::expected<GitOutput, SnapshotError> run_shadow_git(const GitRun& run, std::stop_token stop)
{
    auto child = KV_TRY(start_shadow_git(run, stop));
    return finish_shadow_git(child, std::move(stop));
}

std::expected<GitOutput, SnapshotError> require_git_success(GitOutput output)
{
    if (output.status.success())
        return output;
    return std::unexpected(SnapshotError::git(platform::utf8_lossy(output.standard_error)));
}

std::vector<std::string> shadow_git_args(const SnapshotEngine& engine, const std::filesystem::path& worktree,
                                         QuotePath quote_path, std::vector<std::string> command)
{
    std::vector<std::string> args;
    args.reserve(command.size() + 6);
    if (quote_path == QuotePath::Disable) {
        args.emplace_back("-c");
        args.emplace_back("core.quotepath=false");
    }
    args.emplace_back("--git-dir");
    args.push_back(shadow_repo_dir(engine, worktree).native());
    args.emplace_back("--work-tree");
    args.push_back(worktree.native());
    for (auto& argument : command)
        args.push_back(std::move(argument));
    return args;
}

GitEnvironment git_index_env(const std::optional<std::filesystem::path>& index)
{
    if (!index)
        return {};
    return {{"GIT_INDEX_FILE", index->native()}};
}

GitRun git_nul_list_run(const SnapshotEngine& engine, const std::filesystem::path& worktree,
                        std::vector<std::string> command, const std::optional<std::filesystem::path>& index)
{
    return GitRun {
        .args = shadow_git_args(engine, worktree, QuotePath::Disable, std::move(command)),
        .working_folder = worktree,
        .environment = git_index_env(index),
    };
}

std::expected<std::vector<std::string>, SnapshotError> read_nul_list(std::expected<GitOutput, SnapshotError> output)
{
    auto succeeded = KV_TRY(require_git_success(KV_TRY(std::move(output))));
    return split_nul_list(succeeded.standard_output);
}

std::expected<std::vector<std::string>, SnapshotError> git_nul_list(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, std::vector<std::string> command,
    const std::optional<std::filesystem::path>& index, std::stop_token stop)
{
    return read_nul_list(run_shadow_git(git_nul_list_run(engine, worktree, std::move(command), index), std::move(stop)));
}

std::vector<std::string> split_nul_list(std::string_view bytes)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        if (end > start)
            pieces.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::optional<std::string> trimmed_output_text(std::string_view bytes)
{
    const std::string decoded = platform::utf8_lossy(bytes);
    const std::string_view trimmed = platform::trim_unicode_whitespace(decoded);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

namespace {

std::uint64_t numstat_count(std::string_view field)
{
    if (!field.empty() && field.front() == '+')
        field.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size() || field.empty())
        return 0;
    return value;
}

} // namespace

std::optional<NumstatLine> parse_numstat_line(std::string_view line)
{
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    return NumstatLine {
        .added = numstat_count(line.substr(0, first)),
        .deleted = numstat_count(line.substr(first + 1, second - first - 1)),
        .path = std::string(line.substr(second + 1)),
    };
}

std::string literal_pathspec(std::string_view path)
{
    std::string spec = ":(literal)";
    spec += path;
    return spec;
}

std::string nul_joined_pathspecs(const std::vector<std::string>& paths)
{
    std::string buffer;
    for (const auto& path : paths) {
        buffer += literal_pathspec(path);
        buffer.push_back('\0');
    }
    return buffer;
}

} // namespace zerudur_snapshot
