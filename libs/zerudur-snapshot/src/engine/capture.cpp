#include "capture.h"

#include "zerudur_snapshot/engine.h"
#include "git_runner.h"
#include "staging.h"
#include "zerudur_snapshot/timeline.h"

#include "platform/log.h"
#include "platform/time.h"
#include "platform/utf8.h"
#include "platform/try.h"

#include <algorithm>

namespace zerudur_snapshot {

std::expected<std::optional<std::string>, SnapshotError> capture_locked(
    const SnapshotEngine& engine, const std::filesystem::path& worktree, std::string_view actor, std::stop_token stop)
{
    KV_TRY(open_snapshot_store(engine, worktree, stop));
    auto staged = KV_TRY(stage_worktree_changes(engine, worktree, std::nullopt, stop));
    if (staged.empty())
        return std::optional<std::string> {};

    const GitRun write_tree {
        .args = shadow_git_args(engine, worktree, QuotePath::Keep, {"write-tree"}),
        .working_folder = worktree,
    };
    const auto output = KV_TRY(require_git_success(KV_TRY(run_shadow_git(write_tree))));
    auto tree = trimmed_output_text(output.standard_output);
    if (!tree)
        return std::optional<std::string> {};

    // The row is a record for people and is text; the tree holds every name byte for byte, so a
    // name that is not UTF-8 is listed in its readable form rather than failing the capture.
    SnapshotMeta meta {
        .tree = *tree,
        .actor = std::string(actor),
        .at_micros = platform::now_epoch_micros(),
    };
    for (const auto& path : staged) {
        meta.paths.push_back(platform::utf8_lossy(path));
        if (path_missing_under(worktree, path))
            meta.deleted.push_back(platform::utf8_lossy(path));
    }
    KV_TRY(append_timeline_entry(timeline_path(engine, worktree), TimelineEntry(std::move(meta))));
    return tree;
}

std::expected<std::optional<std::string>, SnapshotError> capture_worktree_snapshot(
    SnapshotEngine& engine, const std::filesystem::path& worktree, std::string_view actor, std::stop_token stop)
{
    auto guard = KV_TRY(engine.lock_or_cancel(worktree, stop));
    auto result = capture_locked(engine, worktree, actor, stop);
    if (!result && result.error().is(SnapshotErrorKind::Cancelled))
        clear_stale_git_locks(engine, worktree);
    guard.release();
    if (!result && !result.error().is(SnapshotErrorKind::Cancelled)) {
        platform::log::warn("zerudur_snapshot::engine::capture", "worktree snapshot capture failed; the next turn's scan will recapture",
                            {{"error", result.error().to_string()}});
    }
    return result;
}

std::expected<std::optional<std::string>, SnapshotError> SnapshotEngine::capture(
    const std::filesystem::path& worktree, std::string_view actor, std::stop_token stop)
{
    return capture_worktree_snapshot(*this, worktree, actor, std::move(stop));
}

} // namespace zerudur_snapshot
