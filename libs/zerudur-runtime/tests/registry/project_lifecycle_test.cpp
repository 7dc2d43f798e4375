// The project lifecycle of the coordinator registry: open, create, restore, archive, delete and the
// listing, over a real data folder (lifecycle logs, task logs) with a project list played in memory
// and sessions that run until they are told to stop.
#include "roster_fixture.h"

#include "zerudur_runtime/registry/registry.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>

#include <mutex>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using namespace std::chrono_literals;
using roster_fixture::project_id;

const ProjectId kActive = project_id(1);
const ProjectId kArchived = project_id(2);
const ProjectId kNew = project_id(7);

// The host's project list in memory; it answers as the real one does.
class ListedProjects final : public ProjectAuthority, public ProjectRegistrar {
public:
    std::optional<ProjectEntry> project(const ProjectId& id) const override
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_entries.find(id); found != m_entries.end())
            return found->second;
        return std::nullopt;
    }
    std::vector<ProjectEntry> projects() const override
    {
        std::lock_guard lock(m_mutex);
        std::vector<ProjectEntry> all;
        for (const auto& [id, entry] : m_entries)
            all.push_back(entry);
        return all;
    }
    std::expected<Registration, AdmissionError> open_folder(const std::filesystem::path& folder) override
    {
        return create(folder, folder.filename().string());
    }
    std::expected<Registration, AdmissionError> create(const std::filesystem::path& folder, const std::string& name) override
    {
        std::lock_guard lock(m_mutex);
        if (refusal)
            return std::unexpected(*refusal);
        for (auto& [id, entry] : m_entries) {
            if (entry.root != folder)
                continue;
            if (entry.status == ProjectStatus::Archived) {
                entry.status = ProjectStatus::Active;
                return Registration {id, RegistrationOutcome::Reactivated};
            }
            return Registration {id, RegistrationOutcome::AlreadyActive};
        }
        m_entries[kNew] = {kNew, name, folder, ProjectStatus::Active};
        return Registration {kNew, RegistrationOutcome::NewProject};
    }
    std::expected<void, AdmissionError> archive(const ProjectId& id) override
    {
        std::lock_guard lock(m_mutex);
        m_entries.at(id).status = ProjectStatus::Archived;
        return {};
    }
    std::expected<RegistrationOutcome, AdmissionError> restore(const ProjectId& id) override
    {
        std::lock_guard lock(m_mutex);
        auto& entry = m_entries.at(id);
        if (entry.status != ProjectStatus::Archived)
            return RegistrationOutcome::AlreadyActive;
        entry.status = ProjectStatus::Active;
        return RegistrationOutcome::Reactivated;
    }
    void add(ProjectEntry entry)
    {
        std::lock_guard lock(m_mutex);
        m_entries[entry.id] = std::move(entry);
    }

    std::optional<AdmissionError> refusal {};

private:
    mutable std::mutex m_mutex;
    std::map<ProjectId, ProjectEntry> m_entries;
};

