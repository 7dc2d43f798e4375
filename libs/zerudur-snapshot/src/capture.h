// Worktree capture: after every agent turn the worktree is recorded as a git tree in its shadow
// repository and one `snapshot` row is appended to the timeline, naming the paths this capture
// staged and which of them were deleted. A capture is a side duty of the turn: when nothing changed
// it records nothing; when it fails it logs one warning, returns the error and leaves the work to the
// next capture, which still sees every difference because staging compares against the index.
#pragma once

#include "zerudur_snapshot/error.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerudur_snapshot {

class SnapshotEngine;

// The whole capture: the lock (given up when `stop` fires first), `capture_locked`, then on
// cancellation the removal of git lock files, and a warning for any other failure.
[[nodiscard]] std::expected<std::optional<std::string>, SnapshotError> capture_worktree_snapshot(
    SnapshotEngine& engine, const std::filesystem::path& worktree, std::string_view actor, std::stop_token stop);

// The capture's steps for a caller that already holds the worktree lock: prepare the store, stage
// into the capture index, write the tree and append the row. Neither logs nor removes lock files.
// Once staging has updated the index, `write-tree` always runs to its end.
[[nodiscard]] std::expected<std::optional<std::string>, SnapshotError> capture_locked(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, std::string_view actor, std::stop_token stop);

} // namespace zerudur_snapshot
