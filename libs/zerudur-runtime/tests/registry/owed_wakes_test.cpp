// Owed wakes: the verdict on one debt, the re-drive that pays every debt once, the rebind waits of
// the debts bound to a workflow rebind, and the debts restored at boot. Real task logs and the
// global decision log in a temporary data folder; sessions are threads started by a fake factory.
#include "launch_fixture.h"

#include "platform_test/log_capture.h"

#include <barrier>
#include <future>

namespace zerudur_runtime::registry {
namespace {

using namespace launch_fixture;

// A Leader of workflow "wf-1" with two members bound to its rebind, all dormant.
struct BoundTeam {
    SessionHandle leader = handle_for("leader", 10);
    SessionHandle first = handle_for("implementer", 11);
    SessionHandle second = handle_for("tester", 12);

    std::vector<FoundSession> sessions() const
    {
        auto lead = summary(leader, std::nullopt, kP, schema::AgentRole::Leader);
        lead.workflow = "wf-1";
        return {found(lead), found(summary(first, leader)), found(summary(second, leader, kP, schema::AgentRole::Tester))};
    }
};

// A rebind launcher that completes the rebind at once: the Leader's team is released, as the host's
// rebind task does when it has re-derived the workflow's bindings.
std::shared_ptr<FakeRebindLauncher> releasing_launcher(StandardCoordinatorRegistry& registry, SessionHandle leader)
{
    auto launcher = std::make_shared<FakeRebindLauncher>();
    launcher->on_launch = [&registry, leader](const WorkflowRebindRequest&) {
        registry.with_roster([&](Roster& roster) {
            roster.dormant.erase(leader);
            roster.rebind_owners.erase(leader);
        });
        registry.publish_roster_change(roster_change::BindingsReleased {leader});
    };
    return launcher;
}

enum class Verdict { Discharged, Untouched, Bound };

Verdict verdict_of(const OwedWakeSettle& settle)
{
    if (std::holds_alternative<owed_wake_settle::Discharged>(settle))
        return Verdict::Discharged;
    if (std::holds_alternative<owed_wake_settle::Untouched>(settle))
        return Verdict::Untouched;
    return Verdict::Bound;
}

// One debt per row; each row builds its own roster around the owed session `s`.
TEST(SettleOwedWake, AnswersEachStateOfTheOwedSession)
{
    const auto s = handle_for("implementer", 1);
    const auto parent = handle_for("leader", 2);
    enum class After { Live, Dormant, Gone };
    struct Case {
        std::string_view name;
        std::function<void(Fixture&)> setup;
        bool owed = true;
        Verdict verdict;
        bool row_kept;
        After after;
        std::size_t launches = 0;
    };
    auto live = [&](std::function<void(LiveEntry&)> tweak) {
        return [=](Fixture& f) {
            auto entry = roster_fixture::live_entry(summary(s, parent));
            tweak(entry);
            f.registry->with_roster([&](Roster& r) { r.live.insert_or_assign(s, std::move(entry)); });
        };
    };
    auto dormant = [&](SessionSummary summary_of_s, std::function<void(Roster&)> more = {}) {
        return [=](Fixture& f) {
            f.make_log(task_of(s));
            f.registry->with_roster([&](Roster& r) {
                r.dormant.insert_or_assign(s, DormantEntry {summary_of_s, "/w", task_of(s)});
                if (more)
                    more(r);
            });
        };
    };
    auto peer = summary(s, parent);
    auto frozen = peer;
    frozen.frozen = 1;
    auto root_assistant = summary(s, std::nullopt, std::nullopt, std::nullopt);
    auto orphan = summary(s, std::nullopt);
    const Case cases[] = {
        {"no debt", dormant(peer), false, Verdict::Untouched, false, After::Dormant},
        {"live and running", live([](LiveEntry&) {}), true, Verdict::Discharged, false, After::Live},
        {"live, queue closed", live([](LiveEntry& e) { e.inbound_closed = true; }), true, Verdict::Untouched, true, After::Live},
        {"live, parking", live([](LiveEntry& e) { e.park_token.cancel(); }), true, Verdict::Untouched, true, After::Live},
        {"live and frozen", live([](LiveEntry& e) { e.summary.frozen = 1; }), true, Verdict::Discharged, false, After::Live},
        {"in neither table", [](Fixture&) {}, true, Verdict::Discharged, false, After::Gone},
        {"dormant and frozen", dormant(frozen), true, Verdict::Discharged, false, After::Dormant},
        {"dormant observer", dormant(summary(s, parent, kP, schema::AgentRole::Observer)), true, Verdict::Discharged, false,
         After::Dormant},
        {"member of an archived team", dormant(peer, [&](Roster& r) { r.archived.insert(parent); }), true, Verdict::Discharged,
         false, After::Dormant},
        {"dormant root-assistant conversation", dormant(root_assistant), true, Verdict::Discharged, false, After::Dormant},
        {"quarantined recovery",
         dormant(peer, [&](Roster& r) { r.rebind_owners[s] = RebindOwner {parent, "wf-1", "the log is damaged", kP}; }), true,
         Verdict::Discharged, false, After::Dormant},
        {"bound, project held",
         dormant(peer,
                 [&](Roster& r) {
                     r.rebind_owners[s] = RebindOwner {parent, "wf-1", std::nullopt, kP};
                     record_pause(r, PauseScope::of_project(kP));
                 }),
         true, Verdict::Untouched, true, After::Dormant},
        {"bound", dormant(peer, [&](Roster& r) { r.rebind_owners[s] = RebindOwner {parent, "wf-1", std::nullopt, kP}; }), true,
         Verdict::Bound, true, After::Dormant},
        {"project faulted", dormant(peer, [](Roster& r) { r.project_faults[kP] = "boom"; }), true, Verdict::Untouched, true,
         After::Dormant},
        {"project paused", dormant(peer, [](Roster& r) { record_pause(r, PauseScope::of_project(kP)); }), true, Verdict::Untouched,
         true, After::Dormant},
        {"resumable peer", dormant(peer), true, Verdict::Discharged, false, After::Live, 1},
        {"resume refused (no parent)", dormant(orphan), true, Verdict::Untouched, true, After::Dormant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        if (c.owed)
            f.owe({s});
        auto settle = f.registry->with_roster([&](Roster& r) { return f.registry->settle_owed_wake(r, s); });
        EXPECT_EQ(verdict_of(settle), c.verdict);
        if (c.verdict == Verdict::Bound) {
            EXPECT_EQ(std::get<owed_wake_settle::Bound>(settle).wake, (RebindWake {s, kP, "wf-1"}));
        }
        EXPECT_EQ(f.owed().contains(s), c.row_kept);
        EXPECT_EQ(f.is_live(s), c.after == After::Live);
        EXPECT_EQ(f.is_dormant(s), c.after == After::Dormant);
        EXPECT_EQ(f.launcher->launches_of(s), c.launches);
    }
}

TEST(RecordOwedWake, MarksTheOperatorPauseAndSkipsTheRootAssistant)
{
    const auto peer = handle_for("implementer", 1);
    const auto root = handle_for("tav", 2);
    Fixture f;
    f.registry->with_roster([&](Roster& r) {
        r.root_session = root;
        record_owed_wake(r, peer, OwedBy::Hold);
        record_owed_wake(r, root, OwedBy::OperatorPause);
    });
    EXPECT_EQ(f.owed(), (std::map<SessionHandle, std::uint8_t> {{peer, 0}}));
    f.owe({peer}, OwedBy::OperatorPause);
    f.owe({peer}, OwedBy::Hold);
    EXPECT_EQ(f.owed(), (std::map<SessionHandle, std::uint8_t> {{peer, 1}}));
}

TEST(RedriveOwedWakes, NothingOwedChangesAndSavesNothing)
{
    Fixture f;
    f.registry->redrive_owed_wakes();
    EXPECT_TRUE(f.snapshots().empty());
    EXPECT_TRUE(f.launcher->launches().empty());
}

// Two threads re-drive at once, twenty rounds: every debt is paid once, every session runs once, a
// bound member waits for its rebind and is woken after it, and the saved table ends empty.
TEST(RedriveOwedWakes, TwoResumesAtOncePayEachDebtOnce)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        BoundTeam team;
        const auto peer_a = handle_for("implementer", 1);
        const auto peer_b = handle_for("designer", 2);
        const auto orchestrator = handle_for("orchestrator", 3);
        auto sessions = team.sessions();
        sessions.push_back(found(summary(peer_a, orchestrator)));
        sessions.push_back(found(summary(peer_b, orchestrator, kP, schema::AgentRole::Designer)));
        Fixture f(sessions);
        f.registry->set_workflow_rebind_launcher(releasing_launcher(*f.registry, team.leader));
        f.owe({peer_a, peer_b, team.first});

        std::barrier start(2);
        auto redrive = [&] {
            start.arrive_and_wait();
            f.registry->redrive_owed_wakes();
        };
        auto one = std::async(std::launch::async, redrive);
        auto two = std::async(std::launch::async, redrive);
        ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(two.wait_for(20s), std::future_status::ready);

        for (const auto& handle : {peer_a, peer_b, team.first}) {
            EXPECT_TRUE(f.is_live(handle)) << handle;
            EXPECT_EQ(f.launcher->launches_of(handle), 1u) << handle;
        }
        EXPECT_TRUE(f.owed().empty());
        auto rows = f.snapshots();
        ASSERT_FALSE(rows.empty());
        EXPECT_TRUE(rows.back().empty());
    }
}

TEST(RunRebindWakes, TwoMembersOfOneWorkflowStartOneRebind)
{
    BoundTeam team;
    Fixture f(team.sessions());
    auto launcher = releasing_launcher(*f.registry, team.leader);
    auto rescan = std::make_shared<FakeRescan>();
    f.registry->set_in_flight_rescan(rescan);
    f.registry->set_workflow_rebind_launcher(launcher);
    f.owe({team.first, team.second});

    f.registry->redrive_owed_wakes();
    EXPECT_TRUE(f.is_live(team.first));
    EXPECT_TRUE(f.is_live(team.second));
    EXPECT_TRUE(f.owed().empty());
    // The Orchestrator was stood up for the rebind and handed the workflow once.
    ASSERT_EQ(launcher->requests().size(), 1u);
    EXPECT_EQ(launcher->requests()[0].workflow, std::optional<std::string>("wf-1"));
    EXPECT_EQ(rescan->scopes(), std::vector<PauseScope> {PauseScope::of_workflow("wf-1", kP)});
}

TEST(RunRebindWakes, AFailedRebindKeepsBothDebtsAndSkipsTheSecondWait)
{
    BoundTeam team;
    auto config = RegistryConfig::standard();
    config.rebind_wake_window = 50ms;
    Fixture f(team.sessions(), {}, config);
    auto launcher = std::make_shared<FakeRebindLauncher>(); // never completes the rebind
    f.registry->set_workflow_rebind_launcher(launcher);
    f.owe({team.first, team.second});

    platform_test::LogCapture capture;
    f.registry->redrive_owed_wakes();
    EXPECT_EQ(f.owed().size(), 2u);
    EXPECT_TRUE(f.is_dormant(team.first));
    EXPECT_TRUE(f.is_dormant(team.second));
    // Only the leading wait ran: the following one of the same rebind was skipped.
    EXPECT_EQ(launcher->requests().size(), 1u);
    const auto lines = capture.lines();
    const auto warned = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("the owed rebind wake failed; the debt stays owed and the next re-drive retries it") != std::string::npos &&
               line.find("did not complete within the wake window") != std::string::npos;
    });
    EXPECT_EQ(warned, 1);
}