// Every session runs until its task is stopped; `stubborn` sessions ignore the stop for a while.
class IdleLauncher final : public SessionLauncher {
public:
    LaunchedTasks spawn_orchestrator(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_member(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_background_subagent(SubagentRelaunch relaunch) override { return start(std::move(relaunch.launch)); }
    std::atomic<int> launches {0};

private:
    LaunchedTasks start(SessionLaunch launch)
    {
        ++launches;
        return LaunchedTasks {platform::Task::spawn("idle-session", [ingress = std::move(launch.ingress), token = launch.token](std::stop_token) mutable {
            while (ingress.receiver().recv(token.stop_token())) {
            }
        })};
    }
};

struct Fixture {
    platform_test::TempDir dir;
    std::shared_ptr<ListedProjects> projects = std::make_shared<ListedProjects>();
    std::shared_ptr<IdleLauncher> launcher = std::make_shared<IdleLauncher>();
    OwnedRegistry registry;

    Fixture()
    {
        std::filesystem::create_directories(dir.path() / "alpha");
        projects->add({kActive, "alpha", dir.path() / "alpha", ProjectStatus::Active});
        projects->add({kArchived, "beta", dir.path() / "beta", ProjectStatus::Archived});
        registry = StandardCoordinatorRegistry::create({.project_authority = projects,
                                                        .data_dir = dir.path(),
                                                        .launcher = launcher,
                                                        .project_registrar = projects});
    }

    std::vector<schema::ProjectLifecycleTransition> lifecycle_rows(const ProjectId& project)
    {
        const auto path = zerudur_events::store::events_db_path(dir.path(), zerudur_events::store::LogScope::project(project));
        std::vector<schema::ProjectLifecycleTransition> rows;
        if (!std::filesystem::exists(path))
            return rows;
        auto reader = zerudur_events::reader::EventReader::open(path);
        EXPECT_TRUE(reader.has_value());
        const auto events = reader->all_events();
        EXPECT_TRUE(events.has_value());
        for (const auto& event : events.value_or(std::vector<zerudur_events::reader::StoredEvent> {})) {
            if (const auto* changed = std::get_if<schema::ProjectLifecycleChanged>(&event.payload.value))
                rows.push_back(changed->transition);
        }
        return rows;
    }

    std::optional<SessionHandle> orchestrator(const ProjectId& project)
    {
        return registry->with_roster([&](const Roster& roster) -> std::optional<SessionHandle> {
            if (auto found = roster.orchestrators.find(project); found != roster.orchestrators.end())
                return found->second;
            return std::nullopt;
        });
    }
};

schema::ProjectLifecycleTransition created(std::string name, std::string path)
{
    return {schema::ProjectLifecycleTransition::Created {std::move(name), std::move(path)}};
}

TEST(ProjectLifecycle, OpenCreateAndRestoreWriteTheRowTheOutcomeCalls)
{
    Fixture fixture;
    auto changes = fixture.registry->subscribe_project_changes();

    // Already active: no row, the Orchestrator is asked for, the list is told to re-read.
    auto opened = fixture.registry->open_project(fixture.dir.path() / "alpha", kOperatorActor);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(*opened, kActive);
    EXPECT_TRUE(fixture.lifecycle_rows(kActive).empty());
    EXPECT_TRUE(fixture.orchestrator(kActive).has_value());
    EXPECT_EQ(changes.try_recv(), (ProjectChange {kActive, ProjectChangeKind::Changed}));

    // The folder of an archived project: Unarchived, and it may run again.
    ASSERT_TRUE(fixture.registry->open_project(fixture.dir.path() / "beta", "tav-1").has_value());
    EXPECT_EQ(fixture.lifecycle_rows(kArchived),
              (std::vector<schema::ProjectLifecycleTransition> {{schema::ProjectLifecycleTransition::Unarchived {}}}));
    EXPECT_TRUE(fixture.orchestrator(kArchived).has_value());

    auto made = fixture.registry->create_project(fixture.dir.path() / "gamma", "Gamma", kOperatorActor);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(fixture.lifecycle_rows(kNew),
              (std::vector<schema::ProjectLifecycleTransition> {created("Gamma", (fixture.dir.path() / "gamma").string())}));

    // Archive, then restore: one row each, in order.
    ASSERT_TRUE(fixture.registry->archive_project(kNew, kOperatorActor).has_value());
    EXPECT_EQ(fixture.projects->project(kNew)->status, ProjectStatus::Archived);
    EXPECT_FALSE(fixture.orchestrator(kNew).has_value());
    ASSERT_TRUE(fixture.registry->restore_project(kNew, kOperatorActor).has_value());
    EXPECT_EQ(fixture.lifecycle_rows(kNew),
              (std::vector<schema::ProjectLifecycleTransition> {created("Gamma", (fixture.dir.path() / "gamma").string()),
                                                               {schema::ProjectLifecycleTransition::Archived {}},
                                                               {schema::ProjectLifecycleTransition::Unarchived {}}}));
}

TEST(ProjectLifecycle, RefusalsCarryTheirTextsAndWriteNothing)
{
    Fixture fixture;
    const auto other = fixture.dir.path() / "alpha" / "inner";
    fixture.projects->refusal = AdmissionError::nested_project(fixture.dir.path() / "alpha", kActive);
    auto nested = fixture.registry->open_project(other, kOperatorActor);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().kind, StandUpErrorKind::Index);
    EXPECT_EQ(nested.error().to_string(), "folder nests with an already-tracked project (root " + (fixture.dir.path() / "alpha").string() +
                                              ", id " + kActive.to_string() + ")");
    fixture.projects->refusal = AdmissionError::index_io("disk full");
    EXPECT_EQ(fixture.registry->create_project(other, "x", kOperatorActor).error().to_string(), "project index I/O error: disk full");

    auto unknown = fixture.registry->delete_project(project_id(9), std::string(kOperatorActor)).get();
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, StandUpErrorKind::UnknownProject);
    EXPECT_EQ(fixture.registry->archive_project(project_id(9), kOperatorActor).error().kind, StandUpErrorKind::UnknownProject);
    EXPECT_TRUE(fixture.lifecycle_rows(project_id(9)).empty());
    EXPECT_FALSE(std::filesystem::exists(
        zerudur_events::store::events_db_path(fixture.dir.path(), zerudur_events::store::LogScope::project(project_id(9)))));
}

