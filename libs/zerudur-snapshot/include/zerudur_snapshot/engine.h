// The snapshot engine: one per process, built at boot from the data directory and shared by every
// session. Every worktree agents work in gets one store in the data directory's `snapshot` folder,
// named by the BLAKE3 digest of the worktree's canonical path:
//
//     snapshot/<64 hex>/worktree-root     the canonical worktree path, no line end
//     snapshot/<64 hex>/repo/             the shadow git directory; its work tree is the worktree
//     snapshot/<64 hex>/repo/.zerudur-ready   written last, once init and config succeeded
//     snapshot/<64 hex>/repo/index        the capture index; index.preview exists only during a preview
//     snapshot/<64 hex>/timeline.jsonl    the snapshot and restore rows
//
// The git directory and its indexes live outside the worktree, so snapshots never touch the project's
// own repository. All git work on one store (capture, comparison, restore) is serialised by one lock
// per worktree, keyed by the store's `repo` folder; stores of different worktrees are independent.
//
// Every operation blocks the calling thread (git runs as a child process it waits for); call them
// from a task or the blocking pool, never from the GTK thread. Operations that can give up take a
// std::stop_token; a default token means "cannot be cancelled".
#pragma once

#include "zerudur_snapshot/error.h"
#include "zerudur_snapshot/path_change.h"
#include "zerudur_snapshot/timeline.h"

#include "platform/guarded.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zerudur_snapshot {

// The per-turn capture, as the agent run loop sees the engine.
class TurnSnapshotter {
public:
    virtual ~TurnSnapshotter() = default;
    // Records the worktree as a tree in its shadow repository and appends a timeline row. Returns the
    // tree id, or nothing when nothing changed since the last capture.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, SnapshotError> capture(
        const std::filesystem::path& worktree, std::string_view actor, std::stop_token stop) = 0;
};

// The comparisons sessions use to measure churn. Both wait for the worktree lock without limit and
// cannot be cancelled: a caller that needs a bound imposes it itself.
class SnapshotStore {
public:
    virtual ~SnapshotStore() = default;
    // The tree id of the worktree as it stands, written without disturbing the capture index. No
    // timeline row names it, so the clean-up may prune it later.
    [[nodiscard]] virtual std::expected<std::string, SnapshotError> preview_tree(const std::filesystem::path& worktree) = 0;
    // Lines added plus lines deleted between two trees; `NoSuchSnapshot` when `from_tree` is gone.
    [[nodiscard]] virtual std::expected<std::uint64_t, SnapshotError> diff_numstat(
        const std::filesystem::path& worktree, std::string_view from_tree, std::string_view to_tree) = 0;
};

// A lock that guards no data: it only keeps git runs on one store apart. Waiters are served in the
// order they arrived; waiting is stop-aware.
class WorktreeLock;
// The engine's locks by store, shared with the locks themselves so a guard may outlive the engine.
class WorktreeLockTable;

// Holds a worktree's lock; releases it when dropped (or on `release`).
class WorktreeGuard {
public:
    explicit WorktreeGuard(std::shared_ptr<WorktreeLock> lock);
    WorktreeGuard(const WorktreeGuard&) = delete;
    WorktreeGuard& operator=(const WorktreeGuard&) = delete;
    WorktreeGuard(WorktreeGuard&& other) noexcept = default;
    WorktreeGuard& operator=(WorktreeGuard&& other) noexcept;
    ~WorktreeGuard();

    void release();

private:
    std::shared_ptr<WorktreeLock> m_lock;
};

class SnapshotEngine final : public TurnSnapshotter, public SnapshotStore {
public:
    static constexpr std::uint64_t kLargeFileThreshold = 2'097'152;

    explicit SnapshotEngine(std::filesystem::path data_directory);
    SnapshotEngine(const SnapshotEngine&) = delete;
    SnapshotEngine& operator=(const SnapshotEngine&) = delete;
    SnapshotEngine(SnapshotEngine&&) = delete;
    SnapshotEngine& operator=(SnapshotEngine&&) = delete;
    ~SnapshotEngine() override;

    [[nodiscard]] const std::filesystem::path& data_directory() const { return m_data_directory; }
    // New untracked files larger than this are never staged (a file of exactly this size is).
    [[nodiscard]] std::uint64_t large_file_threshold() const { return m_large_file_threshold; }

