// Staging: brings one index of a worktree's shadow repository up to date with the worktree, for
// exactly the paths that differ from it, and reports which paths it staged. Capture stages into the
// default `index`; comparisons stage into `index.preview` so the capture index stays untouched.
//
// Two kinds of path never enter the index: paths the ignore rules exclude (judged by the project's
// own repository when the worktree has a `.git`), and new files larger than the engine's
// `large_file_threshold`. One listing finds the candidates; path lists travel on standard input as
// literal names, so a staging makes at most four git runs whatever the number of changed paths, and
// costs time linear in that number. The caller holds the worktree lock and has opened the store.
#pragma once

#include "zerudur_snapshot/error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace zerudur_snapshot {

class SnapshotEngine;

// Returns the staged paths (worktree-relative, as git listed them). With the default index the stop
// is looked at before `add` but `add` itself is never killed half-way; with an alternate index
// every run is cancellable and a file that cannot be read is skipped with a warning.
[[nodiscard]] std::expected<std::vector<std::string>, SnapshotError> stage_worktree_changes(
    const SnapshotEngine& engine, const std::filesystem::path& worktree,
    const std::optional<std::filesystem::path>& index, std::stop_token stop = {});

// The candidates that git's ignore rules exclude ("check-ignore --no-index": patterns alone, also
// for paths an index tracks).
[[nodiscard]] std::expected<std::unordered_set<std::string>, SnapshotError> ignored_among(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, const std::vector<std::string>& candidates,
    std::stop_token stop = {});

} // namespace zerudur_snapshot
