#include "zerudur_snapshot/store_gc.h"

#include "git_runner.h"
#include "zerudur_snapshot/engine.h"

#include "platform/log.h"
#include "platform/try.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace zerudur_snapshot {

namespace {

constexpr std::string_view kLogTarget = "zerudur_snapshot::engine::store_gc";

SnapshotError errno_error(int error_number)
{
    return SnapshotError::io(std::error_code(error_number, std::system_category()));
}

// Links followed; any failure counts as "cannot be stat-ed".
bool can_stat(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_existing_directory(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The marker is outside input: only an absolute path with no "." or ".." parts may name a workflow
// worktree, so its project folder (three levels up) is the folder the path plainly says.
bool is_plain_isolated_worktree(const std::filesystem::path& path)
{
    if (!path.is_absolute())
        return false;
    for (const auto& part : path.relative_path()) {
        if (part == "." || part == "..")
            return false;
    }
    return is_isolated_worktree(path);
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int failure = errno;
            ::close(fd);
            return std::unexpected(failure);
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::expected<GitOutput, SnapshotError> run_git(std::vector<std::string> args, const std::filesystem::path& folder,
                                                std::optional<std::string> input = std::nullopt)
{
    const GitRun run {.args = std::move(args), .working_folder = folder, .environment = {}, .input = std::move(input)};
    return require_git_success(KV_TRY(run_shadow_git(run)));
}

// Does the project's git still list `worktree` among its worktrees?
std::expected<bool, SnapshotError> git_lists_worktree(const std::filesystem::path& project, const std::filesystem::path& worktree)
{
    const auto output = KV_TRY(run_git({"worktree", "list", "--porcelain", "-z"}, project));
    constexpr std::string_view kPrefix = "worktree ";
    for (const auto& piece : split_nul_list(output.standard_output)) {
        const std::string text = platform::utf8_lossy(piece);
        if (text.starts_with(kPrefix) && same_path(std::filesystem::path(text.substr(kPrefix.size())), worktree))
            return true;
    }
    return false;
}

} // namespace

bool same_path(const std::filesystem::path& left, const std::filesystem::path& right)
{
    return left.native() == right.native() || std::ranges::equal(left, right);
}

bool is_matching_store(const SnapshotEngine& engine, const SnapshotStoreEntry& entry)
{
    return same_path(snapshot_store_dir(engine, entry.worktree_root), entry.store_dir);
}

std::expected<std::vector<SnapshotStoreEntry>, SnapshotError> list_snapshot_stores(const SnapshotEngine& engine)
{
    const auto folder = engine.data_directory() / "snapshot";
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory)
            return std::vector<SnapshotStoreEntry> {};
        return std::unexpected(SnapshotError::io(error));
    }

    std::vector<SnapshotStoreEntry> stores;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            platform::log::warn(kLogTarget, "could not inspect a snapshot directory entry; skipping it",
                                {{"error", SnapshotError::io(error).to_string()}});
            break; // the iterator cannot go on past a failed step
        }
        const auto& path = it->path();
        std::error_code type_error;
        const auto status = it->symlink_status(type_error);
        if (type_error) {
            platform::log::warn(kLogTarget, "could not inspect a snapshot store; skipping it",
                                {{"snapshot", path}, {"error", SnapshotError::io(type_error).to_string()}});
            continue;
        }
        if (status.type() != std::filesystem::file_type::directory)
            continue;

        auto marker = read_whole_file(path / "worktree-root");
        if (!marker) {
            if (marker.error() == ENOENT)
                continue;
            platform::log::warn(kLogTarget, "could not read a snapshot store's worktree marker; skipping it",
                                {{"snapshot", path}, {"error", errno_error(marker.error()).to_string()}});
            continue;
        }
        if (!platform::is_valid_utf8(*marker)) {
            platform::log::warn(kLogTarget, "could not read a snapshot store's worktree marker; skipping it",
                                {{"snapshot", path}, {"error", "stream did not contain valid UTF-8"}});
            continue;
        }
        stores.push_back(SnapshotStoreEntry {.store_dir = path, .worktree_root = std::filesystem::path(std::move(*marker))});
    }
    return stores;
}

std::string prune_argument(std::chrono::nanoseconds grace)
{
    if (grace == std::chrono::nanoseconds::zero())
        return "--prune=now";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
    return "--prune=" + std::to_string(seconds) + ".seconds.ago";
}

std::unordered_map<std::string, bool> parse_batch_check(std::string_view output)
{
    const std::string text = platform::utf8_lossy(output);
    std::unordered_map<std::string, bool> exists;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) {
            platform::log::warn(kLogTarget, "skipping an unparseable cat-file --batch-check line", {{"line", line}});
            continue;
        }
        auto rest = line.substr(blank + 1);
        const auto second = rest.substr(0, rest.find(' '));
        exists[std::string(line.substr(0, blank))] = second != "missing";
    }
    return exists;
}