    // Waits, without limit, until this thread holds the worktree's lock.
    [[nodiscard]] WorktreeGuard lock_worktree(const std::filesystem::path& worktree);
    // How many worktree locks are held or waited for now.
    [[nodiscard]] std::size_t worktree_locks_for_testing() const;
    // How many callers wait for the worktree's lock now.
    [[nodiscard]] std::size_t lock_waiters_for_testing(const std::filesystem::path& worktree);
    // Waits for the lock or the stop, whichever comes first; a stop that is already requested wins
    // even when the lock is free. Removes no lock files.
    [[nodiscard]] std::expected<WorktreeGuard, SnapshotError> lock_or_cancel(
        const std::filesystem::path& worktree, std::stop_token stop);

    // The decoded rows of the worktree's timeline, oldest first. Takes no lock.
    [[nodiscard]] std::expected<std::vector<TimelineEntry>, SnapshotError> timeline(
        const std::filesystem::path& worktree) const;

    [[nodiscard]] std::expected<std::optional<std::string>, SnapshotError> capture(
        const std::filesystem::path& worktree, std::string_view actor, std::stop_token stop) override;
    [[nodiscard]] std::expected<std::string, SnapshotError> preview_tree(const std::filesystem::path& worktree) override;
    [[nodiscard]] std::expected<std::uint64_t, SnapshotError> diff_numstat(
        const std::filesystem::path& worktree, std::string_view from_tree, std::string_view to_tree) override;

private:
    [[nodiscard]] std::shared_ptr<WorktreeLock> lock_for(const std::filesystem::path& worktree);

    std::filesystem::path m_data_directory;
    // Key: the store's `repo` folder. An entry lives while a guard holds its lock or a caller waits
    // for it; the last of them to let go removes it.
    std::shared_ptr<WorktreeLockTable> m_locks;
    std::uint64_t m_large_file_threshold = kLargeFileThreshold;
};

// Store paths. No file-system writes; canonicalisation reads the file system.
// The worktree's canonical path as lossy UTF-8 text (the path as given when it cannot be resolved).
[[nodiscard]] std::string canonical_worktree_text(const std::filesystem::path& worktree);
// 64 lower-case hex digits of BLAKE3 over `canonical_worktree_text`.
[[nodiscard]] std::string store_key(const std::filesystem::path& worktree);
[[nodiscard]] std::filesystem::path snapshot_store_dir(const SnapshotEngine& engine, const std::filesystem::path& worktree);
[[nodiscard]] std::filesystem::path shadow_repo_dir(const SnapshotEngine& engine, const std::filesystem::path& worktree);
[[nodiscard]] std::filesystem::path timeline_path(const SnapshotEngine& engine, const std::filesystem::path& worktree);

// Creates the store folder and its `worktree-root` marker; an existing marker is never rewritten.
[[nodiscard]] std::expected<void, SnapshotError> write_worktree_marker(const SnapshotEngine& engine,
                                                                       const std::filesystem::path& worktree);
// Makes sure the store exists and its shadow repository is initialised. A ready store runs no git.
// Call it under the worktree lock.
[[nodiscard]] std::expected<void, SnapshotError> open_snapshot_store(const SnapshotEngine& engine,
                                                                     const std::filesystem::path& worktree,
                                                                     std::stop_token stop = {});

// Owns a temporary index file and deletes it when dropped, ignoring any failure.
class TempIndexFile {
public:
    explicit TempIndexFile(std::filesystem::path path);
    TempIndexFile(const TempIndexFile&) = delete;
    TempIndexFile& operator=(const TempIndexFile&) = delete;
    TempIndexFile(TempIndexFile&& other) noexcept;
    TempIndexFile& operator=(TempIndexFile&&) = delete;
    ~TempIndexFile();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Copies `index` to `index.preview` with the same modification time, so a comparison starts from the
// last capture's state without disturbing it. Never fails: without an `index`, git starts empty.
[[nodiscard]] TempIndexFile seed_preview_index(const std::filesystem::path& repo);

// Removes index.lock, config.lock and index.preview.lock that a killed git run may leave behind;
// a failure other than "not found" is logged and the next file is tried.
void clear_stale_git_locks(const SnapshotEngine& engine, const std::filesystem::path& worktree);

// Deletes the worktree files of the `Added` entries ("not found" counts as success).
[[nodiscard]] std::expected<void, SnapshotError> remove_worktree_paths(const std::filesystem::path& worktree,
                                                                       const std::vector<PathChange>& changes);
// True when the file at `relative` under `root` cannot be inspected (absent, or any other failure).
[[nodiscard]] bool path_missing_under(const std::filesystem::path& root, std::string_view relative);
// Backslashes become forward slashes (for paths people and models type); every other byte is kept.
[[nodiscard]] std::string to_forward_slashes(std::string_view path);
// <project>/.kestrovin/worktrees/<name>
[[nodiscard]] bool is_isolated_worktree(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::filesystem::path> isolated_worktree_project_root(const std::filesystem::path& path);

} // namespace zerudur_snapshot
