// A registry over a temporary data folder whose sessions are started by a launcher that plays the
// factory (each launched session is a thread that records every input it takes on its own log), and
// fakes of the host's two late-bound resume collaborators. Shared by the tests of owed wakes, the
// rebind wait and the Orchestrator's resume and restart.
#pragma once

#include "roster_fixture.h"

#include "zerudur_runtime/registry/registry.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zerudur_runtime::registry::launch_fixture {

namespace schema = zerudur_events::schema;
using namespace std::chrono_literals;
using roster_fixture::kP;
using roster_fixture::project_id;
using roster_fixture::summary;

inline const ProjectId kArchived = project_id(2);
inline const ProjectId kMissing = project_id(3);
inline const ProjectId kR = project_id(4);

inline std::string handle_for(std::string_view label, std::uint8_t last)
{
    platform::Uuid uuid {};
    uuid.bytes[0] = 0x01;
    uuid.bytes[15] = last;
    return factory::make_session_handle(label, uuid);
}

inline TaskId task_of(const std::string& handle)
{
    return *factory::session_uuid_from_handle(handle);
}

struct Launch {
    SessionSummary summary;
    StartMode mode;
    TaskId task;
    std::optional<schema::Ruling> ruling;
};

class FakeLauncher final : public SessionLauncher {
public:
    explicit FakeLauncher(std::filesystem::path data_dir)
        : m_data_dir(std::move(data_dir))
    {
    }

    LaunchedTasks spawn_orchestrator(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_member(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_background_subagent(SubagentRelaunch relaunch) override { return start(std::move(relaunch.launch)); }

    std::vector<Launch> launches()
    {
        std::lock_guard lock(m_mutex);
        return m_launches;
    }
    std::size_t launches_of(const SessionHandle& handle)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_launches.begin(), m_launches.end(), [&](const Launch& l) { return l.summary.handle == handle; }));
    }

private:
    LaunchedTasks start(SessionLaunch launch)
    {
        {
            std::lock_guard lock(m_mutex);
            m_launches.push_back({launch.summary, launch.mode, launch.task, launch.ruling});
        }
        auto log = factory::open_dormant_log(m_data_dir, launch.task);
        auto task = platform::Task::spawn("fake-session", [ingress = std::move(launch.ingress), log = std::move(log)](
                                                              std::stop_token stop) mutable {
            while (auto item = ingress.receiver().recv(stop)) {
                if (log)
                    (void)log->writer.append(schema::PromptReceived {.source = item->source, .body = item->text, .client_refs = {},
                                                                  .sent_at_epoch_micros = std::nullopt},
                                             item->source.to_actor_id());
            }
        });
        return LaunchedTasks {std::move(task)};
    }

    std::filesystem::path m_data_dir;
    std::mutex m_mutex;
    std::vector<Launch> m_launches;
};

// Slot 6 until the host's Orchestrator runs bring the real launcher: records each request and runs
// an optional reaction on the calling thread (the registry holds no lock then).
class FakeRebindLauncher final : public WorkflowRebindLauncher {
public:
    std::function<void(const WorkflowRebindRequest&)> on_launch {};

    void launch_workflow_rebind(WorkflowRebindRequest request) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({request.project, request.orchestrator, request.workflow});
        }
        if (on_launch)
            on_launch(request);
    }
    struct Seen {
        ProjectId project;
        SessionHandle orchestrator;
        std::optional<std::string> workflow;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::vector<Seen> m_requests;
};

// Slot 5: records each scope it is asked for; throws when told to.
class FakeRescan final : public InFlightRescan {
public:
    bool panic = false;
    void rescan_in_flight_work(const PauseScope& scope) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_scopes.push_back(scope);
        }
        if (panic)
            throw std::runtime_error("rescan broke");
    }
    std::vector<PauseScope> scopes()
    {
        std::lock_guard lock(m_mutex);
        return m_scopes;
    }

private:
    std::mutex m_mutex;
    std::vector<PauseScope> m_scopes;
};

inline FoundSession found(SessionSummary s)
{
    auto task = task_of(s.handle);
    return FoundSession {.summary = std::move(s), .working_folder = "/work", .task = task};
}

struct Fixture {
    platform_test::TempDir dir;
    std::shared_ptr<roster_fixture::FakeAuthority> authority = std::make_shared<roster_fixture::FakeAuthority>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>(dir.path());
    OwnedRegistry registry;

    explicit Fixture(std::vector<FoundSession> dormant = {}, std::vector<FoundOrchestrator> orchestrators = {},
                     RegistryConfig config = RegistryConfig::standard())
    {
        open(std::move(dormant), std::move(orchestrators), std::move(config));
    }

    // (Re)creates the registry over the same data folder, as a restart does.
    void open(std::vector<FoundSession> dormant, std::vector<FoundOrchestrator> orchestrators,
              RegistryConfig config = RegistryConfig::standard())
    {
        registry = OwnedRegistry {};
        authority->entries[kP] = {kP, "Alpha", dir.path() / "alpha", ProjectStatus::Active};
        authority->entries[kR] = {kR, "Delta", dir.path() / "delta", ProjectStatus::Active};
        authority->entries[kArchived] = {kArchived, "Beta", dir.path() / "beta", ProjectStatus::Archived};
        authority->entries[kMissing] = {kMissing, "Gamma", dir.path() / "gamma", ProjectStatus::FolderMissing};
        for (const auto& found : dormant)
            make_log(found.task);
        for (const auto& found : orchestrators)
            make_log(found.task);
        registry = StandardCoordinatorRegistry::create({.project_authority = authority,
                                                        .data_dir = dir.path(),
                                                        .config = std::move(config),
                                                        .orchestrators = std::move(orchestrators),
                                                        .dormant = std::move(dormant),
                                                        .launcher = launcher});
    }

    void make_log(const TaskId& task) const
    {
        std::filesystem::create_directories(zerudur_events::store::task_log_dir(dir.path(), task));
        auto log = factory::open_dormant_log(dir.path(), task);
        ASSERT_TRUE(log.has_value());
        log->close();
    }

    bool is_live(const std::string& handle)
    {
        return registry->with_roster([&](const Roster& roster) { return roster.live.contains(handle); });
    }
    bool is_dormant(const std::string& handle)
    {
        return registry->with_roster([&](const Roster& roster) { return roster.dormant.contains(handle); });
    }
    std::map<SessionHandle, std::uint8_t> owed()
    {
        return registry->with_roster([](const Roster& roster) { return roster.owed_wakes; });
    }
    void owe(const std::vector<SessionHandle>& handles, OwedBy by = OwedBy::OperatorPause)
    {
        registry->with_roster([&](Roster& roster) {
            for (const auto& handle : handles)
                record_owed_wake(roster, handle, by);
        });
    }
    // The handles of every owed-wake snapshot row of the global decision log, oldest first.
    std::vector<std::vector<std::string>> snapshots()
    {
        std::vector<std::vector<std::string>> rows;
        auto path = zerudur_events::store::global_log_path(dir.path());
        if (!std::filesystem::exists(path))
            return rows;
        auto reader = zerudur_events::reader::EventReader::open(path);
        EXPECT_TRUE(reader.has_value());
        for (const auto& event : reader->all_events().value_or(std::vector<zerudur_events::reader::StoredEvent> {})) {
            if (const auto* parked = std::get_if<schema::PauseParkedSessions>(&event.payload.value))
                rows.push_back(parked->handles);
        }
        return rows;
    }
};

} // namespace zerudur_runtime::registry::launch_fixture
