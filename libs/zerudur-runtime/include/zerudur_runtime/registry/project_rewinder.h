// What a project's rewinder is made of on the runtime's side: its restores claim their scope in the
// project's claim tables, and the registry hears of them through the project's restore sink.
//
// Each registered project has one rewinder (the snapshot engine's `RewinderImpl`), made with the
// project's services when they are created (`StandardCoordinatorRegistry::project_rewinder`). A
// whole-worktree restore raises the claim table's barrier under the holder "rewind:<actor>", a scoped
// one claims each path; while either stands, every other session's claim in scope is refused with
// the rewind holder named. The sink holds the registry weakly: once the registry is gone a restore
// still rewrites the files and appends its timeline rows, and only the notices and the audit event
// are lost.
#pragma once

#include "platform/guarded.h"
#include "zerudur_runtime/bus/live_session_map.h"
#include "zerudur_runtime/claims/claim_notice_sink.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/registry/registry_ref.h"
#include "zerudur_snapshot/rewinder.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::registry {

// `RewindClaims` over the claim tables the project's sessions write through. The live set is the
// bus's map of live sessions, read afresh for every claim: a departed agent's fresh lease does not
// block a rewind. Tables are held weakly by their set, so the table of a root is kept here from the
// claim until its release, even when its last session ends in between. Any thread may call it.
class ClaimTableRewindClaims final : public zerudur_snapshot::RewindClaims {
public:
    ClaimTableRewindClaims(std::shared_ptr<claims::ClaimTableSet> tables, std::shared_ptr<bus::LiveSessionMap> live_sessions);

    [[nodiscard]] std::optional<zerudur_snapshot::ClaimConflict> acquire_rewind_barrier(const std::filesystem::path& root,
                                                                                        std::string_view holder) override;
    [[nodiscard]] std::optional<zerudur_snapshot::ClaimConflict> acquire_rewind_claims(const std::filesystem::path& root,
                                                                                       const std::vector<std::string>& paths,
                                                                                       std::string_view holder) override;
    [[nodiscard]] zerudur_snapshot::ClaimNotices release_rewind_barrier(const std::filesystem::path& root,
                                                                        std::string_view holder) override;
    [[nodiscard]] zerudur_snapshot::ClaimNotices release_rewind_claims(const std::filesystem::path& root,
                                                                       const std::vector<std::string>& paths,
                                                                       std::string_view holder) override;

private:
    struct Pinned {
        std::shared_ptr<claims::ClaimTable> table;
        std::size_t holds = 0;
    };

    [[nodiscard]] std::shared_ptr<claims::ClaimTable> pin(const std::filesystem::path& root);
    // The pinned table (or the set's, when none is pinned), dropping one pin.
    [[nodiscard]] std::shared_ptr<claims::ClaimTable> unpin(const std::filesystem::path& root);
    [[nodiscard]] claims::LiveSet live() const;

    std::shared_ptr<claims::ClaimTableSet> m_tables;
    std::shared_ptr<bus::LiveSessionMap> m_live_sessions;
    platform::Guarded<std::map<std::string, Pinned>> m_pinned {};
};

// The project sink as the rewinder reports to it: the claim notices through the project's notice
// sink (the registry's, held weakly), each delivered before the next, and the asynchronous append of
// `project.file.restored` to the project's lifecycle log, for which the registry is upgraded for the
// call only. With the registry gone it does nothing.
class ProjectRestoreSink final : public zerudur_snapshot::RewinderHooks {
public:
    ProjectRestoreSink(RegistryRef registry, std::shared_ptr<claims::ClaimNoticeSink> notices)
        : m_registry(std::move(registry))
        , m_notices(std::move(notices))
    {
    }

    void notify_file_freed(const zerudur_events::ProjectId& project, std::string_view path, std::string_view agent) override;
    void notify_claim_contended(const zerudur_events::ProjectId& project, std::string_view path, std::string_view holder,
                                std::string_view waiter) override;
    void record_project_restore(const zerudur_events::ProjectId& project, zerudur_events::schema::ProjectFileRestored event,
                                std::string_view actor) override;

private:
    RegistryRef m_registry;
    std::shared_ptr<claims::ClaimNoticeSink> m_notices;
};

// A workspace-relative path as the claim table keys it: normal components joined with "/", no
// leading "./" and no trailing "/". The rewinder has already refused paths outside the worktree.
[[nodiscard]] std::string rewind_claim_key(std::string_view path);

// The project's rewinder over the engine, the project's claim tables and the live map, with its
// restore sink: the sink lives exactly as long as the rewinder does, whoever holds it.
[[nodiscard]] std::shared_ptr<zerudur_snapshot::Rewinder> make_project_rewinder(
    std::shared_ptr<zerudur_snapshot::SnapshotEngine> engine, std::shared_ptr<claims::ClaimTableSet> tables,
    std::shared_ptr<claims::ClaimNoticeSink> notices, std::shared_ptr<bus::LiveSessionMap> live_sessions, RegistryRef registry,
    const zerudur_events::ProjectId& project);

} // namespace zerudur_runtime::registry
