// Clean-up of the snapshot stores: nothing in capture or restore ever shrinks a store, so the host's
// hourly `snapshot_gc` loop drives these operations.
//
// - `list_snapshot_stores`: every store folder in the data directory's `snapshot` folder, with the
//   worktree its `worktree-root` marker names.
// - `gc_snapshot_store`: git's own garbage collection of one store with a prune grace, then the
//   timeline rows whose trees git no longer holds are dropped, so the history offers only snapshots
//   that can still be restored.
// - `list_live_isolated_worktrees`: the workflow worktrees (`<project>/.kestrovin/worktrees/<name>`)
//   that still exist and have their own store.
// - `prune_removed_worktree_stores`: deletes the stores of workflow worktrees that are gone from disk
//   and that their project's git no longer lists.
//
// The marker text comes from disk, so it is checked before it names anything: only a store whose
// folder is the one the engine computes for the marker's path ("matching") is ever treated as live or
// deleted, and only an absolute, lexically normal path counts as a workflow worktree. The deletion
// therefore only ever removes a folder directly inside `snapshot`. Project worktree stores are
// collected but never deleted.
//
// Collection and pruning take the worktree lock captures and restores take, one store at a time, and
// hold it across their git runs; the listings take no lock. Everything runs on the calling thread and
// blocks (git is a child process); none of it can be cancelled.
#pragma once

#include "zerudur_snapshot/error.h"
#include "zerudur_snapshot/timeline.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace zerudur_snapshot {

class SnapshotEngine;

struct SnapshotStoreEntry {
    std::filesystem::path store_dir {};     // a folder directly inside the `snapshot` folder
    std::filesystem::path worktree_root {}; // the marker's text, untrimmed
    friend bool operator==(const SnapshotStoreEntry&, const SnapshotStoreEntry&) = default;
};

// Equal bytes, or equal components (so `a//b` equals `a/b`).
[[nodiscard]] bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);

// The store folder is the one the engine gives for its marker's path.
[[nodiscard]] bool is_matching_store(const SnapshotEngine& engine, const SnapshotStoreEntry& entry);

// Every store with a readable marker, in the order the file system yields them. A missing `snapshot`
// folder is an empty list; per-entry problems are warnings and the entry is skipped.
[[nodiscard]] std::expected<std::vector<SnapshotStoreEntry>, SnapshotError> list_snapshot_stores(const SnapshotEngine& engine);

// "--prune=now" for zero, otherwise "--prune=<whole seconds>.seconds.ago".
[[nodiscard]] std::string prune_argument(std::chrono::nanoseconds grace);

// id -> exists, from `cat-file --batch-check` output. A line without a blank is warned about and
// ignored; a later line for an id replaces an earlier one.
[[nodiscard]] std::unordered_map<std::string, bool> parse_batch_check(std::string_view output);

// Replaces `timeline.jsonl` by the rows whose snapshot tree (or restore source) is present in
// `exists`; unrecognized rows always stay. Through `timeline.jsonl.tmp` and one rename.
[[nodiscard]] std::expected<void, SnapshotError> rewrite_timeline(const std::filesystem::path& timeline,
                                                                  const std::vector<TimelineRow>& rows,
                                                                  const std::unordered_map<std::string, bool>& exists);

// Collects one worktree's store. A store without a shadow `HEAD` (never captured) succeeds without
// running git or touching a file. On a git failure the timeline is left as it was.
[[nodiscard]] std::expected<void, SnapshotError> gc_snapshot_store(SnapshotEngine& engine, const std::filesystem::path& worktree,
                                                                   std::chrono::nanoseconds grace);

// The marker paths of matching stores that are workflow worktrees and existing folders.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, SnapshotError> list_live_isolated_worktrees(
    const SnapshotEngine& engine);

// Deletes the stores of removed workflow worktrees; how many were deleted. Single-store failures do
// not stop the pass: the first one is answered at the end.
[[nodiscard]] std::expected<std::uint64_t, SnapshotError> prune_removed_worktree_stores(SnapshotEngine& engine);

} // namespace zerudur_snapshot
