#include "staging.h"

#include "platform/utf8.h"
#include "zerudur_snapshot/engine.h"
#include "git_runner.h"

#include "platform/log.h"
#include "platform/try.h"

#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace zerudur_snapshot {

namespace {

constexpr std::string_view kNoMagic = "::";

// Updates the index for exactly the given paths, read literally from standard input ("update-index
// -z --stdin" takes names, not pathspecs): the cost grows with the number of paths, where pathspecs
// are each matched against every index entry. A nested repository is listed with a trailing slash
// and becomes a gitlink under its bare name.
std::expected<void, SnapshotError> update_index(const SnapshotEngine& engine, const std::filesystem::path& worktree,
                                                const std::optional<std::filesystem::path>& index,
                                                std::initializer_list<const char*> mode,
                                                const std::vector<std::string>& paths, std::stop_token stop)
{
    std::vector<std::string> command {"update-index"};
    command.insert(command.end(), mode.begin(), mode.end());
    command.emplace_back("-z");
    command.emplace_back("--stdin");
    std::string input;
    for (const auto& path : paths) {
        input += std::string_view(path).substr(0, path.ends_with('/') ? path.size() - 1 : path.size());
        input.push_back('\0');
    }
    // update-index frees its compression buffers after every path and glibc hands that memory back
    // to the system each time (the top of the heap passes the trim threshold), so each path paid for
    // growing the heap again: twenty times the cost of hashing the file. A high threshold keeps it.
    auto environment = git_index_env(index);
    environment.emplace_back("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=67108864");
    const GitRun run {
        .args = shadow_git_args(engine, worktree, QuotePath::Keep, std::move(command)),
        .working_folder = worktree,
        .environment = std::move(environment),
        .input = std::move(input),
    };
    KV_TRY(require_git_success(KV_TRY(run_shadow_git(run, std::move(stop)))));
    return {};
}

} // namespace

std::expected<std::vector<std::string>, SnapshotError> stage_worktree_changes(
    const SnapshotEngine& engine, const std::filesystem::path& worktree,
    const std::optional<std::filesystem::path>& index, std::stop_token stop)
{
    // One listing reads the index once and walks the worktree once: `-t` tags each path, "?" for a
    // new one, "C" or "R" for a tracked one that changed or went away (a deleted path comes twice).
    auto listed = KV_TRY(git_nul_list(
        engine, worktree, {"ls-files", "-t", "--modified", "--deleted", "--others", "--exclude-standard", "-z", "--", "."},
        index, stop));
    std::vector<std::string> candidates;
    std::vector<std::string> untracked;
    std::unordered_set<std::string> seen;
    for (auto& entry : listed) {
        if (entry.size() < 3 || entry[1] != ' ')
            return std::unexpected(SnapshotError::git("unexpected ls-files entry: " + platform::utf8_lossy(entry)));
        const bool is_new = entry[0] == '?';
        std::string path = entry.substr(2);
        if (!seen.insert(path).second)
            continue;
        (is_new ? untracked : candidates).push_back(std::move(path));
    }
    const std::unordered_set<std::string> untracked_set(untracked.begin(), untracked.end());
    candidates.insert(candidates.end(), std::make_move_iterator(untracked.begin()),
                      std::make_move_iterator(untracked.end()));
    if (candidates.empty())
        return candidates;

    const auto ignored = KV_TRY(ignored_among(engine, worktree, candidates, stop));
    if (!ignored.empty()) {
        // A tracked path that a newer ignore rule matches leaves the index; the file itself stays.
        // A path the index does not hold is passed over.
        std::vector<std::string> ignored_paths(ignored.begin(), ignored.end());
        KV_TRY(update_index(engine, worktree, index, {"--force-remove"}, ignored_paths, index ? stop : std::stop_token()));
    }

    std::vector<std::string> staged;
    staged.reserve(candidates.size());
    std::vector<std::string> unreadable;
    for (auto& candidate : candidates) {
        if (ignored.contains(candidate))
            continue;
        // A new file past the threshold stays out (a build artefact, a dataset); a tracked file that
        // grew stays in, and a path that cannot be inspected stays in so its removal is recorded.
        struct stat info {};
        const auto full = worktree / candidate;
        const bool inspected = ::stat(full.c_str(), &info) == 0;
        if (inspected && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > engine.large_file_threshold()
            && untracked_set.contains(candidate))
            continue;
        // A comparison skips a file it cannot read; the capture index rather fails whole than
        // record a tree that silently lacks it.
        if (index && inspected && S_ISREG(info.st_mode) && ::access(full.c_str(), R_OK) != 0) {
            unreadable.push_back(platform::utf8_lossy(candidate));
            continue;
        }
        staged.push_back(std::move(candidate));
    }
    if (!unreadable.empty()) {
        std::string names;
        for (const auto& name : unreadable)
            names += (names.empty() ? "" : ", ") + name;
        platform::log::warn("zerudur_snapshot::engine::staging", "rewind staging skipped a path git could not index",
                            {{"paths", names}});
    }
    if (staged.empty())
        return staged;

    if (!index && stop.stop_requested())
        return std::unexpected(SnapshotError::cancelled());

    // The update into the capture index is never killed half-way: a torn capture index would make
    // the next capture record a wrong tree.
    KV_TRY(update_index(engine, worktree, index, {"--add", "--remove", "--replace"}, staged,
                        index ? stop : std::stop_token()));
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
