#include "vudivir_iduz/state/bootstrap/recovery/project_lifecycle.h"
#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vudivir_iduz::state::bootstrap::recovery::test {
namespace {

const TaskLogSurvey* find_survey(const std::vector<TaskLogSurvey>& surveys, const TaskId& task)
{
    auto found = std::find_if(surveys.begin(), surveys.end(), [&](const auto& s) { return s.task == task; });
    return found == surveys.end() ? nullptr : &*found;
}

// Main thread only: seeded logs, one survey.
TEST(TaskLogSurvey, KeepsTheSurveyKindsAndTheFirstScope)
{
    DataDir dir;
    const auto project = new_project();
    auto leader = dir.session(Role::Leader, project,
                              {schema::AssistantTextAppended {"not surveyed"}, composed("wf"), run_finished(),
                               schema::SessionScope {.project_id = std::nullopt, .agent_type = Role::Tester, .workflow = std::nullopt}});
    auto tav = dir.session(std::nullopt, std::nullopt);

    auto surveys = survey_task_logs(dir.path(), std::nullopt);
    ASSERT_TRUE(surveys.has_value()) << surveys.error();
    ASSERT_EQ(surveys->size(), 2U);

    const auto* l = find_survey(*surveys, leader.task);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->handle, leader.handle);
    EXPECT_EQ(l->agent_type, role_index(Role::Leader));
    EXPECT_EQ(l->project, project);
    std::vector<std::string> kinds;
    for (const auto& event : l->events)
        kinds.push_back(event.kind);
    EXPECT_EQ(kinds, (std::vector<std::string> {"run.started", "session.scope", "workflow.composed", "run.finished", "session.scope"}));
    EXPECT_TRUE(is_run_finished(*l));

    const auto* t = find_survey(*surveys, tav.task);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->agent_type, kOtherAgentType);
    EXPECT_EQ(t->project, std::nullopt);
}

// Main thread only: every log that is not one of ours, or not whole, is left out and the others stay.
TEST(TaskLogSurvey, LeavesOutForeignAndDamagedLogs)
{
    DataDir dir;
    auto good = dir.session(Role::Implementer, new_project());
    const auto torn = "task-" + new_task().to_string();
    dir.torn_file(torn); // not a database
    dir.torn_file("task-not-a-uuid");                               // no UUID
    std::filesystem::create_directories(dir.path() / ("task-" + new_task().to_string())); // no events.db
    // The same id in another spelling would be a second log for one task.
    auto upper = new_task();
    auto upper_name = "task-" + upper.to_string();
    std::transform(upper_name.begin(), upper_name.end(), upper_name.begin(), [](unsigned char c) { return std::toupper(c); });
    upper_name.replace(0, 5, "task-");
    dir.write_task_log(upper, {run_started()}, "implementer-" + upper.to_string());
    std::filesystem::rename(zerudur_events::store::task_log_dir(dir.path(), upper), dir.path() / upper_name);
    // A log whose scope was written under a handle naming another task keeps no handle.
    auto stranger = new_task();
    dir.write_task_log(stranger, {schema::SessionScope {.project_id = std::nullopt, .agent_type = Role::Implementer, .workflow = std::nullopt}},
                       zerudur_runtime::factory::make_session_handle("implementer", new_task().value));

    platform_test::LogCapture capture;
    auto surveys = survey_task_logs(dir.path(), std::nullopt);
    ASSERT_TRUE(surveys.has_value()) << surveys.error();
    ASSERT_EQ(surveys->size(), 2U);
    ASSERT_NE(find_survey(*surveys, good.task), nullptr);
    const auto* s = find_survey(*surveys, stranger);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->handle, std::nullopt);
    EXPECT_EQ(first_scope_handle(*s), std::nullopt);
    EXPECT_EQ(capture.matching({"operation failed", "open task log reader"}).size(), 1U);
    // The damaged file is left byte for byte as it was.
    std::ifstream file(dir.path() / torn / "events.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "this is not a database");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / torn), {}), 1);
}

