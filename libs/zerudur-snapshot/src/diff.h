// Comparisons between a snapshot and the worktree as it stands. The central rule: a comparison never
// disturbs the capture index. It stages into `index.preview`, a copy seeded from the capture index,
// and deletes that copy when it ends, whatever the outcome.
//
// A snapshot id is a git tree id as the timeline records it: lower-case hexadecimal. Ids reach this
// layer from the interface, the phone and models, so the rewinder accepts only that shape and every
// id handed to git follows `--end-of-options`, so no value can become an option.
#pragma once

#include "zerudur_snapshot/error.h"
#include "zerudur_snapshot/path_change.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_snapshot {

class SnapshotEngine;

// True for 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal digits: the ids `write-tree` prints.
[[nodiscard]] bool is_snapshot_id(std::string_view id);

// Refuses a scope path that could reach outside the worktree (absolute, or with a ".." part),
// as `OutsideWorkspace`. Backslashes count as forward slashes.
[[nodiscard]] std::expected<void, SnapshotError> check_scope(const std::optional<std::vector<std::string>>& scope);

// True when the shadow repository holds an object with that id. Any failing exit status means no.
[[nodiscard]] std::expected<bool, SnapshotError> snapshot_exists(const SnapshotEngine& engine,
                                                                 const std::filesystem::path& worktree,
                                                                 std::string_view tree, std::stop_token stop = {});

// The changed paths between the snapshot (old side) and the worktree (new side), over the scope
// (absent or empty: the whole worktree), in git's order, ignored paths left out. Renames are an
// `Added` and a `Deleted` entry; binary files count 0 lines. The caller holds the worktree lock.
[[nodiscard]] std::expected<std::vector<PathChange>, SnapshotError> diff_against_snapshot(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, std::string_view tree,
    const std::optional<std::vector<std::string>>& scope, std::stop_token stop = {});

// Added plus deleted lines over every `--numstat` line that parses.
[[nodiscard]] std::uint64_t sum_numstat_lines(std::string_view output);

} // namespace zerudur_snapshot