void write_bound_log(const std::filesystem::path& folder, const TaskId& task, const ProjectId& project)
{
    std::filesystem::create_directories(folder);
    auto log = zerudur_events::writer::EventLog::open(folder / "events.db", zerudur_events::store::LogScope::task(task));
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE(log->writer.append(schema::SessionScope {project, schema::AgentRole::Implementer, std::nullopt}, "test").has_value());
    log->close();
}

TEST(ProjectLifecycle, DeleteWindsDownPurgesTheTaskFoldersAndClearsThePause)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.registry->stand_up_orchestrator(kActive).has_value());
    ASSERT_TRUE(fixture.registry->pause_scope(PauseScope::of_project(kActive), HoldKind::operator_pause()).has_value());
    const TaskId bound {zerudur_events::new_v7_uuid()};
    const TaskId foreign {zerudur_events::new_v7_uuid()};
    write_bound_log(zerudur_events::store::task_log_dir(fixture.dir.path(), bound), bound, kActive);
    write_bound_log(zerudur_events::store::task_log_dir(fixture.dir.path(), foreign), foreign, kArchived);
    // Named "task-" but not by the canonical id: no folder of the store's, never removed.
    const auto odd = fixture.dir.path() / ("task-{" + bound.to_string() + "}");
    std::filesystem::copy(zerudur_events::store::task_log_dir(fixture.dir.path(), bound), odd, std::filesystem::copy_options::recursive);
    auto changes = fixture.registry->subscribe_project_changes();

    auto deleted = fixture.registry->delete_project(kActive, std::string(kOperatorActor)).get();
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    EXPECT_EQ(*deleted, 0U);

    EXPECT_FALSE(std::filesystem::exists(zerudur_events::store::task_log_dir(fixture.dir.path(), bound)));
    EXPECT_TRUE(std::filesystem::exists(zerudur_events::store::task_log_dir(fixture.dir.path(), foreign)));
    EXPECT_TRUE(std::filesystem::exists(odd));
    EXPECT_FALSE(fixture.orchestrator(kActive).has_value());
    EXPECT_TRUE(fixture.registry->list_sessions().empty());
    EXPECT_FALSE(fixture.registry->hold_for_scope(PauseScope::of_project(kActive)).has_value());
    auto rows = fixture.lifecycle_rows(kActive);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), (schema::ProjectLifecycleTransition {schema::ProjectLifecycleTransition::Deleted {}}));
    std::optional<ProjectChange> last;
    while (auto change = changes.try_recv())
        last = *change;
    EXPECT_EQ(last, (ProjectChange {kActive, ProjectChangeKind::Deleted}));
}

TEST(ProjectLifecycle, ListingShowsWhetherTheOrchestratorStillTakesInput)
{
    Fixture fixture;
    EXPECT_EQ(fixture.registry->list_projects().size(), 2U);
    ASSERT_TRUE(fixture.registry->stand_up_orchestrator(kActive).has_value());
    auto listing = fixture.registry->list_projects();
    ASSERT_EQ(listing[0].entry.id, kActive);
    EXPECT_TRUE(listing[0].orchestrator_live);
    EXPECT_FALSE(listing[1].orchestrator_live);

    fixture.registry->with_roster([&](Roster& roster) {
        roster.live.at(roster.orchestrators.at(kActive)).inbound_closed = true;
        roster.project_faults[kActive] = "stuck";
    });
    listing = fixture.registry->list_projects();
    EXPECT_FALSE(listing[0].orchestrator_live);
    EXPECT_TRUE(listing[0].faulted);
    EXPECT_EQ(listing[0].fault, "stuck");
}

TEST(ProjectLifecycle, RouteStandsTheOrchestratorUpAndHandsItTheRequest)
{
    Fixture fixture;
    auto routed = fixture.registry->route_to_orchestrator(kActive, "look at the failing build", "tav-1");
    ASSERT_TRUE(routed.has_value()) << routed.error().to_string();
    EXPECT_EQ(fixture.orchestrator(kActive), *routed);
    EXPECT_EQ(fixture.registry->route_to_orchestrator(kActive, "again", "tav-1").value_or(""), *routed);
    EXPECT_EQ(fixture.launcher->launches.load(), 1);
}

} // namespace
} // namespace zerudur_runtime::registry
