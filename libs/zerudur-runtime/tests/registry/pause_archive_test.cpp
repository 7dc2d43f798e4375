// Scope pause and resume and team archive of the coordinator registry, over the roster tables: which
// live sessions a fence stops and owes a wake, what is written to the global decision log before the
// roster changes, and what each refusal leaves untouched. Sessions are put straight into the roster;
// their park tokens and stop switches show whether they were told to stop.
#include "roster_fixture.h"

#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using roster_fixture::kP;
using roster_fixture::kQ;
using roster_fixture::project_id;
using roster_fixture::summary;

const ProjectId kR = project_id(3);

// O orchestrates P; L leads workflow w under O with worker W; F waits for a ruling; X works in R;
// "tav" is the root assistant's canonical conversation.
struct Team : roster_fixture::Fixture {
    Team()
    {
        authority->entries[kR] = {kR, "Gamma", "/src/gamma", ProjectStatus::Active};
        add_live(summary("O", std::nullopt, kP, schema::AgentRole::Orchestrator));
        auto leader = summary("L", "O", kP, schema::AgentRole::Leader);
        leader.workflow = "w";
        add_live(leader);
        add_live(summary("W", "L"));
        auto frozen = summary("F", "O");
        frozen.frozen = 1;
        add_live(frozen);
        add_live(summary("X", std::nullopt, kR));
        add_live(summary("tav", std::nullopt, std::nullopt, std::nullopt));
        registry->with_roster([](Roster& roster) {
            roster.root_session = "tav";
            roster.orchestrators[kP] = "O";
        });
    }

    std::set<std::string> parked()
    {
        return registry->with_roster([](const Roster& roster) {
            std::set<std::string> handles;
            for (const auto& [handle, entry] : roster.live) {
                if (entry.park_token.is_cancelled())
                    handles.insert(handle);
            }
            return handles;
        });
    }
    std::map<std::string, std::uint8_t> owed()
    {
        return registry->with_roster([](const Roster& roster) { return roster.owed_wakes; });
    }
    // No global decision log at all counts as no rows.
    std::size_t decision_rows()
    {
        if (!std::filesystem::exists(zerudur_events::store::global_log_path(dir.path())))
            return 0;
        return global_rows().size();
    }
};

TEST(PauseScope, StopsTheCoveredLiveSessionsAndOwesEachAWake)
{
    struct Case {
        std::string_view name;
        PauseScope scope;
        HoldKind hold;
        std::set<std::string> parked;
        std::map<std::string, std::uint8_t> owed;
        std::map<std::string, std::set<std::uint8_t>> maintenance;
    };
    const Case cases[] = {
        {"global operator pause", PauseScope::global(), HoldKind::operator_pause(), {"O", "L", "W", "X"},
         {{"O", 1}, {"L", 1}, {"W", 1}, {"X", 1}}, {}},
        {"project", PauseScope::of_project(kP), HoldKind::operator_pause(), {"O", "L", "W"}, {{"O", 1}, {"L", 1}, {"W", 1}}, {}},
        {"workflow and the team below", PauseScope::of_workflow("w", kP), HoldKind::operator_pause(), {"L", "W"},
         {{"L", 1}, {"W", 1}}, {}},
        {"one session", PauseScope::of_session("W"), HoldKind::operator_pause(), {"W"}, {{"W", 1}}, {}},
        {"a dormant session parks nothing", PauseScope::of_session("D"), HoldKind::operator_pause(), {}, {}, {}},
        {"budget cap", PauseScope::of_project(kP), HoldKind::budget(BudgetCap::Project), {"O", "L", "W"},
         {{"O", 0}, {"L", 0}, {"W", 0}}, {}},
        {"maintenance parks with its reason", PauseScope::of_project(kR), HoldKind::maintenance(MaintenanceOperation::BoxExport),
         {"X"}, {}, {{"X", {kParkReasonMaintenance}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Team team;
        team.add_dormant(summary("D", "O"));
        auto stop_tav = team.registry->with_roster([](Roster& roster) { return roster.live.at("tav").stop_switch.arm(); });
        auto views = team.registry->subscribe_pause_changes();

        ASSERT_TRUE(team.registry->pause_scope(c.scope, c.hold).has_value());

        EXPECT_EQ(team.parked(), c.parked);
        EXPECT_EQ(team.owed(), c.owed);
        EXPECT_EQ(team.registry->with_roster([](const Roster& roster) { return roster.parked; }), c.maintenance);
        EXPECT_EQ(team.registry->hold_for_scope(c.scope), c.hold);
        // Only the global scope reaches the root assistant: its turn stops, it is neither parked nor owed.
        EXPECT_EQ(stop_tav.is_cancelled(), c.scope.kind == PauseScope::Kind::Global);
        EXPECT_TRUE(views.try_recv().has_value());
        // The operator's pause is on disk; the other holds live in memory only. The snapshot of the
        // owed set follows whenever it changed.
        std::size_t expected_rows = (c.hold.is_operator_pause() ? 1 : 0) + (c.owed.empty() ? 0 : 1);
        EXPECT_EQ(team.decision_rows(), expected_rows);
    }
}

TEST(PauseScope, AnOperatorPauseRaisesTheMarkOfABudgetDebtAndNothingLowersIt)
{
    Team team;
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_session("W"), HoldKind::budget(BudgetCap::Global)).has_value());
    EXPECT_EQ(team.owed(), (std::map<std::string, std::uint8_t> {{"W", 0}}));
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_session("W"), HoldKind::operator_pause()).has_value());
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_session("W"), HoldKind::out_of_credits()).has_value());
    EXPECT_EQ(team.owed(), (std::map<std::string, std::uint8_t> {{"W", 1}}));
}

