#include "zerudur_snapshot/engine.h"

#include "platform/utf8.h"
#include "git_runner.h"

#include "platform/blake3.h"
#include "platform/guarded.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zerudur_snapshot {

namespace {

constexpr std::string_view kLogTarget = "zerudur_snapshot::engine::engine";
constexpr std::string_view kReadyMarker = ".zerudur-ready";

// Written into every shadow repository, in this order. Line-ending conversion and fsmonitor hooks
// would make a snapshot differ from the bytes on disk or run programs on our behalf.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kShadowConfig {{
    {"core.autocrlf", "false"},
    {"core.longpaths", "true"},
    {"core.symlinks", "true"},
    {"core.fsmonitor", "false"},
}};

SnapshotError errno_error(int error_number)
{
    return SnapshotError::io(std::error_code(error_number, std::system_category()));
}

} // namespace

class WorktreeLockTable {
public:
    platform::Guarded<std::unordered_map<std::string, std::weak_ptr<WorktreeLock>>> locks;
};

// A mutex-and-queue lock rather than std::mutex: it is released from whichever thread drops the
// guard, waiting for it can give up when a stop is requested, and it is handed to waiters in the
// order they asked (a capture queued behind a rewind runs before a later one).
//
// Every guard and every waiter holds the lock through a shared pointer and the table only weakly,
// so the lock is destroyed, and leaves the table, once nobody holds or waits for it.
class WorktreeLock {
public:
    WorktreeLock(std::shared_ptr<WorktreeLockTable> table, std::string key)
        : m_table(std::move(table))
        , m_key(std::move(key))
    {
    }
    WorktreeLock(const WorktreeLock&) = delete;
    WorktreeLock& operator=(const WorktreeLock&) = delete;

    ~WorktreeLock()
    {
        // A newer lock may already stand in this one's place (made once this one had no owner left).
        m_table->locks.with_lock([&](auto& locks) {
            if (const auto found = locks.find(m_key); found != locks.end() && found->second.expired())
                locks.erase(found);
        });
    }

    void lock() { (void)lock_unless_stopped({}); }

    bool lock_unless_stopped(std::stop_token stop)
    {
        std::unique_lock guard(m_mutex);
        const std::uint64_t ticket = m_next_ticket++;
        m_waiting.push_back(ticket);
        if (!m_changed.wait(guard, stop, [&] { return !m_held && m_waiting.front() == ticket; })) {
            m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), ticket));
            guard.unlock();
            // The one behind may now be first in line.
            m_changed.notify_all();
            return false;
        }
        m_waiting.pop_front();
        m_held = true;
        return true;
    }

    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        // Every waiter checks whether it is first in line; only that one takes the lock.
        m_changed.notify_all();
    }

    [[nodiscard]] std::size_t waiters()
    {
        std::lock_guard guard(m_mutex);
        return m_waiting.size();
    }

private:
    const std::shared_ptr<WorktreeLockTable> m_table;
    const std::string m_key;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_held = false;
    std::uint64_t m_next_ticket = 0;
    std::deque<std::uint64_t> m_waiting;
};

WorktreeGuard::WorktreeGuard(std::shared_ptr<WorktreeLock> lock)
    : m_lock(std::move(lock))
{
}

WorktreeGuard& WorktreeGuard::operator=(WorktreeGuard&& other) noexcept
{
    if (this != &other) {
        release();
        m_lock = std::move(other.m_lock);
    }
    return *this;
}

WorktreeGuard::~WorktreeGuard()
{
    release();
}

void WorktreeGuard::release()
{
    if (auto lock = std::exchange(m_lock, nullptr))
        lock->unlock();
}

SnapshotEngine::SnapshotEngine(std::filesystem::path data_directory)
    : m_data_directory(std::move(data_directory))
    , m_locks(std::make_shared<WorktreeLockTable>())
{
}

SnapshotEngine::~SnapshotEngine() = default;

std::shared_ptr<WorktreeLock> SnapshotEngine::lock_for(const std::filesystem::path& worktree)
{
    const std::string key = shadow_repo_dir(*this, worktree).native();
    return m_locks->locks.with_lock([&](auto& locks) {
        auto& slot = locks[key];
        auto lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<WorktreeLock>(m_locks, key);
            slot = lock;
        }
        return lock;
    });
}

std::size_t SnapshotEngine::worktree_locks_for_testing() const
{
    return m_locks->locks.with_lock([](const auto& locks) { return locks.size(); });
}

std::size_t SnapshotEngine::lock_waiters_for_testing(const std::filesystem::path& worktree)
{
    return lock_for(worktree)->waiters();
}

WorktreeGuard SnapshotEngine::lock_worktree(const std::filesystem::path& worktree)
{
    auto lock = lock_for(worktree);
    lock->lock();
    return WorktreeGuard(std::move(lock));
}

std::expected<WorktreeGuard, SnapshotError> SnapshotEngine::lock_or_cancel(const std::filesystem::path& worktree,
                                                                           std::stop_token stop)
{
    if (stop.stop_requested())
        return std::unexpected(SnapshotError::cancelled());
    auto lock = lock_for(worktree);
    if (!lock->lock_unless_stopped(std::move(stop)))
        return std::unexpected(SnapshotError::cancelled());
    return WorktreeGuard(std::move(lock));
}

std::expected<std::vector<TimelineEntry>, SnapshotError> SnapshotEngine::timeline(
    const std::filesystem::path& worktree) const
{
    return read_timeline_entries(timeline_path(*this, worktree));
}

std::string canonical_worktree_text(const std::filesystem::path& worktree)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(worktree, error);
    // A vanished worktree keeps the key of its literal path, so its store can still be found.
    if (error)
        return platform::utf8_lossy(worktree.native());
    return platform::utf8_lossy(canonical.native());
}