// Main thread only.
TEST(TaskLogSurvey, FilterKeepsOnlyLogsOfTheGivenProjects)
{
    DataDir dir;
    const auto kept = new_project();
    auto in_filter = dir.session(Role::Leader, kept);
    dir.session(Role::Leader, new_project());
    dir.session(std::nullopt, std::nullopt);

    auto surveys = survey_task_logs(dir.path(), ProjectIdSet {kept});
    ASSERT_TRUE(surveys.has_value());
    ASSERT_EQ(surveys->size(), 1U);
    EXPECT_EQ(surveys->front().task, in_filter.task);
}

// Main thread only.
TEST(TaskLogSurvey, EmptyAndUnlistableDataDirectories)
{
    DataDir dir;
    auto none = survey_task_logs(dir.path(), std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    std::ofstream(dir.path() / "plain-file") << "x";
    platform_test::LogCapture capture;
    auto failed = survey_task_logs(dir.path() / "plain-file", std::nullopt);
    EXPECT_FALSE(failed.has_value());
    auto deleted = collect_deleted_projects(dir.path() / "plain-file");
    EXPECT_FALSE(deleted.has_value());
    EXPECT_EQ(capture.matching({"operation failed", "enumerate task event logs"}).size(), 1U);
    EXPECT_EQ(capture.matching({"operation failed", "enumerate project event logs"}).size(), 1U);
}

TEST(TaskLogSurvey, RunIsFinishedOnlyWhenAFinishFollowsTheLastStart)
{
    struct Case {
        std::string_view name;
        std::vector<schema::EventPayload> events;
        bool finished;
    };
    const Case cases[] = {
        {"no run at all", {}, false},
        {"started only", {run_started()}, false},
        {"started then finished", {run_started(), run_finished()}, true},
        {"restarted after finishing", {run_started(), run_finished(), run_started()}, false},
        {"finished twice", {run_started(), run_finished(), run_started(), run_finished()}, true},
        {"finish without start", {run_finished()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskLogSurvey survey;
        zerudur_events::EventSeq seq = 0;
        for (const auto& payload : c.events) {
            zerudur_events::reader::StoredEvent event;
            event.seq = ++seq;
            event.payload = payload;
            survey.events.push_back(std::move(event));
        }
        EXPECT_EQ(is_run_finished(survey), c.finished);
    }
}

// Main thread only: a project log per row, one pass over all of them.
TEST(ProjectLifecycle, DeletedSetFollowsTheNewestTransition)
{
    struct Case {
        std::string_view name;
        std::vector<schema::ProjectLifecycleTransition> transitions;
        bool deleted;
    };
    const Case cases[] = {
        {"ends deleted", {created(), deleted()}, true},
        {"deleted then created again", {created(), deleted(), created()}, false},
        {"archived", {created(), archived()}, false},
        {"unarchived", {created(), archived(), unarchived()}, false},
        {"no lifecycle event", {}, false},
    };
    DataDir dir;
    std::vector<ProjectId> ids;
    for (const auto& c : cases) {
        ids.push_back(new_project());
        dir.project_log(ids.back(), c.transitions);
    }
    dir.torn_file("project-not-a-uuid");
    auto torn = new_project();
    dir.torn_file("project-" + torn.to_string());

    platform_test::LogCapture capture;
    auto set = collect_deleted_projects(dir.path());
    ASSERT_TRUE(set.has_value()) << set.error();
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].name);
        EXPECT_EQ(set->contains(ids[index]), cases[index].deleted);
    }
    EXPECT_EQ(set->size(), 1U);
    EXPECT_EQ(capture.matching({"skipping unreadable project log while restoring deleted-project state", torn.to_string()}).size(), 1U);
}

} // namespace
} // namespace vudivir_iduz::state::bootstrap::recovery::test
