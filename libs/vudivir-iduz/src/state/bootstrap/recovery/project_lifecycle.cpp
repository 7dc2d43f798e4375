#include "vudivir_iduz/state/bootstrap/recovery/project_lifecycle.h"

#include "state/bootstrap/recovery/step.h"

#include "vudivir_iduz/state/project_registry.h"

#include "platform/log.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

namespace vudivir_iduz::state::bootstrap::recovery {

namespace schema = zerudur_events::schema;

std::expected<std::optional<schema::ProjectLifecycleTransition>, zerudur_events::EventStoreError>
latest_project_lifecycle(const std::filesystem::path& events_db)
{
    auto reader = zerudur_events::reader::EventReader::open(events_db);
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto latest = reader->latest_of_kind("project.lifecycle.changed");
    if (!latest)
        return std::unexpected(std::move(latest.error()));
    if (!latest->has_value())
        return std::nullopt;
    if (const auto* changed = std::get_if<schema::ProjectLifecycleChanged>(&(*latest)->payload.value))
        return changed->transition;
    return std::nullopt;
}

std::expected<ProjectIdSet, std::string> collect_deleted_projects(const std::filesystem::path& data_dir)
{
    auto listed = zerudur_events::store::list_project_event_logs(data_dir);
    if (!listed)
        return std::unexpected(report_step_failure(kStepEnumerateProjectLogs, listed.error()));

    ProjectIdSet deleted;
    for (const auto& path : *listed) {
        auto project = project_id_of_log(path);
        if (!project)
            continue;
        auto transition = latest_project_lifecycle(path);
        if (!transition) {
            platform::log::warn(kBootLogTarget, "skipping unreadable project log while restoring deleted-project state",
                                {{"path", path}, {"error", zerudur_events::error_chain_text(transition.error())}});
            continue;
        }
        if (*transition && std::holds_alternative<schema::ProjectLifecycleTransition::Deleted>((*transition)->value))
            deleted.insert(*project);
    }
    return deleted;
}

void restore_archived_projects(const std::filesystem::path& data_dir)
{
    auto listed = zerudur_events::store::list_project_event_logs(data_dir);
    if (!listed) {
        platform::log::error("vudivir_iduz", "could not enumerate project logs while restoring lifecycle state",
                             {{"error", zerudur_events::error_chain_text(listed.error())}});
        return;
    }
    if (listed->empty())
        return;

    auto state = ProjectRegistry::load(data_dir);
    bool changed = false;
    for (const auto& path : *listed) {
        auto project = project_id_of_log(path);
        if (!project)
            continue;
        auto transition = latest_project_lifecycle(path);
        if (!transition) {
            platform::log::warn("vudivir_iduz", "skipping unreadable project log while restoring lifecycle state",
                                {{"path", path}, {"error", zerudur_events::error_chain_text(transition.error())}});
            continue;
        }
        if (!*transition || !std::holds_alternative<schema::ProjectLifecycleTransition::Archived>((*transition)->value))
            continue;
        for (auto& entry : state.entries) {
            if (entry.id == *project && entry.status != ProjectStatus::Archived) {
                entry.status = ProjectStatus::Archived;
                changed = true;
            }
        }
    }
    if (!changed)
        return;
    if (auto persisted = ProjectRegistry::persist(state, data_dir); !persisted)
        platform::log::warn("vudivir_iduz", "restored archived projects but could not persist projects.json", {{"error", persisted.error()}});
}

} // namespace vudivir_iduz::state::bootstrap::recovery
