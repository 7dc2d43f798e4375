// The Orchestrator's way back: the operator's ruling for a frozen Orchestrator, the restart of a
// scope's Orchestrators after a resume with the rebind launch of those already running, and the two
// late-bound collaborators those paths call (the host's rescan, its rebind launcher: a fake until
// the host's Orchestrator runs bring the real one).
#include "launch_fixture.h"

namespace zerudur_runtime::registry {
namespace {

using namespace launch_fixture;

TaskId task_with(std::uint8_t last)
{
    return TaskId {platform::Uuid {{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}}};
}

SessionHandle orchestrator_of(const TaskId& task)
{
    return factory::make_session_handle("orchestrator", task.value);
}

schema::Ruling ruling(std::int64_t escalation)
{
    schema::Ruling r;
    r.escalation_seq = escalation;
    r.rationale = "go ahead";
    return r;
}

std::vector<RosterChange> drain(platform::BroadcastReceiver<RosterChange>& changes)
{
    std::vector<RosterChange> seen;
    while (auto change = changes.try_recv())
        seen.push_back(std::move(*change));
    return seen;
}

TEST(ResumeSession, RefusesWhileTheProjectIsFencedAndChangesNothing)
{
    const auto task = task_with(0x42);
    const auto handle = orchestrator_of(task);
    const auto id = kP.to_string();
    struct Case {
        std::string_view name;
        ProjectId project;
        std::function<void(Roster&)> setup;
        std::string expected;
    };
    const auto superseding = handle_for("orchestrator", 0x43);
    const Case cases[] = {
        {"operator pause", kP, [](Roster& r) { record_pause(r, PauseScope::global()); },
         "project " + id + " is paused by you; resume it before applying a ruling"},
        {"fault", kP, [](Roster& r) { r.project_faults[kP] = "the model provider refused"; },
         "project " + id + " is faulted and parked: the model provider refused; explicitly resume it after diagnosis"},
        {"superseded by a running Orchestrator", kP,
         [&](Roster& r) {
             r.live.insert_or_assign(superseding,
                                     roster_fixture::live_entry(summary(superseding, std::nullopt, kP, schema::AgentRole::Orchestrator)));
             r.orchestrators[kP] = superseding;
         },
         "the project's Orchestrator was superseded by a re-route after this freeze; the prior session can no longer be resumed"},
        {"archived project", kArchived, [](Roster&) {}, "project " + kArchived.to_string() + " is archived; restore it before routing work there"},
        {"missing folder", kMissing, [](Roster&) {},
         "project " + kMissing.to_string() + "'s folder no longer resolves; re-open it before routing work there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({}, {FoundOrchestrator {c.project, task, true}});
        f.registry->with_roster(c.setup);
        auto resumed = f.registry->resume_session(handle, ruling(7));
        ASSERT_FALSE(resumed.has_value());
        EXPECT_EQ(resumed.error().to_string(), c.expected);
        EXPECT_TRUE(f.is_dormant(handle));
        EXPECT_TRUE(f.launcher->launches().empty());
    }
}

TEST(ResumeSession, ADormantFrozenOrchestratorContinuesWithTheRuling)
{
    const auto task = task_with(0x42);
    const auto handle = orchestrator_of(task);
    Fixture f({}, {FoundOrchestrator {kP, task, true}});
    ASSERT_TRUE(f.registry->resume_session(handle, ruling(7)).has_value());
    EXPECT_TRUE(f.is_live(handle));
    auto launches = f.launcher->launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].mode, StartMode::ContinueSession);
    EXPECT_EQ(launches[0].task, task);
    EXPECT_EQ(launches[0].ruling, std::optional<schema::Ruling>(ruling(7)));
    EXPECT_EQ(launches[0].summary.frozen, 0);

    // Running again with its queue open: a second ruling changes nothing.
    ASSERT_TRUE(f.registry->resume_session(handle, ruling(8)).has_value());
    EXPECT_EQ(f.launcher->launches().size(), 1u);
}

TEST(ResumeSession, AFrozenLiveEntryIsReplacedByTheResumedOrchestrator)
{
    const auto task = task_with(0x42);
    const auto handle = orchestrator_of(task);
    Fixture f({}, {FoundOrchestrator {kP, task, false}});
    ASSERT_TRUE(f.registry->stand_up_orchestrator(kP).has_value());
    // Its run froze on an escalation: the entry stays live with its freeze set.
    f.registry->with_roster([&](Roster& r) { r.live.at(handle).summary.frozen = 1; });
    ASSERT_TRUE(f.registry->resume_session(handle, ruling(3)).has_value());
    auto launches = f.launcher->launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].ruling, std::optional<schema::Ruling>(ruling(3)));
    f.registry->with_roster([&](const Roster& r) {
        EXPECT_EQ(r.live.at(handle).summary.frozen, 0);
        EXPECT_EQ(r.orchestrators.at(kP), handle);
    });
}

TEST(ResumeSession, ASupersedingOrchestratorThatNoLongerTakesInputIsEnded)
{
    const auto task = task_with(0x42);
    const auto handle = orchestrator_of(task);
    const auto superseding = handle_for("orchestrator", 0x43);
    Fixture f({}, {FoundOrchestrator {kP, task, true}});
    f.registry->with_roster([&](Roster& r) {
        auto entry = roster_fixture::live_entry(summary(superseding, std::nullopt, kP, schema::AgentRole::Orchestrator));
        entry.inbound_closed = true;
        r.live.insert_or_assign(superseding, std::move(entry));
        r.orchestrators[kP] = superseding;
    });
    auto changes = f.registry->subscribe_changes();
    ASSERT_TRUE(f.registry->resume_session(handle, ruling(7)).has_value());
    EXPECT_FALSE(f.is_live(superseding));
    EXPECT_TRUE(f.is_live(handle));
    f.registry->with_roster([&](const Roster& r) { EXPECT_EQ(r.orchestrators.at(kP), handle); });
    auto seen = drain(changes);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), RosterChange {roster_change::Ended {superseding}});
}