std::string store_key(const std::filesystem::path& worktree)
{
    const auto digest = platform::blake3_hash(canonical_worktree_text(worktree));
    return platform::to_hex(digest);
}

std::filesystem::path snapshot_store_dir(const SnapshotEngine& engine, const std::filesystem::path& worktree)
{
    return engine.data_directory() / "snapshot" / store_key(worktree);
}

std::filesystem::path shadow_repo_dir(const SnapshotEngine& engine, const std::filesystem::path& worktree)
{
    return snapshot_store_dir(engine, worktree) / "repo";
}

std::filesystem::path timeline_path(const SnapshotEngine& engine, const std::filesystem::path& worktree)
{
    return snapshot_store_dir(engine, worktree) / "timeline.jsonl";
}

std::expected<void, SnapshotError> write_worktree_marker(const SnapshotEngine& engine,
                                                         const std::filesystem::path& worktree)
{
    const auto store = snapshot_store_dir(engine, worktree);
    std::error_code error;
    std::filesystem::create_directories(store, error);
    if (error)
        return std::unexpected(SnapshotError::io(error));

    const auto marker = store / "worktree-root";
    struct stat info {};
    if (::stat(marker.c_str(), &info) == 0) {
        // Never rewritten, even when it names another path: the clean-up relies on the first text.
        if (S_ISREG(info.st_mode))
            return {};
    } else if (errno != ENOENT) {
        return std::unexpected(errno_error(errno));
    }

    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(errno_error(errno));
    const std::string content = canonical_worktree_text(worktree);
    std::string_view rest = content;
    int failure = 0;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            failure = put < 0 ? errno : EIO;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(fd);
    if (failure != 0)
        return std::unexpected(errno_error(failure));
    return {};
}

std::expected<void, SnapshotError> open_snapshot_store(const SnapshotEngine& engine,
                                                       const std::filesystem::path& worktree, std::stop_token stop)
{
    KV_TRY(write_worktree_marker(engine, worktree));
    const auto repo = shadow_repo_dir(engine, worktree);
    const auto ready = repo / kReadyMarker;
    struct stat info {};
    if (::stat(ready.c_str(), &info) == 0)
        return {};

    std::error_code error;
    std::filesystem::create_directories(repo, error);
    if (error)
        return std::unexpected(SnapshotError::io(error));

    const GitRun init {
        .args = {"init"},
        .working_folder = worktree,
        .environment = {{"GIT_DIR", repo.native()}, {"GIT_WORK_TREE", worktree.native()}},
    };
    KV_TRY(require_git_success(KV_TRY(run_shadow_git(init, stop))));
    for (const auto& [key, value] : kShadowConfig) {
        const GitRun config {
            .args = {"--git-dir", repo.native(), "config", std::string(key), std::string(value)},
            .working_folder = worktree,
        };
        KV_TRY(require_git_success(KV_TRY(run_shadow_git(config, stop))));
    }

    // Written only after every git step succeeded, so an interrupted initialisation runs again.
    const int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(errno_error(errno));
    ::close(fd);
    return {};
}

TempIndexFile::TempIndexFile(std::filesystem::path path)
    : m_path(std::move(path))
{
}

TempIndexFile::TempIndexFile(TempIndexFile&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{
}

TempIndexFile::~TempIndexFile()
{
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
}

TempIndexFile seed_preview_index(const std::filesystem::path& repo)
{
    const auto index = repo / "index";
    const auto preview = repo / "index.preview";
    std::error_code error;
    std::filesystem::copy_file(index, preview, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) {
        // Same modification time as the capture index, so git's racy-entry checks treat the copy's
        // cached stat data exactly as they would the original's.
        struct stat info {};
        if (::stat(index.c_str(), &info) == 0) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
            (void)::utimensat(AT_FDCWD, preview.c_str(), times, 0);
        }
    }
    return TempIndexFile(preview);
}

void clear_stale_git_locks(const SnapshotEngine& engine, const std::filesystem::path& worktree)
{
    const auto repo = shadow_repo_dir(engine, worktree);
    for (const std::string_view name : {"index.lock", "config.lock", "index.preview.lock"}) {
        const auto lock_file = repo / name;
        if (::unlink(lock_file.c_str()) != 0 && errno != ENOENT) {
            const auto error = errno_error(errno);
            platform::log::warn(kLogTarget, "could not remove a stale shadow-git lock left by a cancelled capture",
                                {{"error", error.to_string()}, {"path", lock_file}});
        }
    }
}

std::expected<void, SnapshotError> remove_worktree_paths(const std::filesystem::path& worktree,
                                                         const std::vector<PathChange>& changes)
{
    for (const auto& change : changes) {
        if (change.kind != ChangeKind::Added)
            continue;
        const auto target = worktree / change.path;
        if (::unlink(target.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(errno_error(errno));
    }
    return {};
}

bool path_missing_under(const std::filesystem::path& root, std::string_view relative)
{
    struct stat info {};
    return ::stat((root / relative).c_str(), &info) != 0;
}

std::string to_forward_slashes(std::string_view path)
{
    std::string out(path);
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

bool is_isolated_worktree(const std::filesystem::path& path)
{
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path)
        return false;
    const auto grandparent = parent.parent_path();
    return parent.filename() == "worktrees" && grandparent.filename() == ".kestrovin";
}

std::optional<std::filesystem::path> isolated_worktree_project_root(const std::filesystem::path& path)
{
    if (!is_isolated_worktree(path))
        return std::nullopt;
    return path.parent_path().parent_path().parent_path();
}

} // namespace zerudur_snapshot
