#include "zerudur_runtime/registry/admission.h"
#include "zerudur_runtime/registry/registry.h"

#include "roster_fixture.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using namespace std::chrono_literals;

using namespace roster_fixture;

TEST(Roster, LookupsPreferLiveAndListLiveFirst)
{
    Fixture f;
    EXPECT_TRUE(f.registry->list_sessions().empty());
    EXPECT_EQ(f.registry->session_by_handle("nobody"), std::nullopt);
    auto dormant = summary("implementer-1");
    dormant.name = "dormant copy";
    f.add_dormant(dormant);
    f.add_live(summary("implementer-1"));
    f.add_dormant(summary("planner-2", std::nullopt, kP, schema::AgentRole::Planner));
    EXPECT_EQ(f.registry->session_by_handle("implementer-1")->name, "implementer-1");
    auto listed = f.registry->list_sessions();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.front().name, "implementer-1");
    EXPECT_EQ(f.registry->session_role("planner-2"), schema::AgentRole::Planner);
    EXPECT_EQ(f.registry->session_role("tav-x"), std::nullopt);
    EXPECT_EQ(f.registry->root_session_handle(), std::nullopt);
}

TEST(Roster, ConstructionSeedsDormantSessionsAndBindsTeams)
{
    const TaskId task {platform::parse_uuid("0192f0a4-7b3c-7d2e-8f10-aabbccddeeff").value()};
    FoundSession member {summary("leader-1-member"), "/wt", {}, RebindOwner {"leader-1", "wf", std::nullopt, kP}};
    member.summary.frozen = 1;
    FoundSession grandchild {summary("grandchild", "leader-1-member"), "/wt", {}, std::nullopt};
    Fixture f({{kP, task, true}, {project_id(9), task, false}}, {member, grandchild});

    auto orchestrator = f.registry->session_by_handle("orchestrator-0192f0a4-7b3c-7d2e-8f10-aabbccddeeff");
    ASSERT_TRUE(orchestrator.has_value());
    // The second seed of the same task replaces the first; the project unknown to the authority
    // gets an empty name.
    EXPECT_EQ(orchestrator->name, "");
    EXPECT_EQ(orchestrator->seeded, 1);
    EXPECT_EQ(orchestrator->role, schema::AgentRole::Orchestrator);
    EXPECT_EQ(f.registry->session_by_handle("leader-1-member")->frozen, 0);
    f.registry->with_roster([&](Roster& r) {
        EXPECT_EQ(r.rebind_owners.at("grandchild").leader, "leader-1");
        EXPECT_EQ(r.orchestrators.size(), 2u);
        EXPECT_EQ(r.dormant.at("orchestrator-0192f0a4-7b3c-7d2e-8f10-aabbccddeeff").summary.frozen, 0);
    });

    Fixture named({{kP, task, true}});
    auto seeded = named.registry->session_by_handle("orchestrator-0192f0a4-7b3c-7d2e-8f10-aabbccddeeff");
    EXPECT_EQ(seeded->name, "Alpha");
    EXPECT_EQ(seeded->frozen, 1);
}

TEST(Roster, ArchiveFollowsAncestorsThroughBothTables)
{
    Fixture f;
    f.add_dormant(summary("grandparent"));
    f.add_live(summary("parent", "grandparent"));
    f.add_live(summary("child", "parent"));
    EXPECT_FALSE(f.registry->is_archived("child"));
    f.registry->with_roster([](Roster& r) { r.archived.insert("grandparent"); });
    EXPECT_TRUE(f.registry->is_archived("child"));
    EXPECT_EQ(f.registry->hold_for_scope(PauseScope::of_session("child")), HoldKind::archived());
    f.registry->with_roster([](Roster& r) { r.archived.erase("grandparent"); });
    EXPECT_FALSE(f.registry->is_archived("child"));
    // A parent cycle ends the walk instead of looping.
    f.registry->with_roster([](Roster& r) { r.dormant.at("grandparent").summary.parent = "child"; });
    EXPECT_FALSE(f.registry->is_archived("child"));
}

