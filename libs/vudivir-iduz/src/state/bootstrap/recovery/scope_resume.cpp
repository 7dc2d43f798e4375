#include "vudivir_iduz/state/bootstrap/recovery/scope_resume.h"

#include "vudivir_iduz/state/bootstrap/recovery/project_lifecycle.h"
#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/session_handle.h"

namespace vudivir_iduz::state::bootstrap::recovery {

namespace registry = zerudur_runtime::registry;

ScopeResumeRescan::ScopeResumeRescan(std::filesystem::path data_dir, registry::RegistryRef registry,
                                     std::shared_ptr<const registry::ProjectAuthority> projects,
                                     std::shared_ptr<RetainedBatchStore> store)
    : m_data_dir(std::move(data_dir))
    , m_registry(std::move(registry))
    , m_projects(std::move(projects))
    , m_store(std::move(store))
{
}

void ScopeResumeRescan::on_scope_resumed(const registry::PauseScope& scope) const
{
    ProjectIdSet resumed;
    TaskIdSet standing_leaders;
    {
        // Held for the roster queries only, never across the rescan's reads.
        auto strong = m_registry.lock();
        if (!strong)
            return;
        switch (scope.kind) {
        case registry::PauseScope::Kind::Global:
            if (m_projects) {
                for (const auto& project : m_projects->projects())
                    resumed.insert(project.id);
            }
            break;
        case registry::PauseScope::Kind::Project:
        case registry::PauseScope::Kind::Workflow:
            if (scope.project)
                resumed.insert(*scope.project);
            break;
        case registry::PauseScope::Kind::Session:
            if (scope.session) {
                if (auto session = strong->session_by_handle(*scope.session); session && session->project)
                    resumed.insert(*session->project);
            }
            break;
        }
        for (const auto& session : strong->list_sessions()) {
            if (session.role != zerudur_events::schema::AgentRole::Leader || !session.project || !resumed.contains(*session.project))
                continue;
            if (auto task = zerudur_runtime::factory::session_uuid_from_handle(session.handle))
                standing_leaders.insert(*task);
        }
    }
    if (resumed.empty())
        return;

    auto surveys = survey_task_logs(m_data_dir, resumed);
    auto deleted = surveys ? collect_deleted_projects(m_data_dir) : std::expected<ProjectIdSet, std::string>(std::unexpect, surveys.error());
    if (!surveys || !deleted) {
        platform::log::warn(kResumeLogTarget, "resume: the in-flight rescan failed; the scope resumes with the retained map as-is",
                            {{"error", surveys ? deleted.error() : surveys.error()}});
        return;
    }
    auto latest = latest_orchestrators_by_project(*surveys, *deleted);
    auto fresh = retained_batches(recover_in_flight_leaders(*surveys, latest, *deleted));

    m_store->with_lock([&](RetainedBatches& batches) {
        for (const auto& project : resumed) {
            std::vector<RetainedCandidate> kept;
            if (auto found = fresh.find(project); found != fresh.end()) {
                for (auto& candidate : found->second) {
                    if (standing_leaders.contains(candidate.task))
                        kept.push_back(std::move(candidate));
                }
            }
            if (kept.empty())
                batches.erase(project);
            else
                batches.insert_or_assign(project, std::move(kept));
        }
    });
}

} // namespace vudivir_iduz::state::bootstrap::recovery
