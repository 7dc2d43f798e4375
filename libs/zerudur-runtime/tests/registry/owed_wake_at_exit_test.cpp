// A session that ends while it is owed a wake: its debt is settled at its exit, against the fence
// that parked it, and paid exactly once whether the session's end or the fence's lift comes first.
// A real registry over a temporary data folder, real task logs, and a launcher whose sessions run
// until they are stopped and count their launches.
#include "roster_fixture.h"

#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"

#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zerudur_runtime::registry {
namespace {

using roster_fixture::FakeAuthority;
using roster_fixture::kP;
using roster_fixture::live_entry;
using roster_fixture::summary;

class CountingLauncher final : public SessionLauncher {
public:
    LaunchedTasks spawn_orchestrator(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_member(SessionLaunch launch, const ProjectId&) override { return start(std::move(launch)); }
    LaunchedTasks respawn_background_subagent(SubagentRelaunch relaunch) override { return start(std::move(relaunch.launch)); }
    [[nodiscard]] std::size_t launches() const { return m_launches.load(); }

private:
    LaunchedTasks start(SessionLaunch launch)
    {
        ++m_launches;
        return LaunchedTasks {platform::Task::spawn("counted-session", [ingress = std::move(launch.ingress)](std::stop_token stop) mutable {
            while (ingress.receiver().recv(stop)) {
            }
        })};
    }
    std::atomic<std::size_t> m_launches {0};
};

struct Fixture {
    platform_test::TempDir dir;
    std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
    std::shared_ptr<CountingLauncher> launcher = std::make_shared<CountingLauncher>();
    OwnedRegistry registry;
    const std::string member = factory::make_session_handle("implementer", platform::Uuid {.bytes = {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
    const TaskId task = *factory::session_uuid_from_handle(member);

    Fixture()
    {
        authority->entries[kP] = {kP, "Alpha", dir.path() / "alpha", ProjectStatus::Active};
        registry = StandardCoordinatorRegistry::create(
            {.project_authority = authority, .data_dir = dir.path(), .config = RegistryConfig::standard(), .launcher = launcher});
        std::filesystem::create_directories(zerudur_events::store::task_log_dir(dir.path(), task));
        auto log = factory::open_dormant_log(dir.path(), task);
        EXPECT_TRUE(log.has_value());
        log->close();
    }

    // The member as the pause left it: live, asked to park, owed a wake, its project paused.
    void pause_with_member_parking()
    {
        registry->with_roster([&](Roster& roster) {
            auto entry = live_entry(summary(member, "orchestrator-p"));
            entry.park_token.cancel();
            roster.live.insert_or_assign(member, std::move(entry));
            roster.owed_wakes.insert_or_assign(member, std::uint8_t {1});
            roster.operator_decisions.insert_or_assign(PauseScope::of_project(kP), OperatorDecision::Paused);
        });
    }
    void member_parks() { registry->on_session_exit(member, task, session_exit::Parked {}); }
    void lift_and_redrive()
    {
        registry->with_roster([](Roster& roster) { roster.operator_decisions.erase(PauseScope::of_project(kP)); });
        registry->redrive_owed_wakes();
    }
    bool owed() { return registry->with_roster([&](const Roster& roster) { return roster.owed_wakes.contains(member); }); }
    SessionState state() { return registry->session_state(member); }
};

TEST(OwedWakeAtExit, AnExitDuringThePauseKeepsTheDebtAndTheResumePaysItOnce)
{
    Fixture f;
    f.pause_with_member_parking();

    f.member_parks();
    EXPECT_EQ(f.state(), SessionState::Dormant);
    EXPECT_TRUE(f.owed()) << "the fence still holds the session: the debt stays";
    EXPECT_EQ(f.launcher->launches(), 0u);

    f.lift_and_redrive();
    EXPECT_EQ(f.state(), SessionState::Live);
    EXPECT_FALSE(f.owed());
    EXPECT_EQ(f.launcher->launches(), 1u);

    f.registry->redrive_owed_wakes();
    EXPECT_EQ(f.launcher->launches(), 1u) << "a paid debt is not paid again";
}

TEST(OwedWakeAtExit, AnExitAfterTheFenceLiftedPaysTheDebtAtTheExit)
{
    Fixture f;
    f.pause_with_member_parking();
    // The fence lifts while the session is still on its way out: the re-drive leaves an ending
    // session's debt alone.
    f.lift_and_redrive();
    EXPECT_TRUE(f.owed());
    EXPECT_EQ(f.launcher->launches(), 0u);

    f.member_parks();
    EXPECT_EQ(f.state(), SessionState::Live) << "the exit's settle woke it";
    EXPECT_FALSE(f.owed());
    EXPECT_EQ(f.launcher->launches(), 1u);
    f.registry->redrive_owed_wakes();
    EXPECT_EQ(f.launcher->launches(), 1u);
}

// The exit and the resume race: whichever settles last pays, and only once.
TEST(OwedWakeAtExit, AnExitRacingTheResumePaysTheDebtExactlyOnce)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Fixture f;
        f.pause_with_member_parking();
        {
            std::jthread exit_thread([&] { f.member_parks(); });
            std::jthread resume_thread([&] { f.lift_and_redrive(); });
        }
        EXPECT_EQ(f.launcher->launches(), 1u);
        EXPECT_FALSE(f.owed());
        EXPECT_EQ(f.state(), SessionState::Live);
    }
}

} // namespace
} // namespace zerudur_runtime::registry