// One scope resume over four projects: P's Orchestrator runs (and P carries a fault), R's and the
// archived project's are dormant, Q... none. Only R's is brought back, only P is sent a rebind.
TEST(RestartScopeOrchestrators, ResumesDormantOnesAndRebindsTheRunningOnes)
{
    const auto dormant_r = task_with(0x52);
    const auto dormant_archived = task_with(0x53);
    Fixture f({}, {FoundOrchestrator {kR, dormant_r, false}, FoundOrchestrator {kArchived, dormant_archived, false}});
    auto running = f.registry->stand_up_orchestrator(kP);
    ASSERT_TRUE(running.has_value());
    f.registry->with_roster([&](Roster& r) { r.project_faults[kP] = "boom"; });
    auto rescan = std::make_shared<FakeRescan>();
    auto launcher = std::make_shared<FakeRebindLauncher>();
    f.registry->set_in_flight_rescan(rescan);
    f.registry->set_workflow_rebind_launcher(launcher);

    f.registry->restart_scope_orchestrators(PauseScope::global());
    EXPECT_EQ(rescan->scopes(), std::vector<PauseScope> {PauseScope::global()});
    EXPECT_TRUE(f.is_live(orchestrator_of(dormant_r)));
    EXPECT_TRUE(f.is_dormant(orchestrator_of(dormant_archived)));
    EXPECT_EQ(launcher->requests(), (std::vector<FakeRebindLauncher::Seen> {{kP, *running, std::nullopt}}));

    // The next restart finds R running too; P's fault keeps nothing from a running Orchestrator.
    f.registry->restart_scope_orchestrators(PauseScope::global());
    EXPECT_EQ(launcher->requests().size(), 3u);
    EXPECT_EQ(f.launcher->launches_of(orchestrator_of(dormant_r)), 1u);
}

TEST(RestartScopeOrchestrators, AFaultedProjectsDormantOrchestratorStaysDormant)
{
    const auto task = task_with(0x42);
    Fixture f({}, {FoundOrchestrator {kP, task, false}});
    f.registry->with_roster([&](Roster& r) { r.project_faults[kP] = "boom"; });
    auto launcher = std::make_shared<FakeRebindLauncher>();
    f.registry->set_workflow_rebind_launcher(launcher);
    f.registry->restart_scope_orchestrators(PauseScope::of_project(kP));
    EXPECT_TRUE(f.is_dormant(orchestrator_of(task)));
    EXPECT_TRUE(launcher->requests().empty());
}

TEST(LaunchWorkflowRebinds, OncePerProjectAndNothingWithoutALauncher)
{
    Fixture f;
    auto orchestrator = f.registry->stand_up_orchestrator(kP);
    ASSERT_TRUE(orchestrator.has_value());
    // No launcher installed: nothing happens, nothing fails.
    f.registry->launch_workflow_rebinds({kP}, "wf-1", LookPastOperatorPause::No);
    f.registry->restart_scope_orchestrators(PauseScope::global());

    auto launcher = std::make_shared<FakeRebindLauncher>();
    f.registry->set_workflow_rebind_launcher(launcher);
    f.registry->launch_workflow_rebinds({kP, kP, kArchived, kR}, "wf-1", LookPastOperatorPause::No);
    EXPECT_EQ(launcher->requests(), (std::vector<FakeRebindLauncher::Seen> {{kP, *orchestrator, "wf-1"}}));

    // Frozen awaiting a ruling, or no longer taking input: no rebind is handed over.
    for (auto tweak : {+[](LiveEntry& e) { e.summary.frozen = 1; }, +[](LiveEntry& e) { e.inbound_closed = true; }}) {
        f.registry->with_roster([&](Roster& r) {
            auto& entry = r.live.at(*orchestrator);
            entry.summary.frozen = 0;
            entry.inbound_closed = false;
            tweak(entry);
        });
        f.registry->launch_workflow_rebinds({kP}, "wf-2", LookPastOperatorPause::No);
        EXPECT_EQ(launcher->requests().size(), 1u);
    }
}

TEST(LateBoundSlots, AreSetOnce)
{
    Fixture f;
    auto first_rescan = std::make_shared<FakeRescan>();
    auto first_launcher = std::make_shared<FakeRebindLauncher>();
    EXPECT_EQ(f.registry->in_flight_rescan(), nullptr);
    EXPECT_EQ(f.registry->workflow_rebind_launcher(), nullptr);
    f.registry->set_in_flight_rescan(first_rescan);
    f.registry->set_in_flight_rescan(std::make_shared<FakeRescan>());
    f.registry->set_workflow_rebind_launcher(first_launcher);
    f.registry->set_workflow_rebind_launcher(std::make_shared<FakeRebindLauncher>());
    EXPECT_EQ(f.registry->in_flight_rescan(), first_rescan);
    EXPECT_EQ(f.registry->workflow_rebind_launcher(), first_launcher);
}

} // namespace
} // namespace zerudur_runtime::registry
