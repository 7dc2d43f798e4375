#include "zerudur_snapshot/rewinder.h"

#include "capture.h"
#include "diff.h"
#include "zerudur_snapshot/engine.h"
#include "git_runner.h"

#include "platform/log.h"
#include "platform/time.h"
#include "platform/utf8.h"
#include "platform/try.h"

#include <algorithm>

namespace zerudur_snapshot {

namespace {

// A present but empty scope would otherwise be a "scoped" restore that claims no path at all
// while it rewrites the whole worktree; it means the whole worktree, barrier included.
std::optional<std::vector<std::string>> normalised_scope(const std::optional<std::vector<std::string>>& scope)
{
    if (!scope || scope->empty())
        return std::nullopt;
    return scope;
}

std::vector<std::string> forward_slashed(const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths)
        out.push_back(to_forward_slashes(path));
    return out;
}

// Events are text: a scope path that is not UTF-8 is recorded in its readable form.
std::vector<std::string> display_paths(std::vector<std::string> paths)
{
    for (auto& path : paths)
        path = platform::utf8_lossy(path);
    return paths;
}

// Ids come from the interface, the phone or a model: only the shape `write-tree` prints is ever
// handed to git, so no id can be read as an option or a revision expression.
std::expected<void, SnapshotError> check_request(std::string_view snapshot_id,
                                                 const std::optional<std::vector<std::string>>& scope)
{
    if (!is_snapshot_id(snapshot_id))
        return std::unexpected(SnapshotError::no_such_snapshot(std::string(snapshot_id)));
    return check_scope(scope);
}

std::expected<void, SnapshotError> run_checked(const SnapshotEngine& engine, const std::filesystem::path& worktree,
                                               std::vector<std::string> command, std::optional<std::string> input = {})
{
    const GitRun run {
        .args = shadow_git_args(engine, worktree, QuotePath::Keep, std::move(command)),
        .working_folder = worktree,
        .input = std::move(input),
    };
    KV_TRY(require_git_success(KV_TRY(run_shadow_git(run))));
    return {};
}

} // namespace

RewinderImpl::RewinderImpl(std::shared_ptr<SnapshotEngine> engine, std::shared_ptr<RewindClaims> claims,
                           std::weak_ptr<RewinderHooks> hooks, zerudur_events::ProjectId project)
    : m_engine(std::move(engine))
    , m_claims(std::move(claims))
    , m_hooks(std::move(hooks))
    , m_project(project)
{
}

std::expected<std::vector<TimelineEntry>, SnapshotError> RewinderImpl::history(const std::filesystem::path& worktree,
                                                                               std::stop_token stop)
{
    if (stop.stop_requested())
        return std::unexpected(SnapshotError::cancelled());
    return m_engine->timeline(worktree);
}

std::expected<std::vector<PathChange>, SnapshotError> RewinderImpl::preview(
    const std::filesystem::path& worktree, std::string_view snapshot_id,
    const std::optional<std::vector<std::string>>& scope, std::stop_token stop)
{
    KV_TRY(check_request(snapshot_id, scope));
    auto guard = KV_TRY(m_engine->lock_or_cancel(worktree, stop));
    auto result = [&]() -> std::expected<std::vector<PathChange>, SnapshotError> {
        if (!KV_TRY(snapshot_exists(*m_engine, worktree, snapshot_id, stop)))
            return std::unexpected(SnapshotError::no_such_snapshot(std::string(snapshot_id)));
        return diff_against_snapshot(*m_engine, worktree, snapshot_id, scope, stop);
    }();
    if (!result && result.error().is(SnapshotErrorKind::Cancelled))
        clear_stale_git_locks(*m_engine, worktree);
    return result;
}

std::expected<RestoreOutcome, SnapshotError> RewinderImpl::restore(const std::filesystem::path& worktree,
                                                                   std::string_view snapshot_id,
                                                                   const std::optional<std::vector<std::string>>& scope,
                                                                   std::string_view actor, std::stop_token stop)
{
    KV_TRY(check_request(snapshot_id, scope));
    const auto effective_scope = normalised_scope(scope);
    const std::string holder = "rewind:" + std::string(actor);
    const std::vector<std::string> claim_paths = effective_scope ? forward_slashed(*effective_scope)
                                                                 : std::vector<std::string> {};

    const auto conflict = effective_scope ? m_claims->acquire_rewind_claims(worktree, claim_paths, holder)
                                          : m_claims->acquire_rewind_barrier(worktree, holder);
    if (conflict) {
        // A scoped request may have been queued as a waiter; the notices of that are not ours.
        if (effective_scope)
            (void)m_claims->release_rewind_claims(worktree, claim_paths, holder);
        return std::unexpected(SnapshotError::claim_conflict(conflict->path, conflict->holder));
    }

    auto result = restore_claimed(worktree, snapshot_id, effective_scope, actor, std::move(stop));

    const auto notices = effective_scope ? m_claims->release_rewind_claims(worktree, claim_paths, holder)
                                         : m_claims->release_rewind_barrier(worktree, holder);
    // The registry hears of the restore only now, with the claims released and no worktree lock
    // held: its hooks append to logs and wake agents, and an agent woken by a notice must find the
    // files it waits for free.
    if (result)
        record_restore(snapshot_id, effective_scope, actor);
    notify_claim_changes(notices);
    return result;
}

