// The rewinder: the one door through which the rest of the system rewinds a project (the Rewind
// tool, the interface's rewind commands and the same commands from the phone). One per registered
// project, built by the coordinator registry with the project's capture handle; it lists the
// snapshot history, previews a restore and applies one.
//
// A restore changes files agents may be editing, so it first takes file claims for its scope in the
// project's claim table (a whole-worktree restore takes the rewind barrier), records the worktree as
// one more snapshot so the rewind itself can be rewound, rewrites the files and appends a `restore`
// row; whatever the outcome it then releases its claims, and only after that records a successful
// restore in the project's log and passes the resulting notices on, with no worktree lock held. The claim table and the registry live in the runtime crate above this one:
// it implements `RewindClaims` and `RewinderHooks`. The hooks are held weakly, so a rewinder that
// outlives its registry keeps working and only loses the notices and the audit event.
//
// Every operation blocks the calling thread until it ends; one rewinder serves any number of callers
// at once (previews and restores serialise on the worktree lock and the claim table, not here).
#pragma once

#include "zerudur_snapshot/error.h"
#include "zerudur_snapshot/path_change.h"
#include "zerudur_snapshot/timeline.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/tool.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_snapshot {

class SnapshotEngine;

struct ClaimConflict {
    std::string holder {};
    std::string path {};
    friend bool operator==(const ClaimConflict&, const ClaimConflict&) = default;
};

// What releasing claims produces: files that became free for an agent waiting on them, and claims
// other agents still wait on.
struct FreedFile {
    std::string path {};
    std::string agent {};
    friend bool operator==(const FreedFile&, const FreedFile&) = default;
};
struct ContendedClaim {
    std::string path {};
    std::string holder {};
    std::string waiter {};
    friend bool operator==(const ContendedClaim&, const ContendedClaim&) = default;
};
struct ClaimNotices {
    std::vector<FreedFile> freed {};
    std::vector<ContendedClaim> contended {};
    friend bool operator==(const ClaimNotices&, const ClaimNotices&) = default;
};

// The project's claim table as a restore sees it, keyed by the worktree root. The implementation
// decides which claims count (live sessions, other rewinds, age) and which path a conflict names.
class RewindClaims {
public:
    virtual ~RewindClaims() = default;
    [[nodiscard]] virtual std::optional<ClaimConflict> acquire_rewind_barrier(const std::filesystem::path& root,
                                                                              std::string_view holder) = 0;
    [[nodiscard]] virtual std::optional<ClaimConflict> acquire_rewind_claims(const std::filesystem::path& root,
                                                                             const std::vector<std::string>& paths,
                                                                             std::string_view holder) = 0;
    [[nodiscard]] virtual ClaimNotices release_rewind_barrier(const std::filesystem::path& root,
                                                              std::string_view holder) = 0;
    [[nodiscard]] virtual ClaimNotices release_rewind_claims(const std::filesystem::path& root,
                                                             const std::vector<std::string>& paths,
                                                             std::string_view holder) = 0;
};

// The coordinator registry's side of a restore. Each call may block until delivered; failures are the
// registry's to report.
class RewinderHooks {
public:
    virtual ~RewinderHooks() = default;
    virtual void notify_file_freed(const zerudur_events::ProjectId& project, std::string_view path,
                                   std::string_view agent) = 0;
    virtual void notify_claim_contended(const zerudur_events::ProjectId& project, std::string_view path,
                                        std::string_view holder, std::string_view waiter) = 0;
    virtual void record_project_restore(const zerudur_events::ProjectId& project,
                                        zerudur_events::schema::ProjectFileRestored event, std::string_view actor) = 0;
};

// A restore that changed the worktree. When its `restore` row could not be appended the files were
// still restored, but the history lacks the row: callers must tell the operator, not report plain
// success.
struct RestoreOutcome {
    std::vector<PathChange> changes {};
    std::optional<SnapshotError> timeline_error {};
};

class Rewinder {
public:
    virtual ~Rewinder() = default;
    // The timeline entries of the worktree, oldest first. Takes no lock.
    [[nodiscard]] virtual std::expected<std::vector<TimelineEntry>, SnapshotError> history(
        const std::filesystem::path& worktree, std::stop_token stop) = 0;
    // What restoring `snapshot_id` over `scope` (none: the whole worktree) would change.
    [[nodiscard]] virtual std::expected<std::vector<PathChange>, SnapshotError> preview(
        const std::filesystem::path& worktree, std::string_view snapshot_id,
        const std::optional<std::vector<std::string>>& scope, std::stop_token stop) = 0;
    // Rewinds the worktree or the scope. `stop` is honoured only until files start to change.
    [[nodiscard]] virtual std::expected<RestoreOutcome, SnapshotError> restore(
        const std::filesystem::path& worktree, std::string_view snapshot_id,
        const std::optional<std::vector<std::string>>& scope, std::string_view actor, std::stop_token stop) = 0;
};

// The rewinder of one project: restores through its snapshot engine under its claim table, and
// reports to the registry through the hooks.
class RewinderImpl final : public Rewinder {
public:
    RewinderImpl(std::shared_ptr<SnapshotEngine> engine, std::shared_ptr<RewindClaims> claims,
                 std::weak_ptr<RewinderHooks> hooks, zerudur_events::ProjectId project);

    [[nodiscard]] std::expected<std::vector<TimelineEntry>, SnapshotError> history(
        const std::filesystem::path& worktree, std::stop_token stop) override;
    [[nodiscard]] std::expected<std::vector<PathChange>, SnapshotError> preview(
        const std::filesystem::path& worktree, std::string_view snapshot_id,
        const std::optional<std::vector<std::string>>& scope, std::stop_token stop) override;
    [[nodiscard]] std::expected<RestoreOutcome, SnapshotError> restore(
        const std::filesystem::path& worktree, std::string_view snapshot_id,
        const std::optional<std::vector<std::string>>& scope, std::string_view actor, std::stop_token stop) override;

private:
    [[nodiscard]] std::expected<RestoreOutcome, SnapshotError> restore_claimed(
        const std::filesystem::path& worktree, std::string_view snapshot_id,
        const std::optional<std::vector<std::string>>& scope, std::string_view actor, std::stop_token stop);
    // The audit event of a restore that changed the worktree; called after the claims are released.
    void record_restore(std::string_view snapshot_id, const std::optional<std::vector<std::string>>& scope,
                        std::string_view actor);
    void notify_claim_changes(const ClaimNotices& notices);

    std::shared_ptr<SnapshotEngine> m_engine;
    std::shared_ptr<RewindClaims> m_claims;
    std::weak_ptr<RewinderHooks> m_hooks;
    zerudur_events::ProjectId m_project;
};

} // namespace zerudur_snapshot
