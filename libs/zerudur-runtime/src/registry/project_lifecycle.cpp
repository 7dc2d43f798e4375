// The project lifecycle: every change of the project list goes through here, wrapped with a row in
// the project's lifecycle log, the project's services, its Orchestrator and a `ProjectChange`.
//
// The host's project list (`ProjectRegistrar`, `ProjectAuthority`) is asked without the roster lock;
// the roster lock is taken only for short table updates. A lifecycle row that cannot be written stops
// the operation before any session is touched. A delete removes the project's sessions from the
// roster and gives their tasks a bounded wind-down before the purge removes anything, so no session
// still writes into a folder that is being removed unless it ignored its stop for the whole deadline.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_runtime/factory/ingress_items.h"

#include <thread>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::lifecycle";
constexpr auto kWindDownDeadline = std::chrono::seconds(5);
constexpr auto kWindDownPoll = std::chrono::milliseconds(20);

StandUpError refused_by_list(const AdmissionError& error)
{
    return StandUpError::index(error.display());
}

StandUpError no_registrar()
{
    return StandUpError::index(AdmissionError::index_io("the project list cannot be changed in this process").display());
}

schema::ProjectLifecycleChanged transition(schema::ProjectLifecycleTransition::Archived value)
{
    return schema::ProjectLifecycleChanged {schema::ProjectLifecycleTransition {value}};
}

schema::ProjectLifecycleChanged transition(schema::ProjectLifecycleTransition::Deleted value)
{
    return schema::ProjectLifecycleChanged {schema::ProjectLifecycleTransition {value}};
}

// The purge's memory step where no memory store runs in this process: there is nothing to forget.
class NoMemoryStore final : public ProjectMemoryPurge {
public:
    std::expected<void, std::string> purge_project_memories(std::string_view, const std::vector<std::string>&) override { return {}; }
};

void drop_finished(std::vector<platform::Task>& tasks)
{
    std::erase_if(tasks, [](platform::Task& task) {
        if (!task.is_finished())
            return false;
        (void)task.join(); // returns at once; a panic was reported by the task itself
        return true;
    });
}

} // namespace

std::string AdmissionError::display() const
{
    if (kind == Kind::NestedProject)
        return "folder nests with an already-tracked project (root " + root.string() + ", id " + id.to_string() + ")";
    return "project index I/O error: " + detail;
}

AdmissionError AdmissionError::nested_project(std::filesystem::path root, const zerudur_events::ProjectId& id)
{
    return {Kind::NestedProject, std::move(root), id, {}};
}

AdmissionError AdmissionError::index_io(std::string detail)
{
    return {Kind::IndexIo, {}, {}, std::move(detail)};
}

std::expected<ProjectId, StandUpError> StandardCoordinatorRegistry::finish_registration(Registration registration,
                                                                                       const std::filesystem::path& folder,
                                                                                       std::string_view actor,
                                                                                       std::string_view deferral)
{
    KV_TRY(record_project_transition(registration.id, registration.outcome, folder, actor));
    KV_TRY(ensure_project_services(registration.id));
    if (auto orchestrator = stand_up_orchestrator(registration.id); !orchestrator) {
        platform::log::warn(kLogTarget, deferral,
                            {{"project_id", registration.id.to_string()},
                             {"error", platform::render_chain(orchestrator.error().to_string(), orchestrator.error().cause)}});
    }
    publish_project_change(ProjectChange {registration.id, ProjectChangeKind::Changed});
    return registration.id;
}

std::expected<ProjectId, StandUpError> StandardCoordinatorRegistry::open_project(const std::filesystem::path& folder, std::string_view actor)
{
    if (!m_project_registrar)
        return std::unexpected(no_registrar());
    auto registration = m_project_registrar->open_folder(folder);
    if (!registration)
        return std::unexpected(refused_by_list(registration.error()));
    return finish_registration(*registration, folder, actor, "opened the project but deferred its Orchestrator standup");
}

