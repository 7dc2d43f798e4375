#include "diff.h"

#include "platform/utf8.h"
#include "zerudur_snapshot/engine.h"
#include "git_runner.h"
#include "staging.h"

#include "platform/try.h"

#include <unordered_map>

namespace zerudur_snapshot {

bool is_snapshot_id(std::string_view id)
{
    if (id.size() != 40 && id.size() != 64)
        return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::expected<void, SnapshotError> check_scope(const std::optional<std::vector<std::string>>& scope)
{
    if (!scope)
        return {};
    for (const auto& raw : *scope) {
        const std::string path = to_forward_slashes(raw);
        bool escapes = !path.empty() && path.front() == '/';
        std::size_t start = 0;
        while (!escapes && start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            escapes = std::string_view(path).substr(start, end - start) == "..";
            start = end + 1;
        }
        if (escapes)
            return std::unexpected(SnapshotError::outside_workspace(platform::utf8_lossy(raw)));
    }
    return {};
}

std::expected<bool, SnapshotError> snapshot_exists(const SnapshotEngine& engine, const std::filesystem::path& worktree,
                                                   std::string_view tree, std::stop_token stop)
{
    const GitRun run {
        .args = shadow_git_args(engine, worktree, QuotePath::Keep, {"cat-file", "-e", "--end-of-options", std::string(tree)}),
        .working_folder = worktree,
    };
    const auto output = KV_TRY(run_shadow_git(run, std::move(stop)));
    return output.status.success();
}

namespace {

std::vector<std::string> pathspecs_of(const std::optional<std::vector<std::string>>& scope)
{
    if (!scope)
        return {"."};
    std::vector<std::string> specs;
    specs.reserve(scope->size());
    // A scoped path is a file name, never a pattern: "*.txt" must not reach b.txt.
    for (const auto& path : *scope)
        specs.push_back(literal_pathspec(to_forward_slashes(path)));
    return specs;
}

} // namespace

std::expected<std::vector<PathChange>, SnapshotError> diff_against_snapshot(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, std::string_view tree,
    const std::optional<std::vector<std::string>>& scope, std::stop_token stop)
{
    const auto preview = seed_preview_index(shadow_repo_dir(engine, worktree));
    KV_TRY(stage_worktree_changes(engine, worktree, preview.path(), stop));

    const auto specs = pathspecs_of(scope);
    const auto diff_run = [&](std::string_view format) -> std::expected<GitOutput, SnapshotError> {
        // NUL-terminated records: with line output git would quote paths holding quotes, tabs,
        // backslashes or line breaks, and a restore would then delete or rewrite the wrong name.
        std::vector<std::string> command {"diff", "--no-ext-diff", "--cached", std::string(format), "--no-renames", "-z",
                                          "--end-of-options", std::string(tree), "--"};
        command.insert(command.end(), specs.begin(), specs.end());
        const GitRun run {
            .args = shadow_git_args(engine, worktree, QuotePath::Disable, std::move(command)),
            .working_folder = worktree,
            .environment = git_index_env(preview.path()),
        };
        return require_git_success(KV_TRY(run_shadow_git(run, stop)));
    };

    // --name-status -z: status and path alternate as NUL-terminated fields.
    const auto statuses = KV_TRY(diff_run("--name-status"));
    std::unordered_map<std::string, ChangeKind> kinds;
    const auto status_fields = split_nul_list(statuses.standard_output);
    for (std::size_t i = 0; i + 1 < status_fields.size(); i += 2) {
        const auto& status = status_fields[i];
        ChangeKind kind = ChangeKind::Modified;
        if (status.starts_with('A'))
            kind = ChangeKind::Added;
        else if (status.starts_with('D'))
            kind = ChangeKind::Deleted;
        kinds[status_fields[i + 1]] = kind;
    }

    // --numstat -z: "<added>\t<deleted>\t<path>" per NUL-terminated record.
    const auto counts = KV_TRY(diff_run("--numstat"));
    std::vector<PathChange> changes;
    for (const auto& record : split_nul_list(counts.standard_output)) {
        auto line = parse_numstat_line(record);
        if (!line)
            continue;
        const auto found = kinds.find(line->path);
        changes.push_back({
            .path = std::move(line->path),
            .kind = found == kinds.end() ? ChangeKind::Modified : found->second,
            .added = line->added,
            .deleted = line->deleted,
        });
    }
    if (changes.empty())
        return changes;

    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const auto& change : changes)
        paths.push_back(change.path);
    const auto ignored = KV_TRY(ignored_among(engine, worktree, paths, stop));
    std::erase_if(changes, [&](const PathChange& change) { return ignored.contains(change.path); });
    return changes;
}

std::uint64_t sum_numstat_lines(std::string_view output)
{
    const std::string decoded = platform::utf8_lossy(output);
    std::uint64_t total = 0;
    std::size_t start = 0;
    while (start < decoded.size()) {
        std::size_t end = decoded.find('\n', start);
        if (end == std::string::npos)
            end = decoded.size();
        std::string_view line(decoded.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (const auto parsed = parse_numstat_line(line))
            total += parsed->added + parsed->deleted;
    }
    return total;
}

std::expected<std::string, SnapshotError> SnapshotEngine::preview_tree(const std::filesystem::path& worktree)
{
    auto guard = lock_worktree(worktree);
    KV_TRY(open_snapshot_store(*this, worktree));
    const auto preview = seed_preview_index(shadow_repo_dir(*this, worktree));
    KV_TRY(stage_worktree_changes(*this, worktree, preview.path()));
    const GitRun write_tree {
        .args = shadow_git_args(*this, worktree, QuotePath::Keep, {"write-tree"}),
        .working_folder = worktree,
        .environment = git_index_env(preview.path()),
    };
    const auto output = KV_TRY(require_git_success(KV_TRY(run_shadow_git(write_tree))));
    auto tree = trimmed_output_text(output.standard_output);
    if (!tree)
        return std::unexpected(SnapshotError::git("write-tree succeeded but printed no tree id"));
    return std::move(*tree);
}

std::expected<std::uint64_t, SnapshotError> SnapshotEngine::diff_numstat(const std::filesystem::path& worktree,
                                                                         std::string_view from_tree,
                                                                         std::string_view to_tree)
{
    auto guard = lock_worktree(worktree);
    if (!KV_TRY(snapshot_exists(*this, worktree, from_tree)))
        return std::unexpected(SnapshotError::no_such_snapshot(std::string(from_tree)));
    const GitRun run {
        .args = shadow_git_args(*this, worktree, QuotePath::Disable,
                                {"diff", "--no-ext-diff", "--no-renames", "--numstat", "--end-of-options",
                                 std::string(from_tree), std::string(to_tree), "--"}),
        .working_folder = worktree,
    };
    const auto output = KV_TRY(require_git_success(KV_TRY(run_shadow_git(run))));
    return sum_numstat_lines(output.standard_output);
}

} // namespace zerudur_snapshot