void RewinderImpl::record_restore(std::string_view snapshot_id, const std::optional<std::vector<std::string>>& scope,
                                     std::string_view actor)
{
    auto hooks = m_hooks.lock();
    if (!hooks)
        return;
    zerudur_events::schema::ProjectFileRestored event {
        .tree = std::string(snapshot_id),
        .paths = scope ? display_paths(forward_slashed(*scope)) : std::vector<std::string> {},
        .whole = !scope,
    };
    hooks->record_project_restore(m_project, std::move(event), actor);
}

std::expected<RestoreOutcome, SnapshotError> RewinderImpl::restore_claimed(
    const std::filesystem::path& worktree, std::string_view snapshot_id,
    const std::optional<std::vector<std::string>>& scope, std::string_view actor, std::stop_token stop)
{
    SnapshotEngine& engine = *m_engine;
    if (stop.stop_requested())
        return std::unexpected(SnapshotError::cancelled());

    // Phase 1: record the worktree as it stands, so the rewind itself can be rewound.
    {
        auto guard = KV_TRY(engine.lock_or_cancel(worktree, stop));
        auto recorded = capture_locked(engine, worktree, actor, stop);
        if (!recorded) {
            if (recorded.error().is(SnapshotErrorKind::Cancelled))
                clear_stale_git_locks(engine, worktree);
            return std::unexpected(std::move(recorded).error());
        }
    }
    // The last look at the token: from here on files change, and a half-done rewind is worse than a
    // finished one.
    if (stop.stop_requested())
        return std::unexpected(SnapshotError::cancelled());

    // Phase 2: rewrite the files. Nothing here is cancellable.
    RestoreOutcome outcome;
    {
        auto guard = engine.lock_worktree(worktree);
        if (!KV_TRY(snapshot_exists(engine, worktree, snapshot_id)))
            return std::unexpected(SnapshotError::no_such_snapshot(std::string(snapshot_id)));
        outcome.changes = KV_TRY(diff_against_snapshot(engine, worktree, snapshot_id, scope));
        if (!scope) {
            KV_TRY(run_checked(engine, worktree, {"read-tree", "--end-of-options", std::string(snapshot_id)}));
            KV_TRY(run_checked(engine, worktree, {"checkout-index", "-a", "-f"}));
            KV_TRY(remove_worktree_paths(worktree, outcome.changes));
        } else {
            KV_TRY(remove_worktree_paths(worktree, outcome.changes));
            std::vector<std::string> checkout_paths;
            for (const auto& change : outcome.changes) {
                // As git listed it: a backslash in a name is part of the name here, not a separator.
                if (change.kind != ChangeKind::Added)
                    checkout_paths.push_back(change.path);
            }
            // `checkout` does not honour --end-of-options; the id was checked to be bare hex above,
            // so it cannot be read as an option. The paths go on standard input as literal pathspecs,
            // so a file named like a pattern brings back only itself.
            if (!checkout_paths.empty()) {
                KV_TRY(run_checked(engine, worktree,
                                   {"checkout", "--pathspec-from-file=-", "--pathspec-file-nul", std::string(snapshot_id)},
                                   nul_joined_pathspecs(checkout_paths)));
            }
        }
    }

    RestoreMeta row {
        .from = std::string(snapshot_id),
        .scope_paths = display_paths(scope.value_or(std::vector<std::string> {})),
        .actor = std::string(actor),
        .at_micros = platform::now_epoch_micros(),
    };
    {
        auto guard = engine.lock_worktree(worktree);
        auto appended = append_timeline_entry(timeline_path(engine, worktree), TimelineEntry(std::move(row)));
        if (!appended)
            outcome.timeline_error = std::move(appended).error();
    }
    if (outcome.timeline_error) {
        platform::log::warn("zerudur_snapshot::engine::rewinder", "restore applied but its timeline row could not be appended",
                            {{"error", outcome.timeline_error->to_string()}});
    }

    return outcome;
}

void RewinderImpl::notify_claim_changes(const ClaimNotices& notices)
{
    auto hooks = m_hooks.lock();
    if (!hooks)
        return;
    for (const auto& freed : notices.freed)
        hooks->notify_file_freed(m_project, freed.path, freed.agent);
    for (const auto& contended : notices.contended)
        hooks->notify_claim_contended(m_project, contended.path, contended.holder, contended.waiter);
}

} // namespace zerudur_snapshot
