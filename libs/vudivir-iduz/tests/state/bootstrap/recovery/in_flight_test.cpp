#include "vudivir_iduz/state/bootstrap/recovery/in_flight.h"
#include "vudivir_iduz/state/bootstrap/recovery/project_lifecycle.h"
#include "vudivir_iduz/state/bootstrap/recovery/retained_batch.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::state::bootstrap::recovery::test {
namespace {

struct Recovered {
    std::vector<TaskLogSurvey> surveys;
    ProjectIdSet deleted;
    LatestOrchestrators latest;
    InFlightRecovery in_flight;
};

Recovered recover(const DataDir& dir)
{
    Recovered r;
    auto surveys = survey_task_logs(dir.path(), std::nullopt);
    EXPECT_TRUE(surveys.has_value());
    r.surveys = std::move(surveys).value();
    auto deleted = collect_deleted_projects(dir.path());
    EXPECT_TRUE(deleted.has_value());
    r.deleted = std::move(deleted).value();
    r.latest = latest_orchestrators_by_project(r.surveys, r.deleted);
    r.in_flight = recover_in_flight_leaders(r.surveys, r.latest, r.deleted);
    return r;
}

enum class Orchestrator { None, Live, Finished };

// Main thread only: each row seeds one project with (optionally) an Orchestrator and one Leader.
TEST(InFlightRecovery, DecidesEachLeaderFromItsLog)
{
    const std::string longest(kMaxWorktreeDirLength, 'a');
    const std::string too_long(kMaxWorktreeDirLength + 1, 'a');
    struct Case {
        std::string_view name;
        Orchestrator orchestrator;
        std::vector<schema::EventPayload> leader_events;
        std::optional<LeaderOutcome> outcome; // none: no record at all
        std::optional<std::string> worktree {};
        bool binding_error = false;
        std::string_view rejection {};
    };
    const Case cases[] = {
        {"composed under a live Orchestrator", Orchestrator::Live, {composed("wf")}, LeaderOutcome::Accepted},
        {"isolated worktree of 128 characters", Orchestrator::Live, {composed("wf"), bound("wf", longest)}, LeaderOutcome::Accepted, longest},
        {"binding without a worktree record", Orchestrator::Live, {composed("wf"), bound("wf", std::nullopt)}, LeaderOutcome::Accepted},
        {"binding of another workflow is not this one's", Orchestrator::Live, {composed("wf"), bound("other", "x/y")}, LeaderOutcome::Accepted},
        {"worktree of 129 characters", Orchestrator::Live, {composed("wf"), bound("wf", too_long)}, LeaderOutcome::Rejected, {}, true,
         "was not accepted for recovery"},
        {"worktree with a slash", Orchestrator::Live, {composed("wf"), bound("wf", "a/b")}, LeaderOutcome::Rejected, {}, true},
        {"worktree with a dot", Orchestrator::Live, {composed("wf"), bound("wf", "..")}, LeaderOutcome::Rejected, {}, true},
        {"empty worktree name", Orchestrator::Live, {composed("wf"), bound("wf", "")}, LeaderOutcome::Rejected, {}, true},
        {"newest binding wins", Orchestrator::Live, {composed("wf"), bound("wf", "a/b"), bound("wf", "wf-1")}, LeaderOutcome::Accepted, "wf-1"},
        {"no composition and no binding", Orchestrator::Live, {}, LeaderOutcome::NoWorkflow},
        {"a composition without a workflow id", Orchestrator::Live, {composed("")}, LeaderOutcome::NoWorkflow},
        {"binding without a composition", Orchestrator::Live, {bound("wf", "wf-1")}, LeaderOutcome::Unassigned, "wf-1", false,
         "workflow `wf` has a durable workspace binding but no following WorkflowComposed assignment"},
        {"workflow ended", Orchestrator::Live, {composed("wf"), ended("wf")}, LeaderOutcome::Ended},
        {"another workflow ended", Orchestrator::Live, {composed("wf"), ended("old")}, LeaderOutcome::Accepted},
        {"Orchestrator's run finished", Orchestrator::Finished, {composed("wf"), bound("wf", "wf-1")}, LeaderOutcome::Rejected, "wf-1", false,
         "workflow `wf` was not accepted for recovery: its latest Orchestrator is terminal, or its durable definition/workspace could not be validated"},
        {"no Orchestrator", Orchestrator::None, {composed("wf")}, LeaderOutcome::Rejected},
        {"Leader's run finished", Orchestrator::Live, {composed("wf"), run_finished()}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDir dir;
        const auto project = new_project();
        if (c.orchestrator == Orchestrator::Live)
            dir.session(Role::Orchestrator, project);
        else if (c.orchestrator == Orchestrator::Finished)
            dir.session(Role::Orchestrator, project, {run_finished()});
        auto leader = dir.session(Role::Leader, project, c.leader_events);

        platform_test::LogCapture capture;
        auto r = recover(dir);
        auto record = r.in_flight.records.find(leader.task);
        if (!c.outcome) {
            EXPECT_EQ(record, r.in_flight.records.end());
            EXPECT_TRUE(r.in_flight.accepted.empty());
            continue;
        }
        ASSERT_NE(record, r.in_flight.records.end());
        EXPECT_EQ(record->second.outcome, *c.outcome);
        if (c.binding_error) {
            ASSERT_FALSE(record->second.binding.has_value());
            EXPECT_EQ(record->second.binding.error(), kInvalidWorktreeDir);
            EXPECT_EQ(capture.matching({"in-flight recovery: skipping a Leader with an invalid workspace binding", "workflow_id=wf"}).size(), 1U);
        } else {
            ASSERT_TRUE(record->second.binding.has_value());
            EXPECT_EQ(record->second.binding->has_value(), c.worktree.has_value());
            if (c.worktree && record->second.binding->has_value()) {
                EXPECT_EQ((*record->second.binding)->worktree_dir, *c.worktree);
            }
        }
        if (!c.rejection.empty()) {
            ASSERT_TRUE(record->second.rejection.has_value());
            EXPECT_NE(record->second.rejection->find(c.rejection), std::string::npos) << *record->second.rejection;
        }
        const bool accepted = *c.outcome == LeaderOutcome::Accepted;
        EXPECT_EQ(record->second.rejection.has_value(), !accepted && *c.outcome != LeaderOutcome::NoWorkflow && *c.outcome != LeaderOutcome::Ended);
        ASSERT_EQ(r.in_flight.accepted.contains(project), accepted);
        if (accepted) {
            const auto& list = r.in_flight.accepted.at(project);
            ASSERT_EQ(list.size(), 1U);
            EXPECT_EQ(list[0].task, leader.task);
            EXPECT_EQ(list[0].handle, leader.handle);
            EXPECT_EQ(list[0].workflow_id, "wf");
            auto batches = retained_batches(r.in_flight);
            ASSERT_EQ(batches.at(project).size(), 1U);
            EXPECT_EQ(batches.at(project)[0].leader, leader.handle);
        }
    }
}

// Main thread only.
TEST(InFlightRecovery, DeletedProjectsAreLeftAlone)
{
    DataDir dir;
    const auto project = new_project();
    dir.session(Role::Orchestrator, project);
    auto leader = dir.session(Role::Leader, project, {composed("wf")});
    dir.project_log(project, {created(), deleted()});

    auto r = recover(dir);
    EXPECT_TRUE(r.latest.empty());
    EXPECT_FALSE(r.in_flight.records.contains(leader.task));
    EXPECT_TRUE(r.in_flight.accepted.empty());
}

// Main thread only.
TEST(LatestOrchestrators, NewestLogPerProjectWithItsOperatorWait)
{
    DataDir dir;
    const auto first = new_project();
    const auto second = new_project();
    dir.session(Role::Orchestrator, first, {awaiting()});
    // Written later, so its version-7 task id is greater: it is the latest, whatever the folder order.
    auto newer = dir.session(Role::Orchestrator, first, {run_finished()});
    // seq 3 is the awaiting entry: answered by its ruling, a later one is still open.
    auto answered = dir.session(Role::Orchestrator, second, {awaiting(), ruling_for(3)});
    auto r = recover(dir);
    ASSERT_EQ(r.latest.size(), 2U);
    EXPECT_EQ(r.latest.at(first), (LatestOrchestrator {.task = newer.task, .awaiting_operator = false, .live = false}));
    EXPECT_EQ(r.latest.at(second), (LatestOrchestrator {.task = answered.task, .awaiting_operator = false, .live = true}));

    dir.append(answered, {awaiting()});
    r = recover(dir);
    EXPECT_TRUE(r.latest.at(second).awaiting_operator);
}

} // namespace
} // namespace vudivir_iduz::state::bootstrap::recovery::test