std::expected<ProjectId, StandUpError> StandardCoordinatorRegistry::create_project(const std::filesystem::path& folder,
                                                                                  const std::string& name, std::string_view actor)
{
    if (!m_project_registrar)
        return std::unexpected(no_registrar());
    auto registration = m_project_registrar->create(folder, name);
    if (!registration)
        return std::unexpected(refused_by_list(registration.error()));
    return finish_registration(*registration, folder, actor, "created the project but deferred its Orchestrator standup");
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::restore_project(const ProjectId& project, std::string_view actor)
{
    auto entry = m_project_authority ? m_project_authority->project(project) : std::nullopt;
    if (!entry)
        return std::unexpected(StandUpError::unknown_project(project));
    if (!m_project_registrar)
        return std::unexpected(no_registrar());
    auto outcome = m_project_registrar->restore(project);
    if (!outcome)
        return std::unexpected(refused_by_list(outcome.error()));
    KV_TRY(finish_registration(Registration {project, *outcome}, entry->root, actor,
                               "restored the project but deferred its Orchestrator standup"));
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::archive_project(const ProjectId& project, std::string_view actor)
{
    KV_TRY(archive_project_sessions(project, actor));
    if (!m_project_registrar)
        return std::unexpected(no_registrar());
    if (auto archived = m_project_registrar->archive(project); !archived)
        return std::unexpected(refused_by_list(archived.error()));
    publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::archive_project_sessions(const ProjectId& project, std::string_view actor)
{
    if (!m_project_authority || !m_project_authority->project(project))
        return std::unexpected(StandUpError::unknown_project(project));
    KV_TRY(append_project_event(project, transition(schema::ProjectLifecycleTransition::Archived {}), actor));
    keep_run_tasks(evict_project_sessions(project));
    return {};
}

void StandardCoordinatorRegistry::keep_run_tasks(std::vector<platform::Task> tasks)
{
    if (tasks.empty())
        return;
    with_roster([&](Roster& roster) {
        drop_finished(roster.tasks);
        for (auto& task : tasks)
            roster.tasks.push_back(std::move(task));
    });
}

std::future<std::expected<std::uint64_t, StandUpError>> StandardCoordinatorRegistry::delete_project(ProjectId project, std::string actor)
{
    // Deferred, and holding the registry only weakly until it runs: a delete nobody waited for must
    // not keep the registry alive, and one waited for after the registry went fails plainly.
    return std::async(std::launch::deferred,
                      [weak = weak_from_this(), project, actor = std::move(actor)]() -> std::expected<std::uint64_t, StandUpError> {
                          auto self = weak.lock();
                          if (!self)
                              return std::unexpected(StandUpError::runtime("the registry is shutting down; cannot delete"));
                          return self->run_delete_wind_down(project, actor);
                      });
}

std::expected<std::uint64_t, StandUpError> StandardCoordinatorRegistry::run_delete_wind_down(const ProjectId& project,
                                                                                            std::string_view actor)
{
    if (!m_project_authority || !m_project_authority->project(project))
        return std::unexpected(StandUpError::unknown_project(project));
    KV_TRY(append_project_event(project, transition(schema::ProjectLifecycleTransition::Deleted {}), actor));

    auto stragglers = evict_project_sessions(project);
    const auto deadline = std::chrono::steady_clock::now() + kWindDownDeadline;
    while (!stragglers.empty()) {
        drop_finished(stragglers);
        if (stragglers.empty())
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            platform::log::warn(kLogTarget,
                                "delete wind-down deadline elapsed; reaping the stragglers and proceeding — surviving task dirs "
                                "will be reported as leftovers",
                                {{"stragglers", std::to_string(stragglers.size())}});
            break;
        }
        std::this_thread::sleep_for(kWindDownPoll);
    }
    keep_run_tasks(std::move(stragglers));

    if (is_shutting_down())
        return std::unexpected(StandUpError::runtime("the registry is shutting down; cannot delete"));
    NoMemoryStore no_memory_store;
    ProjectMemoryPurge& memory = m_memory_purge ? *m_memory_purge : no_memory_store;
    const auto leftovers = KV_TRY(purge_deleted_project(m_data_dir, memory, project));

    if (auto cleared = persist_pause_decision(PauseScope::of_project(project), false); !cleared) {
        platform::log::warn(kLogTarget, "deleted the project but could not record its pause-clear; a re-open may inherit a stale pause",
                            {{"project", project.to_string()},
                             {"error", platform::render_chain(cleared.error().to_string(), cleared.error().cause)}});
    }
    with_roster([&](Roster& roster) {
        record_resume(roster, PauseScope::of_project(project));
        roster.project_faults.erase(project);
        (void)m_pause_changes.send(build_pause_decision_view(roster));
    });
    keep_run_tasks(evict_project_sessions(project));
    publish_project_change(ProjectChange {project, ProjectChangeKind::Deleted});
    platform::log::info(kLogTarget, "deleted the project", {{"project", project.to_string()}, {"leftovers", std::to_string(leftovers)}});
    return leftovers;
}

std::vector<StandardCoordinatorRegistry::ProjectListing> StandardCoordinatorRegistry::list_projects()
{
    auto entries = m_project_authority ? m_project_authority->projects() : std::vector<ProjectEntry> {};
    return with_roster([&](const Roster& roster) {
        std::vector<ProjectListing> listing;
        listing.reserve(entries.size());
        for (auto& entry : entries) {
            bool live = false;
            if (auto named = roster.orchestrators.find(entry.id); named != roster.orchestrators.end()) {
                auto found = roster.live.find(named->second);
                live = found != roster.live.end() && !found->second.inbound_closed;
            }
            ProjectListing item {.entry = std::move(entry), .orchestrator_live = live};
            if (auto fault = roster.project_faults.find(item.entry.id); fault != roster.project_faults.end()) {
                item.fault = fault->second;
                item.faulted = true;
            }
            item.hold = hold_for(roster, PauseScope::of_project(item.entry.id));
            listing.push_back(std::move(item));
        }
        return listing;
    });
}

std::expected<SessionHandle, StandUpError> StandardCoordinatorRegistry::route_to_orchestrator(const ProjectId& project,
                                                                                             std::string request,
                                                                                             const SessionHandle& sender)
{
    auto orchestrator = KV_TRY(stand_up_orchestrator(project));
    auto envelope = factory::new_directive_envelope(
        schema::PromptSource {schema::PromptSource::Agent {sender, schema::SenderRole::Tav}}, std::move(request));
    if (auto woken = wake_session(orchestrator, std::move(envelope)); !woken) {
        return std::unexpected(StandUpError::runtime("routed request could not reach the project's Orchestrator: " + woken.error().to_string()));
    }
    return orchestrator;
}

} // namespace zerudur_runtime::registry