TEST(PauseScope, RefusalsChangeNothing)
{
    struct Case {
        std::string_view name;
        PauseScope scope;
        HoldKind hold;
        StandUpErrorKind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {"archive is not a pause", PauseScope::of_project(kP), HoldKind::archived(), StandUpErrorKind::Runtime,
         "archive is not a pause — use archive_session, whose marker no scope resume can clear"},
        {"unknown project", PauseScope::of_project(project_id(9)), HoldKind::operator_pause(), StandUpErrorKind::UnknownProject, ""},
        {"unknown session", PauseScope::of_session("nobody"), HoldKind::operator_pause(), StandUpErrorKind::NoSuchSession, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Team team;
        auto refused = team.registry->pause_scope(c.scope, c.hold);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(refused.error().to_string(), c.text);
        }
        EXPECT_TRUE(team.parked().empty());
        EXPECT_TRUE(team.owed().empty());
        EXPECT_EQ(team.registry->pause_decision_view(), PauseDecisionView {});
        EXPECT_EQ(team.decision_rows(), 0U);
    }
}

TEST(ResumeScope, ResumingOneProjectUnderAGlobalPauseStoresItAsResumed)
{
    Team team;
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::global(), HoldKind::operator_pause()).has_value());
    ASSERT_TRUE(team.registry->resume_scope(PauseScope::of_project(kP)).has_value());

    EXPECT_FALSE(team.registry->hold_for_scope(PauseScope::of_project(kP)).has_value());
    EXPECT_FALSE(team.registry->hold_for_scope(PauseScope::of_session("W")).has_value());
    EXPECT_EQ(team.registry->hold_for_scope(PauseScope::of_project(kR)), HoldKind::operator_pause());
    const auto decisions = team.registry->pause_decision_view().operator_decisions;
    ASSERT_EQ(decisions.size(), 2U);
    EXPECT_EQ(decisions[1], std::pair(PauseScope::of_project(kP), OperatorDecision::Resumed));

    // A new global pause drops every narrower decision, the stored resume included.
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::global(), HoldKind::operator_pause()).has_value());
    EXPECT_EQ(team.registry->pause_decision_view().operator_decisions,
              (std::vector<std::pair<PauseScope, OperatorDecision>> {{PauseScope::global(), OperatorDecision::Paused}}));
}

TEST(ResumeScope, ClearsCoveredCreditHoldsAndKeepsBudgetHolds)
{
    Team team;
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_session("W"), HoldKind::out_of_credits()).has_value());
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_workflow("w", kP), HoldKind::out_of_credits()).has_value());
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_project(kR), HoldKind::out_of_credits()).has_value());
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_project(kP), HoldKind::budget(BudgetCap::Project)).has_value());

    ASSERT_TRUE(team.registry->resume_scope(PauseScope::of_project(kP)).has_value());

    const auto view = team.registry->pause_decision_view();
    ASSERT_EQ(view.out_of_credits.size(), 1U);
    EXPECT_EQ(view.out_of_credits[0].first, PauseScope::of_project(kR));
    ASSERT_EQ(view.budget_holds.size(), 1U);
    EXPECT_EQ(view.budget_holds[0].first, PauseScope::of_project(kP));
}

TEST(ResumeScope, AMaintenanceHoldRefusesTheResumeAndOnlyTheNextResumeOwesTheParkedWakes)
{
    Team team;
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::of_project(kR), HoldKind::operator_pause()).has_value());
    ASSERT_TRUE(team.registry->pause_scope(PauseScope::global(), HoldKind::maintenance(MaintenanceOperation::BoxExport)).has_value());
    const auto rows = team.decision_rows();

    auto refused = team.registry->resume_scope(PauseScope::of_project(kR));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "This scope is paused while exporting box data; the fence clears on its own when the operation finishes — resume then.");
    EXPECT_EQ(team.decision_rows(), rows);
    EXPECT_EQ(team.registry->hold_for_scope(PauseScope::of_project(kR)), HoldKind::operator_pause());

    ASSERT_TRUE(team.registry->clear_maintenance_hold(PauseScope::global()).has_value());
    EXPECT_TRUE(team.registry->with_roster([](const Roster& roster) { return roster.parked.contains("O"); }));

    ASSERT_TRUE(team.registry->resume_scope(PauseScope::of_project(kP)).has_value());
    EXPECT_FALSE(team.registry->with_roster([](const Roster& roster) { return roster.parked.contains("O"); }));
    EXPECT_TRUE(team.registry->with_roster([](const Roster& roster) { return roster.parked.contains("X"); }));
}