TEST(Roster, OperatorDecisionsNestAsExceptions)
{
    Fixture f;
    f.add_live(summary("in-p", std::nullopt, kP));
    f.add_live(summary("in-q", std::nullopt, kQ));
    f.registry->with_roster([](Roster& r) {
        record_pause(r, PauseScope::global());
        record_resume(r, PauseScope::of_project(kP));
        EXPECT_EQ(r.operator_decisions.size(), 2u);
        EXPECT_EQ(hold_for(r, PauseScope::of_session("in-p")), std::nullopt);
        EXPECT_EQ(hold_for(r, PauseScope::of_session("in-q")), HoldKind::operator_pause());
        record_pause(r, PauseScope::global());
        EXPECT_EQ(r.operator_decisions.size(), 1u);

        record_resume(r, PauseScope::global());
        record_resume(r, PauseScope::of_workflow("wf", kP));
        EXPECT_TRUE(r.operator_decisions.empty());

        // The archive wins over an operator pause.
        record_pause(r, PauseScope::of_project(kP));
        r.archived.insert("in-p");
        EXPECT_EQ(hold_for(r, PauseScope::of_session("in-p")), HoldKind::archived());
    });
}

TEST(Roster, SessionScopeChainFindsTheNearestWorkflow)
{
    Fixture f;
    auto leader = summary("leader", std::nullopt, kP, schema::AgentRole::Leader);
    leader.workflow = "wf";
    f.add_dormant(leader);
    f.add_live(summary("worker", "leader"));
    f.add_live(summary("loose", "missing-parent"));
    f.add_live(summary("nowhere", std::nullopt, std::nullopt));
    f.registry->with_roster([](Roster& r) {
        EXPECT_EQ(scope_chain(r, PauseScope::of_session("worker")),
                  (std::vector {PauseScope::of_session("worker"), PauseScope::of_workflow("wf", kP), PauseScope::of_project(kP),
                                PauseScope::global()}));
        EXPECT_EQ(scope_chain(r, PauseScope::of_session("loose")),
                  (std::vector {PauseScope::of_session("loose"), PauseScope::of_project(kP), PauseScope::global()}));
        EXPECT_EQ(scope_chain(r, PauseScope::of_session("nowhere")),
                  (std::vector {PauseScope::of_session("nowhere"), PauseScope::global()}));
        // A pause of the workflow holds the worker through its Leader.
        record_pause(r, PauseScope::of_workflow("wf", kP));
        EXPECT_EQ(hold_for(r, PauseScope::of_session("worker")), HoldKind::operator_pause());
    });
}

TEST(Roster, PauseViewIsSortedAndCountsOnlyRosterSessions)
{
    Fixture f;
    f.add_live(summary("parked-live"));
    f.registry->with_roster([](Roster& r) {
        r.holds[PauseScope::of_session("s")] = {HoldKind::out_of_credits()};
        r.holds[PauseScope::of_project(kQ)] = {HoldKind::budget(BudgetCap::Project), "Beta", 5, 4};
        r.holds[PauseScope::of_project(kP)] = {HoldKind::budget(BudgetCap::Project), "Alpha", 5, 4};
        r.holds[PauseScope::global()] = {HoldKind::budget(BudgetCap::Global), "all", 9, 8};
        r.maintenance_holds[PauseScope::global()] = {HoldKind::maintenance(MaintenanceOperation::BoxUpdate)};
        r.parked["parked-live"] = {kParkReasonMaintenance};
        r.parked["gone"] = {kParkReasonMaintenance};
        record_pause(r, PauseScope::of_session("s"));
        record_pause(r, PauseScope::of_project(kQ));
    });
    auto view = f.registry->pause_decision_view();
    ASSERT_EQ(view.budget_holds.size(), 3u);
    EXPECT_EQ(view.budget_holds[0].first, PauseScope::global());
    EXPECT_EQ(view.budget_holds[1].second.target, "Alpha");
    EXPECT_EQ(view.out_of_credits.size(), 1u);
    EXPECT_EQ(view.maintenance_holds.size(), 1u);
    ASSERT_EQ(view.operator_decisions.size(), 2u);
    EXPECT_EQ(view.operator_decisions[0].first, PauseScope::of_project(kQ));
    EXPECT_EQ(view.parked_by_maintenance, 1u);

    f.registry->with_roster([](Roster& r) { clear_project_holds(r, kP); });
    EXPECT_EQ(f.registry->pause_decision_view().budget_holds.size(), 2u);
}

TEST(Roster, ProjectViewAndActiveProject)
{
    Fixture f;
    EXPECT_EQ(f.registry->project_view(project_id(7)), std::nullopt);
    f.add_live(summary("orch", std::nullopt, kP, schema::AgentRole::Orchestrator));
    f.registry->with_roster([](Roster& r) {
        r.orchestrators[kP] = "orch";
        r.project_faults[kP] = "model refused";
        record_pause(r, PauseScope::of_project(kP));
    });
    auto view = f.registry->project_view(kP);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->entry.name, "Alpha");
    EXPECT_EQ(view->orchestrator, OrchestratorState::LiveOpen);
    EXPECT_EQ(view->hold, HoldKind::operator_pause());
    EXPECT_EQ(view->fault, "model refused");

    f.authority->entries[project_id(3)] = {project_id(3), "Gone", "/gone", ProjectStatus::FolderMissing};
    EXPECT_EQ(f.registry->active_project(kQ).error().kind, StandUpErrorKind::ProjectArchived);
    EXPECT_EQ(f.registry->active_project(project_id(3)).error().kind, StandUpErrorKind::ProjectMissing);
    EXPECT_EQ(f.registry->active_project(project_id(7)).error().kind, StandUpErrorKind::UnknownProject);
    EXPECT_TRUE(f.registry->active_project(kP).has_value());
}

