#include "staging.h"

#include "platform/utf8.h"
#include "zerudur_snapshot/engine.h"
#include "git_runner.h"

#include "platform/log.h"
#include "platform/try.h"

#include <sys/stat.h>

namespace zerudur_snapshot {

namespace {

constexpr std::string_view kNoMagic = "::";

} // namespace

std::expected<std::vector<std::string>, SnapshotError> stage_worktree_changes(
    const SnapshotEngine& engine, const std::filesystem::path& worktree,
    const std::optional<std::filesystem::path>& index, std::stop_token stop)
{
    // The two listings only read the index and the worktree: they run side by side, which on a large
    // worktree halves the time a capture spends finding out that little changed. Each is finished
    // in turn on this thread; the second simply waits on a full pipe while the first is read.
    auto changed_run = KV_TRY(start_shadow_git(
        git_nul_list_run(engine, worktree, {"diff-files", "--name-only", "-z", "--", "."}, index), stop));
    auto untracked_run = KV_TRY(start_shadow_git(
        git_nul_list_run(engine, worktree, {"ls-files", "--others", "--exclude-standard", "-z", "--", "."}, index),
        stop));
    auto changed = KV_TRY(read_nul_list(finish_shadow_git(changed_run, stop)));
    auto untracked = KV_TRY(read_nul_list(finish_shadow_git(untracked_run, stop)));

    const std::unordered_set<std::string> untracked_set(untracked.begin(), untracked.end());
    std::vector<std::string> candidates = std::move(changed);
    candidates.insert(candidates.end(), std::make_move_iterator(untracked.begin()),
                      std::make_move_iterator(untracked.end()));
    if (candidates.empty())
        return candidates;

    const auto ignored = KV_TRY(ignored_among(engine, worktree, candidates, stop));
    if (!ignored.empty()) {
        // A tracked path that a newer ignore rule matches leaves the index; the file itself stays.
        const std::vector<std::string> ignored_paths(ignored.begin(), ignored.end());
        const GitRun remove {
            .args = shadow_git_args(engine, worktree, QuotePath::Keep,
                                    {"rm", "--cached", "-f", "--ignore-unmatch", "--pathspec-from-file=-",
                                     "--pathspec-file-nul"}),
            .working_folder = worktree,
            .environment = git_index_env(index),
            .input = nul_joined_pathspecs(ignored_paths),
        };
        KV_TRY(require_git_success(KV_TRY(run_shadow_git(remove, stop))));
    }

    std::vector<std::string> staged;
    staged.reserve(candidates.size());
    for (auto& candidate : candidates) {
        if (ignored.contains(candidate))
            continue;
        // A new file past the threshold stays out (a build artefact, a dataset); a tracked file that
        // grew stays in, and a path that cannot be inspected stays in so its removal is recorded.
        struct stat info {};
        const auto full = worktree / candidate;
        if (::stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)
            && static_cast<std::uint64_t>(info.st_size) > engine.large_file_threshold()
            && untracked_set.contains(candidate))
            continue;
        staged.push_back(std::move(candidate));
    }
    if (staged.empty())
        return staged;

    if (!index && stop.stop_requested())
        return std::unexpected(SnapshotError::cancelled());

    std::vector<std::string> add_command {"add"};
    if (index)
        add_command.emplace_back("--ignore-errors");
    for (const char* argument : {"--all", "--sparse", "--pathspec-from-file=-", "--pathspec-file-nul"})
        add_command.emplace_back(argument);
    const GitRun add {
        .args = shadow_git_args(engine, worktree, QuotePath::Keep, std::move(add_command)),
        .working_folder = worktree,
        .environment = git_index_env(index),
        .input = nul_joined_pathspecs(staged),
    };
    // The add into the capture index is never killed half-way: a torn capture index would make the
    // next capture record a wrong tree.
    auto output = KV_TRY(run_shadow_git(add, index ? stop : std::stop_token()));
    if (index && output.status.code() == 1) {
        const std::string message = platform::utf8_lossy(output.standard_error);
        platform::log::warn("zerudur_snapshot::engine::staging", "rewind staging skipped a path git could not index",
                            {{"stderr", std::string(platform::trim_unicode_whitespace(message))}});
        return staged;
    }
    KV_TRY(require_git_success(std::move(output)));
    return staged;
}

std::expected<std::unordered_set<std::string>, SnapshotError> ignored_among(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, const std::vector<std::string>& candidates,
    std::stop_token stop)
{
    if (candidates.empty())
        return std::unordered_set<std::string> {};

    std::vector<std::string> args {"-c", "core.quotepath=false"};
    struct stat info {};
    if (::stat((worktree / ".git").c_str(), &info) == 0) {
        // The worktree has its own repository (a folder, or a file for linked worktrees and
        // submodules): judge by its ignore files, exclude file and configured excludes. Read-only.
        for (const auto& argument : {std::string("-C"), worktree.native()})
            args.push_back(argument);
    } else {
        for (const auto& argument :
             {std::string("--git-dir"), shadow_repo_dir(engine, worktree).native(), std::string("--work-tree"),
              worktree.native()})
            args.push_back(argument);
    }
    for (const char* argument : {"check-ignore", "--no-index", "--stdin", "-z"})
        args.emplace_back(argument);

    // check-ignore refuses the literal magic, yet still reads a leading ':' as the start of magic (so
    // ":notes" would be judged as "notes"). An empty short magic, "::", ends the magic at once and
    // leaves every byte after it as the name; the listing echoes the name with that prefix.
    std::string input;
    for (const auto& candidate : candidates) {
        input += kNoMagic;
        input += candidate;
        input.push_back('\0');
    }
    const GitRun run {.args = std::move(args), .working_folder = worktree, .input = std::move(input)};
    const auto output = KV_TRY(run_shadow_git(run, std::move(stop)));
    const auto code = output.status.code();
    if (code && (*code == 0 || *code == 1)) {
        std::unordered_set<std::string> ignored;
        for (auto& listed : split_nul_list(output.standard_output)) {
            if (listed.starts_with(kNoMagic))
                listed.erase(0, kNoMagic.size());
            ignored.insert(std::move(listed));
        }
        return ignored;
    }
    return std::unexpected(SnapshotError::git("check-ignore exited " + std::to_string(code.value_or(-1)) + ": "
                                              + platform::utf8_lossy(output.standard_error)));
}

} // namespace zerudur_snapshot