TEST(ResumeProject, ClearsARecordedFaultOnlyOnceItsSessionsAreNoLongerParking)
{
    Team team;
    team.registry->with_roster([](Roster& roster) { roster.project_faults[kP] = "the Orchestrator did not come up"; });
    team.registry->with_roster([](Roster& roster) { roster.live.at("W").park_token.cancel(); });
    auto changes = team.registry->subscribe_project_changes();

    auto refused = team.registry->resume_project(kP);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "project " + kP.to_string() + "'s agents are still parking; retry resume after they are dormant");

    team.registry->with_roster([](Roster& roster) { roster.live.erase("W"); });
    auto cleared = team.registry->resume_project(kP);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(*cleared);
    EXPECT_EQ(changes.try_recv(), (ProjectChange {kP, ProjectChangeKind::FaultCleared}));
    EXPECT_EQ(team.decision_rows(), 0U); // no pause decision was touched

    auto archived = team.registry->resume_project(kQ);
    ASSERT_FALSE(archived.has_value());
    EXPECT_EQ(archived.error().kind, StandUpErrorKind::ProjectArchived);
}

// ---- Archive and unarchive.

TEST(ArchiveSession, StoresOneRootAndStopsTheLiveMembers)
{
    Team team;
    team.add_dormant(summary("W2", "L"));
    team.registry->with_roster([](Roster& roster) { roster.archived.insert("W"); });
    auto changes = team.registry->subscribe_changes();

    ASSERT_TRUE(team.registry->archive_session("L").has_value());

    EXPECT_EQ(team.registry->with_roster([](const Roster& roster) { return roster.archived; }), (std::set<std::string> {"L"}));
    EXPECT_EQ(team.parked(), (std::set<std::string> {"L", "W"}));
    auto change = changes.try_recv();
    ASSERT_TRUE(change.has_value());
    const auto* archived = std::get_if<roster_change::ArchivedChanged>(&*change);
    ASSERT_NE(archived, nullptr);
    EXPECT_EQ(std::set<std::string>(archived->handles.begin(), archived->handles.end()), (std::set<std::string> {"L", "W", "W2"}));
    EXPECT_EQ(archived->archived, 1);
    EXPECT_TRUE(team.registry->is_archived("W2"));
    EXPECT_EQ(team.registry->hold_for_scope(PauseScope::of_session("W")), HoldKind::archived());
    ASSERT_EQ(team.decision_rows(), 1U);
    const schema::SessionArchived expected {"L", true};
    const auto rows = team.global_rows();
    const auto* row = std::get_if<schema::SessionArchived>(&rows[0].payload.value);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(*row, expected);

    // A member inside the team is not a root of its own.
    auto refused = team.registry->unarchive_session("W");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "'W' is not an archived session — if it is inside an archived team, unarchive that team's root instead");

    // Waking dormant members needs a launcher, which this roster has not: W2 leaves first.
    team.registry->with_roster([](Roster& roster) { roster.dormant.erase("W2"); });
    ASSERT_TRUE(team.registry->unarchive_session("L").has_value());
    EXPECT_FALSE(team.registry->is_archived("W"));
    EXPECT_EQ(team.decision_rows(), 2U);
}

TEST(ArchiveSession, RefusalsWriteNothing)
{
    struct Case {
        std::string_view name;
        std::string_view handle;
        StandUpErrorKind kind;
    };
    const Case cases[] = {
        {"unknown", "nobody", StandUpErrorKind::NoSuchSession},
        {"an Orchestrator", "O", StandUpErrorKind::Runtime},
        {"a team waiting on a ruling", "F", StandUpErrorKind::Runtime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Team team;
        auto refused = team.registry->archive_session(c.handle);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(team.decision_rows(), 0U);
        EXPECT_TRUE(team.parked().empty());
    }
}

TEST(ArchiveSession, AnAllDormantTeamStopsNothingAndStillAnnouncesEveryMember)
{
    Team team;
    team.add_dormant(summary("M", "O"));
    team.add_dormant(summary("M1", "M"));
    auto changes = team.registry->subscribe_changes();
    ASSERT_TRUE(team.registry->archive_session("M").has_value());
    EXPECT_TRUE(team.parked().empty());
    auto change = changes.try_recv();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(std::get<roster_change::ArchivedChanged>(*change).handles, (std::vector<std::string> {"M", "M1"}));
}

} // namespace
} // namespace zerudur_runtime::registry