TEST(AwaitRebind, APanickingRescanIsContainedAndTheWaitGoesOn)
{
    BoundTeam team;
    Fixture f(team.sessions());
    auto rescan = std::make_shared<FakeRescan>();
    rescan->panic = true;
    f.registry->set_in_flight_rescan(rescan);
    f.registry->set_workflow_rebind_launcher(releasing_launcher(*f.registry, team.leader));

    platform_test::LogCapture capture;
    auto waited = f.registry->await_rebind(kP, team.first, "wf-1", LookPastOperatorPause::No);
    ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
    EXPECT_TRUE(f.is_live(team.first));
    const auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("the resume cascade panicked while re-deriving the rebind batch") != std::string::npos &&
               line.find("rescan broke") != std::string::npos;
    }));
}

TEST(AwaitRebind, ARecipientThatLeavesOrARebindThatNeverEndsFailsWithItsText)
{
    BoundTeam team;
    struct Case {
        std::string_view name;
        std::function<void(StandardCoordinatorRegistry&)> on_launch;
        std::string expected;
    };
    const Case cases[] = {
        {"despawned while waiting",
         [&](StandardCoordinatorRegistry& r) {
             r.with_roster([&](Roster& roster) { roster.dormant.erase(team.first); });
             r.publish_roster_change(roster_change::Ended {team.first});
         },
         "session " + team.first + " disappeared while its workflow was being rebound"},
        {"the rebind never completes", [](StandardCoordinatorRegistry&) {},
         "the Orchestrator-owned rebind for workflow `wf-1` did not complete within the wake window; the wake obligation is "
         "retained and the next re-drive retries it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = RegistryConfig::standard();
        config.rebind_wake_window = 300ms;
        Fixture f(team.sessions(), {}, config);
        auto launcher = std::make_shared<FakeRebindLauncher>();
        auto* registry = f.registry.get();
        launcher->on_launch = [&, registry](const WorkflowRebindRequest&) { c.on_launch(*registry); };
        f.registry->set_workflow_rebind_launcher(launcher);
        // The member's own binding row: it stays bound to its Leader whatever the roster says.
        f.registry->with_roster(
            [&](Roster& r) { r.rebind_owners[team.first] = RebindOwner {team.leader, "wf-1", std::nullopt, kP}; });
        auto waited = f.registry->await_rebind(kP, team.first, "wf-1", LookPastOperatorPause::No);
        ASSERT_FALSE(waited.has_value());
        EXPECT_EQ(waited.error().to_string(), c.expected);
        EXPECT_TRUE(f.is_dormant(team.first) || c.name == "despawned while waiting");
    }
}

// Only the global decision log survives a stop: the owed wakes saved during a pause come back at the
// next boot, and the resume pays each once.
TEST(OwedWakes, SurviveARestartAndArePaidOnceAfterIt)
{
    const auto peer_a = handle_for("implementer", 1);
    const auto peer_b = handle_for("designer", 2);
    const auto orchestrator = handle_for("orchestrator", 3);
    const std::vector<FoundSession> sessions {found(summary(peer_a, orchestrator)),
                                              found(summary(peer_b, orchestrator, kP, schema::AgentRole::Designer))};
    Fixture f(sessions);
    f.owe({peer_a, peer_b});
    f.registry->snapshot_owed_wakes();

    f.open(sessions, {});
    EXPECT_TRUE(f.owed().empty());
    f.registry->restore_pause_fence();
    EXPECT_EQ(f.owed(), (std::map<SessionHandle, std::uint8_t> {{peer_a, 1}, {peer_b, 1}}));
    f.registry->redrive_owed_wakes();
    f.registry->redrive_owed_wakes();
    EXPECT_EQ(f.launcher->launches_of(peer_a), 1u);
    EXPECT_EQ(f.launcher->launches_of(peer_b), 1u);
    EXPECT_TRUE(f.owed().empty());
    EXPECT_TRUE(f.snapshots().back().empty());
}

} // namespace
} // namespace zerudur_runtime::registry