TEST(Roster, StandardConfigurationCarriesTheSharedToolList)
{
    const auto config = RegistryConfig::standard();
    ASSERT_EQ(config.tool_names.size(), 25u);
    EXPECT_EQ(config.tool_names.front(), "Read");
    EXPECT_EQ(config.tool_names[11], "TodoWrite");
    EXPECT_EQ(config.tool_names.back(), "ReadDesign");
    EXPECT_EQ(config.hibernate_idle_threshold, 1800s);
}

TEST(Roster, ChangesReachOnlyLaterSubscribers)
{
    Fixture f;
    f.registry->publish_roster_change(roster_change::Ended {"before"});
    f.registry->publish_project_change({kP});
    f.registry->publish_pause_state();
    auto receiver = f.registry->subscribe_changes();
    EXPECT_FALSE(receiver.try_recv().has_value());
    f.registry->publish_roster_change(roster_change::Ended {"after"});
    auto change = receiver.try_recv();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(*change, RosterChange {roster_change::Ended {"after"}});
}

TEST(Admission, VerdictsInOrder)
{
    struct Case {
        std::string_view name;
        std::function<void(Roster&)> setup;
        PauseScope scope;
        LookPastOperatorPause look_past;
        AdmissionVerdict expected;
    };
    const auto budget = HoldKind::budget(BudgetCap::Project);
    const Case cases[] = {
        {"pause and budget, looking past the pause", [&](Roster& r) {
             record_pause(r, PauseScope::of_project(kP));
             r.holds[PauseScope::of_project(kP)] = {budget};
         }, PauseScope::of_project(kP), LookPastOperatorPause::Yes, verdict::Held {budget}},
        {"pause and budget, not looking past", [&](Roster& r) {
             record_pause(r, PauseScope::of_project(kP));
             r.holds[PauseScope::of_project(kP)] = {budget};
         }, PauseScope::of_project(kP), LookPastOperatorPause::No, verdict::Held {HoldKind::operator_pause()}},
        {"pause and maintenance above, looking past", [&](Roster& r) {
             record_pause(r, PauseScope::of_project(kP));
             r.maintenance_holds[PauseScope::global()] = {HoldKind::maintenance(MaintenanceOperation::BoxExport)};
         }, PauseScope::of_workflow("wf", kP), LookPastOperatorPause::Yes,
         verdict::Held {HoldKind::maintenance(MaintenanceOperation::BoxExport)}},
        {"pause looked past onto a fault", [&](Roster& r) {
             record_pause(r, PauseScope::of_project(kP));
             r.project_faults[kP] = "boom";
         }, PauseScope::of_project(kP), LookPastOperatorPause::Yes, verdict::Faulted {"boom"}},
        {"frozen session", [&](Roster& r) {
             r.dormant["frozen"] = DormantEntry {summary("frozen"), "/w", {}};
             r.dormant["frozen"].summary.frozen = 1;
         }, PauseScope::of_session("frozen"), LookPastOperatorPause::No, verdict::Frozen {"frozen"}},
        {"unknown session", [](Roster&) {}, PauseScope::of_session("ghost"), LookPastOperatorPause::No, verdict::Admitted {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Roster roster;
        c.setup(roster);
        EXPECT_EQ(admission_check(roster, kP, c.scope, c.look_past), c.expected);
    }
}

TEST(Admission, MembershipStopsAtDormantSessions)
{
    Fixture f;
    auto leader = summary("leader", std::nullopt, kP, schema::AgentRole::Leader);
    leader.workflow = "wf";
    f.add_live(leader);
    f.add_live(summary("child", "leader"));
    f.add_dormant(summary("dormant-grandchild", "child"));
    f.add_live(summary("under-dormant", "dormant-grandchild"));
    auto frozen = summary("frozen-child", "leader");
    frozen.frozen = 1;
    f.add_live(frozen);
    f.add_live(summary("tester", "leader", kP, schema::AgentRole::Tester));
    f.registry->with_roster([](Roster& r) {
        r.orchestrators[kQ] = "orchestrator-q";
        EXPECT_EQ(scope_projects(r, PauseScope::global()), std::vector<ProjectId> {kQ});
        EXPECT_EQ(scope_projects(r, PauseScope::of_session("child")), std::vector<ProjectId> {kP});
        EXPECT_EQ(workflow_members(r, kP, PauseScope::of_workflow("wf", kP)),
                  (std::set<SessionHandle> {"child", "frozen-child", "leader", "tester"}));
        std::vector<SessionHandle> parked;
        for (const auto& [handle, token] : scope_park_targets(r, PauseScope::of_workflow("wf", kP)))
            parked.push_back(handle);
        std::sort(parked.begin(), parked.end());
        EXPECT_EQ(parked, (std::vector<SessionHandle> {"child", "leader", "tester"}));
    });

    // Only the tester is at work: the subtree is idle.
    f.registry->with_roster([](Roster& r) { (void)r.live.at("tester").ingress_shared->clear_idle(); });
    EXPECT_FALSE(f.registry->subtree_busy("leader"));
    f.registry->with_roster([](Roster& r) { (void)r.live.at("child").ingress_shared->clear_idle(); });
    EXPECT_TRUE(f.registry->subtree_busy("leader"));

    f.registry->park_live_descendants("leader");
    f.registry->with_roster([](Roster& r) {
        EXPECT_FALSE(r.live.at("leader").park_token.is_cancelled());
        EXPECT_TRUE(r.live.at("child").park_token.is_cancelled());
        EXPECT_FALSE(r.live.at("frozen-child").park_token.is_cancelled());
        EXPECT_FALSE(r.live.at("under-dormant").park_token.is_cancelled());
    });

    EXPECT_TRUE(f.registry->validate_scope(PauseScope::of_workflow("any", kP)).has_value());
    EXPECT_EQ(f.registry->validate_scope(PauseScope::of_project(project_id(7))).error().kind, StandUpErrorKind::UnknownProject);
    EXPECT_EQ(f.registry->validate_scope(PauseScope::of_session("ghost")).error().kind, StandUpErrorKind::NoSuchSession);
}

TEST(RegistryErrors, Texts)
{
    const auto archived = StandUpError::project_archived(kP);
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {StandUpError::index("folder nests with an already-tracked project").to_string(), "folder nests with an already-tracked project"},
        {StandUpError::unknown_project(kP).to_string(), "no project is tracked under " + kP.to_string()},
        {StandUpError::project_missing(kP).to_string(),
         "project " + kP.to_string() + "'s folder no longer resolves; re-open it before routing work there"},
        {archived.to_string(), "project " + kP.to_string() + " is archived; restore it before routing work there"},
        {StandUpError::no_such_session("réviseur-1").to_string(), "no live or dormant session answers to 'réviseur-1'"},
        {StandUpError::runtime("the registry is shutting down; cannot delete", platform::make_cause("x")).to_string(),
         "the registry is shutting down; cannot delete"},
        {RegistryError::no_such_session("h").to_string(), "no standing session answers to handle h"},
        {RegistryError::closed("h").to_string(), "session h is shutting down; its ingress is closed"},
        {RegistryError::frozen("h").to_string(),
         "session h is frozen awaiting an operator ruling; resolve the escalation to continue"},
        {RegistryError::wake_failed(archived, "h").to_string(), "dormant session h could not be woken to receive the input"},
        {RegistryError::refused("project p is paused by you; resume it").to_string(), "project p is paused by you; resume it"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
    auto wake = RegistryError::wake_failed(archived, "h");
    EXPECT_EQ(wake.source->kind, StandUpErrorKind::ProjectArchived);
    EXPECT_EQ(platform::render_chain(wake.to_string(), wake.cause),
              "dormant session h could not be woken to receive the input: " + archived.to_string());
}

TEST(Holds, DescriptionsHintsAndRefusals)
{
    struct Case {
        HoldKind hold;
        std::string_view description;
        std::string_view hint;
    };
    const Case cases[] = {
        {HoldKind::operator_pause(), "paused by you", "resume it"},
        {HoldKind::archived(), "archived", "unarchive it"},
        {HoldKind::budget(BudgetCap::Project), "paused at the project budget cap", "raise the project cap"},
        {HoldKind::budget(BudgetCap::Global), "paused at the global budget cap", "raise the global cap"},
        {HoldKind::budget(BudgetCap::Box), "paused at this box's spend cap", "raise this box's spend cap"},
        {HoldKind::out_of_credits(), "paused because the model provider account is out of credits", "top the account up"},
        {HoldKind::maintenance(MaintenanceOperation::BoxExport), "paused while exporting box data",
         "it clears on its own when the operation finishes"},
        {HoldKind::maintenance(MaintenanceOperation::BoxUpdate), "paused while applying a box update",
         "it clears on its own when the operation finishes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(hold_description(c.hold), c.description);
        EXPECT_EQ(hold_hint(c.hold), c.hint);
    }
    EXPECT_EQ(hold_refusal("project " + kP.to_string(), HoldKind::operator_pause(), " before applying a ruling"),
              "project " + kP.to_string() + " is paused by you; resume it before applying a ruling");
}

TEST(DecisionLog, GlobalDecisionsAndOwedWakeSnapshots)
{
    Fixture f;
    // A file where the folder belongs: every persist fails until it is gone, with no restart.
    { std::ofstream(f.dir.path() / "global") << "in the way"; }
    auto refused = f.registry->persist_pause_decision(PauseScope::global(), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("failed to create the global log dir: ")) << refused.error().message;
    std::filesystem::remove(f.dir.path() / "global");

    ASSERT_TRUE(f.registry->persist_pause_decision(PauseScope::global(), true).has_value());
    EXPECT_TRUE(std::filesystem::exists(zerudur_events::store::global_log_path(f.dir.path())));
    ASSERT_TRUE(f.registry->persist_pause_decision(PauseScope::of_session("s-1"), false).has_value());
    ASSERT_TRUE(f.registry->persist_pause_decision(PauseScope::of_workflow("wf", kP), true).has_value());
    ASSERT_TRUE(f.registry->persist_archive_decision("leader-1", true).has_value());
    ASSERT_TRUE(f.registry->record_session_permission_mode("tav-1", "standing", std::nullopt, true).has_value());
    f.registry->snapshot_owed_wakes();
    f.registry->with_roster([](Roster& r) {
        r.owed_wakes["zeta"] = 0;
        r.owed_wakes["alpha"] = 1;
    });
    f.registry->snapshot_owed_wakes();

    auto rows = f.global_rows();
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& row : rows)
        EXPECT_EQ(row.actor_id, "operator");
    EXPECT_EQ(rows[0].payload, schema::EventPayload(schema::PauseDecision {std::nullopt, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(rows[1].payload, schema::EventPayload(schema::PauseDecision {std::nullopt, std::nullopt, "s-1", false}));
    EXPECT_EQ(rows[2].payload, schema::EventPayload(schema::PauseDecision {kP, "wf", std::nullopt, true}));
    EXPECT_EQ(rows[3].payload, schema::EventPayload(schema::SessionArchived {"leader-1", true}));
    EXPECT_EQ(rows[4].payload, schema::EventPayload(schema::SessionPermissionModeSet {"tav-1", std::nullopt, true, "standing"}));
    EXPECT_EQ(rows[5].payload, schema::EventPayload(schema::PauseParkedSessions {}));
    EXPECT_EQ(rows[6].payload, schema::EventPayload(schema::PauseParkedSessions {{"alpha", "zeta"}}));
}

TEST(DecisionLog, ProjectTransitions)
{
    Fixture f;
    ASSERT_TRUE(f.registry->record_project_transition(kP, RegistrationOutcome::AlreadyActive, "/src/alpha", "operator").has_value());
    const auto path = zerudur_events::store::events_db_path(f.dir.path(), zerudur_events::store::LogScope::project(kP));
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(f.registry->record_project_transition(kP, RegistrationOutcome::NewProject, "/src/alpha", "operator").has_value());
    ASSERT_TRUE(f.registry->record_project_transition(kP, RegistrationOutcome::Reactivated, "/src/alpha", "orchestrator-1").has_value());
    ASSERT_TRUE(f.registry->record_project_transition(project_id(7), RegistrationOutcome::NewProject, "/x", "operator").has_value());

    auto reader = zerudur_events::reader::EventReader::open(path);
    ASSERT_TRUE(reader.has_value());
    auto rows = reader->all_events().value();
    ASSERT_EQ(rows.size(), 2u);
    using T = schema::ProjectLifecycleTransition;
    EXPECT_EQ(rows[0].payload, schema::EventPayload(schema::ProjectLifecycleChanged {T {T::Created {"Alpha", "/src/alpha"}}}));
    EXPECT_EQ(rows[1].payload, schema::EventPayload(schema::ProjectLifecycleChanged {T {T::Unarchived {}}}));
    EXPECT_EQ(rows[1].actor_id, "orchestrator-1");
}

} // namespace
} // namespace zerudur_runtime::registry
