// The snapshot engine's slot, the per-turn snapshotter, and each project's rewinder with its claim
// tables and restore sink.
#include "zerudur_runtime/registry/project_rewinder.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/worktree_snapshotter.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_snapshot/engine.h"

namespace zerudur_runtime::registry {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::rewind";

zerudur_snapshot::ClaimNotices notices_of(const claims::ClaimChanges& changes)
{
    zerudur_snapshot::ClaimNotices notices;
    for (const auto& handover : changes.handovers)
        notices.freed.push_back({.path = handover.key, .agent = handover.new_holder});
    for (const auto& notice : changes.notices)
        notices.contended.push_back({.path = notice.key, .holder = notice.holder, .waiter = notice.first_waiter});
    return notices;
}

std::string pin_key(const std::filesystem::path& root)
{
    return root.lexically_normal().string();
}

// Keeps the sink beside the rewinder, so the rewinder's weak hold on it never lapses while anybody
// can still call the rewinder.
struct RewinderWithSink {
    std::shared_ptr<ProjectRestoreSink> sink;
    zerudur_snapshot::RewinderImpl rewinder;
};

} // namespace

std::string rewind_claim_key(std::string_view path)
{
    auto key = std::filesystem::path(path).lexically_normal().generic_string();
    while (key.size() > 1 && key.ends_with('/'))
        key.pop_back();
    if (key.starts_with("./"))
        key.erase(0, 2);
    return key;
}

ClaimTableRewindClaims::ClaimTableRewindClaims(std::shared_ptr<claims::ClaimTableSet> tables,
                                               std::shared_ptr<bus::LiveSessionMap> live_sessions)
    : m_tables(std::move(tables))
    , m_live_sessions(std::move(live_sessions))
{
}

std::shared_ptr<claims::ClaimTable> ClaimTableRewindClaims::pin(const std::filesystem::path& root)
{
    // Looked up outside the pin lock: `for_workspace` takes the set's own lock.
    auto table = claims::ClaimTable::for_workspace(*m_tables, root);
    return m_pinned.with_lock([&](auto& pinned) {
        auto& entry = pinned[pin_key(root)];
        if (!entry.table)
            entry.table = table;
        ++entry.holds;
        return entry.table;
    });
}

std::shared_ptr<claims::ClaimTable> ClaimTableRewindClaims::unpin(const std::filesystem::path& root)
{
    auto table = m_pinned.with_lock([&](auto& pinned) -> std::shared_ptr<claims::ClaimTable> {
        auto found = pinned.find(pin_key(root));
        if (found == pinned.end())
            return nullptr;
        auto kept = found->second.table;
        if (--found->second.holds == 0)
            pinned.erase(found);
        return kept;
    });
    return table ? table : claims::ClaimTable::for_workspace(*m_tables, root);
}

claims::LiveSet ClaimTableRewindClaims::live() const
{
    claims::LiveSet live;
    if (m_live_sessions) {
        for (const auto& session : snapshot_live_sessions(*m_live_sessions))
            live.insert(session.identity.handle);
    }
    return live;
}

std::optional<zerudur_snapshot::ClaimConflict> ClaimTableRewindClaims::acquire_rewind_barrier(const std::filesystem::path& root,
                                                                                              std::string_view holder)
{
    auto table = pin(root);
    const auto decision = table->raise_barrier(holder, live());
    if (decision.is_granted())
        return std::nullopt;
    // A refused barrier leaves nothing behind in the table, so nothing will release it.
    (void)unpin(root);
    return zerudur_snapshot::ClaimConflict {.holder = decision.blocked->blocker, .path = decision.blocked->key};
}

std::optional<zerudur_snapshot::ClaimConflict> ClaimTableRewindClaims::acquire_rewind_claims(const std::filesystem::path& root,
                                                                                             const std::vector<std::string>& paths,
                                                                                             std::string_view holder)
{
    std::vector<std::string> keys;
    keys.reserve(paths.size());
    for (const auto& path : paths)
        keys.push_back(rewind_claim_key(path));
    // Pinned either way: a refused scoped claim may have queued the rewind as a waiter, and the
    // rewinder releases it, which unpins.
    auto table = pin(root);
    const auto decision = table->claim(keys, holder, live());
    if (decision.is_granted())
        return std::nullopt;
    // A rival rewind's barrier names the whole worktree; a scoped restore reports its first path.
    auto path = decision.blocked->key == claims::kWholeWorktreeKey && !keys.empty() ? keys.front() : decision.blocked->key;
    return zerudur_snapshot::ClaimConflict {.holder = decision.blocked->blocker, .path = std::move(path)};
}

zerudur_snapshot::ClaimNotices ClaimTableRewindClaims::release_rewind_barrier(const std::filesystem::path& root, std::string_view holder)
{
    return notices_of(unpin(root)->release_barrier(holder));
}