std::expected<void, SnapshotError> rewrite_timeline(const std::filesystem::path& timeline, const std::vector<TimelineRow>& rows,
                                                    const std::unordered_map<std::string, bool>& exists)
{
    auto present = [&](const std::string& id) {
        const auto found = exists.find(id);
        return found != exists.end() && found->second;
    };
    std::string content;
    for (const auto& row : rows) {
        bool keep = true;
        if (row.entry) {
            if (const auto* snapshot = std::get_if<SnapshotMeta>(&*row.entry))
                keep = present(snapshot->tree);
            else
                keep = present(std::get<RestoreMeta>(*row.entry).from);
        }
        if (keep) {
            content += row.line;
            content += '\n';
        }
    }

    auto temporary = timeline;
    temporary.replace_extension("jsonl.tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(errno_error(errno));
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            const int failure = put < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(errno_error(failure));
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::close(fd) != 0)
        return std::unexpected(errno_error(errno));
    if (::rename(temporary.c_str(), timeline.c_str()) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

std::expected<void, SnapshotError> gc_snapshot_store(SnapshotEngine& engine, const std::filesystem::path& worktree,
                                                     std::chrono::nanoseconds grace)
{
    const auto guard = engine.lock_worktree(worktree);
    if (!can_stat(shadow_repo_dir(engine, worktree) / "HEAD"))
        return {};

    KV_TRY(run_git(shadow_git_args(engine, worktree, QuotePath::Keep, {"gc", prune_argument(grace)}), worktree));

    const auto timeline = timeline_path(engine, worktree);
    const auto rows = KV_TRY(read_timeline(timeline));

    // Each id once, in row order: one cat-file run answers them all.
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& row : rows) {
        if (!row.entry)
            continue;
        const auto& id = std::holds_alternative<SnapshotMeta>(*row.entry) ? std::get<SnapshotMeta>(*row.entry).tree
                                                                           : std::get<RestoreMeta>(*row.entry).from;
        if (seen.insert(id).second)
            ids.push_back(id);
    }

    std::unordered_map<std::string, bool> exists;
    if (!ids.empty()) {
        std::string input;
        for (const auto& id : ids) {
            input += id;
            input += '\n';
        }
        const auto output = KV_TRY(run_git(shadow_git_args(engine, worktree, QuotePath::Keep, {"cat-file", "--batch-check"}), worktree,
                                           std::move(input)));
        exists = parse_batch_check(output.standard_output);
    }
    return rewrite_timeline(timeline, rows, exists);
}

std::expected<std::vector<std::filesystem::path>, SnapshotError> list_live_isolated_worktrees(const SnapshotEngine& engine)
{
    std::vector<std::filesystem::path> live;
    for (auto& entry : KV_TRY(list_snapshot_stores(engine))) {
        if (is_plain_isolated_worktree(entry.worktree_root) && is_existing_directory(entry.worktree_root)
            && is_matching_store(engine, entry))
            live.push_back(std::move(entry.worktree_root));
    }
    return live;
}

std::expected<std::uint64_t, SnapshotError> prune_removed_worktree_stores(SnapshotEngine& engine)
{
    const auto stores = KV_TRY(list_snapshot_stores(engine));
    std::optional<SnapshotError> first_error;
    auto remember = [&](SnapshotError error) {
        if (!first_error)
            first_error = std::move(error);
    };

    std::uint64_t removed = 0;
    for (const auto& entry : stores) {
        const auto& worktree = entry.worktree_root;
        if (!is_plain_isolated_worktree(worktree) || can_stat(worktree) || !is_matching_store(engine, entry))
            continue;

        // Checked again under the lock and once more right before the deletion: a worktree created
        // again meanwhile keeps its store.
        const auto guard = engine.lock_worktree(worktree);
        if (can_stat(worktree))
            continue;
        const auto project = *isolated_worktree_project_root(worktree);
        if (!is_existing_directory(project))
            continue;
        auto listed = git_lists_worktree(project, worktree);
        if (!listed) {
            remember(std::move(listed.error()));
            continue;
        }
        if (*listed || can_stat(worktree))
            continue;

        std::error_code error;
        std::filesystem::remove_all(entry.store_dir, error);
        if (error)
            remember(SnapshotError::io(error));
        else
            ++removed;
    }
    if (first_error)
        return std::unexpected(std::move(*first_error));
    return removed;
}

} // namespace zerudur_snapshot