zerudur_snapshot::ClaimNotices ClaimTableRewindClaims::release_rewind_claims(const std::filesystem::path& root,
                                                                             const std::vector<std::string>& paths,
                                                                             std::string_view holder)
{
    std::vector<std::string> keys;
    keys.reserve(paths.size());
    for (const auto& path : paths)
        keys.push_back(rewind_claim_key(path));
    return notices_of(unpin(root)->release(keys, holder));
}

void ProjectRestoreSink::notify_file_freed(const zerudur_events::ProjectId& project, std::string_view path, std::string_view agent)
{
    if (m_notices)
        m_notices->notify_file_freed(project, std::string(agent), std::string(path)).wait();
}

void ProjectRestoreSink::notify_claim_contended(const zerudur_events::ProjectId& project, std::string_view path,
                                                std::string_view holder, std::string_view waiter)
{
    if (m_notices)
        m_notices->notify_claim_contended(project, std::string(holder), std::string(path), std::string(waiter)).wait();
}

void ProjectRestoreSink::record_project_restore(const zerudur_events::ProjectId& project, zerudur_events::schema::ProjectFileRestored event,
                                                std::string_view actor)
{
    if (auto registry = m_registry.lock())
        registry->submit_project_event(project, zerudur_events::schema::EventPayload {std::move(event)}, actor);
}

std::shared_ptr<zerudur_snapshot::Rewinder> make_project_rewinder(std::shared_ptr<zerudur_snapshot::SnapshotEngine> engine,
                                                                  std::shared_ptr<claims::ClaimTableSet> tables,
                                                                  std::shared_ptr<claims::ClaimNoticeSink> notices,
                                                                  std::shared_ptr<bus::LiveSessionMap> live_sessions, RegistryRef registry,
                                                                  const zerudur_events::ProjectId& project)
{
    auto sink = std::make_shared<ProjectRestoreSink>(std::move(registry), std::move(notices));
    auto claims = std::make_shared<ClaimTableRewindClaims>(std::move(tables), std::move(live_sessions));
    auto both = std::make_shared<RewinderWithSink>(RewinderWithSink {
        .sink = sink,
        .rewinder = zerudur_snapshot::RewinderImpl(std::move(engine), std::move(claims), sink, project),
    });
    return std::shared_ptr<zerudur_snapshot::Rewinder>(both, &both->rewinder);
}

void StandardCoordinatorRegistry::set_snapshot_engine(std::shared_ptr<zerudur_snapshot::SnapshotEngine> engine)
{
    if (!engine)
        return;
    auto snapshotter = std::make_shared<factory::EngineWorktreeSnapshotter>(engine);
    const bool installed = m_snapshot_engine.with_lock([&](auto& slot) {
        if (slot)
            return false;
        slot = std::move(engine);
        return true;
    });
    if (installed)
        m_turn_snapshotter.with_lock([&](auto& slot) { slot = std::move(snapshotter); });
}

std::shared_ptr<zerudur_snapshot::SnapshotEngine> StandardCoordinatorRegistry::snapshot_engine() const
{
    return m_snapshot_engine.with_lock([](const auto& engine) { return engine; });
}

std::shared_ptr<zerudur_core::run::WorktreeSnapshotter> StandardCoordinatorRegistry::turn_snapshotter() const
{
    return m_turn_snapshotter.with_lock([](const auto& snapshotter) { return snapshotter; });
}

void StandardCoordinatorRegistry::wire_project_rewinder(ProjectServices& services)
{
    // Restores claim in the tables the project's sessions write through, and tell whoever a
    // release hands a file to through the project's own notice sink.
    if (services.rewinder || !services.claims)
        return;
    auto engine = snapshot_engine();
    if (!engine)
        return;
    services.rewinder = make_project_rewinder(std::move(engine), services.claims, services.claim_notices, m_live_sessions,
                                              weak_from_this(), services.project);
}

std::shared_ptr<zerudur_snapshot::Rewinder> StandardCoordinatorRegistry::project_rewinder(const ProjectId& project)
{
    if (!m_project_authority || !m_project_authority->project(project))
        return nullptr;
    return with_roster([&](Roster& roster) {
        auto services = services_for_project(roster, project);
        // A record made before the engine was installed gets its rewinder now.
        wire_project_rewinder(*services);
        return services->rewinder;
    });
}

void StandardCoordinatorRegistry::submit_project_event(const ProjectId& project, zerudur_events::schema::EventPayload payload,
                                                       std::string_view actor)
{
    auto log = with_roster([&](Roster& roster) { return project_lifecycle_log(roster, *services_for_project(roster, project), project); });
    if (!log) {
        platform::log::warn(kLogTarget, "could not record a project event", {{"project_id", project.to_string()}, {"error", log.error().to_string()}});
        return;
    }
    auto queued = log->submit_append(payload, std::string(actor));
    if (!queued) {
        platform::log::warn(kLogTarget, "could not record a project event",
                            {{"project_id", project.to_string()},
                             {"error", "failed to persist project event for " + project.to_string() + ": " + queued.error().to_string()}});
    }
}

} // namespace zerudur_runtime::registry
