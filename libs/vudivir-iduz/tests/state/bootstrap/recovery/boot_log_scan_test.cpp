#include "vudivir_iduz/state/bootstrap/recovery/boot_log_scan.h"

#include "state/bootstrap/recovery/log_pass.h"
#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <stdexcept>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery::test {
namespace {

schema::UserQuestionPosed posed(std::string id, std::int64_t at)
{
    return schema::UserQuestionPosed {
        .questions = {schema::UserQuestion {.question_id = std::move(id), .header = "Pick", .prompt = "Which one?", .options = {}, .multi_select = false}},
        .posed_at_epoch_micros = at,
    };
}

std::vector<TaskId> tasks_of(const std::vector<TaskLogSurvey>& surveys)
{
    std::vector<TaskId> tasks;
    for (const auto& survey : surveys)
        tasks.push_back(survey.task);
    return tasks;
}

// The boot thread and the pass's readers: enough logs that several read at once, then the two
// single-purpose passes over the same folder on the main thread.
TEST(BootLogScan, AnswersWhatTheSurveyAndTheQuestionScanAnswerReadingEachLogOnce)
{
    DataDir dir;
    const auto project = new_project();
    for (int index = 0; index < 48; ++index) {
        std::vector<schema::EventPayload> events;
        if (index % 3 == 0)
            events.push_back(posed("q" + std::to_string(index), index));
        if (index % 6 == 0)
            events.push_back(schema::UserAnswerReceived {.source = std::nullopt, .answers = {}, .answered_at_epoch_micros = 5});
        if (index % 4 == 0)
            events.push_back(run_finished());
        (void)dir.session(index % 2 == 0 ? Role::Implementer : Role::Leader, index % 5 == 0 ? std::nullopt : std::optional(project), events);
    }
    dir.torn_file("task-" + new_task().to_string());

    std::optional<BootLogScan> scan;
    {
        platform_test::LogCapture capture;
        auto scanned = scan_task_logs_at_boot(dir.path());
        ASSERT_TRUE(scanned.has_value()) << scanned.error();
        scan = std::move(*scanned);
        // The damaged log is reported once, for both of the questions it could not answer.
        EXPECT_EQ(capture.matching({"operation failed", "open task log reader"}).size(), 1U);
        EXPECT_EQ(capture.matching({"open questions: skipping a task log that would not open"}).size(), 1U);
    }

    auto surveys = survey_task_logs(dir.path(), std::nullopt);
    ASSERT_TRUE(surveys.has_value()) << surveys.error();
    auto questions = collect_open_questions(dir.path());
    ASSERT_TRUE(questions.has_value()) << questions.error();

    ASSERT_EQ(scan->surveys.size(), 48U);
    EXPECT_EQ(tasks_of(scan->surveys), tasks_of(*surveys));
    for (std::size_t index = 0; index < surveys->size(); ++index) {
        const auto& got = scan->surveys[index];
        const auto& want = (*surveys)[index];
        EXPECT_EQ(got.handle, want.handle);
        EXPECT_EQ(got.agent_type, want.agent_type);
        EXPECT_EQ(got.project, want.project);
        ASSERT_EQ(got.events.size(), want.events.size());
        for (std::size_t event = 0; event < want.events.size(); ++event)
            EXPECT_EQ(got.events[event].seq, want.events[event].seq);
    }
    // Asked in every third log, answered in every sixth.
    EXPECT_EQ(scan->open_questions.size(), 8U);
    EXPECT_EQ(scan->open_questions, *questions);

    // Listing order, whichever reader finished first.
    auto listed = zerudur_events::store::list_task_event_logs(dir.path()).value();
    std::vector<TaskId> listed_tasks;
    for (const auto& path : listed) {
        const auto task = task_id_of_log(path);
        if (task && std::any_of(scan->surveys.begin(), scan->surveys.end(), [&](const auto& s) { return s.task == *task; }))
            listed_tasks.push_back(*task);
    }
    EXPECT_EQ(tasks_of(scan->surveys), listed_tasks);
}

// Main thread only.
TEST(BootLogScan, AnUnlistableDataDirectoryFailsThePass)
{
    DataDir dir;
    std::ofstream(dir.path() / "plain-file") << "x";
    auto scan = scan_task_logs_at_boot(dir.path() / "plain-file");
    ASSERT_FALSE(scan.has_value());
    EXPECT_NE(scan.error().find("Not a directory"), std::string::npos) << scan.error();
}

// The caller's thread and the pass's workers: every index is visited exactly once, on the caller's
// thread for a few and on workers for many.
TEST(BootLogScan, VisitsEveryIndexOnce)
{
    for (const std::size_t count : std::vector<std::size_t> {0, 1, 15, 16, 17, 33, 1000}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> visits(count);
        for_each_log_index(count, [&](std::size_t index) { visits[index].fetch_add(1); });
        for (std::size_t index = 0; index < count; ++index)
            EXPECT_EQ(visits[index].load(), 1) << index;
    }
}

// The caller's thread and the pass's workers: a broken invariant in one read reaches the caller
// after every worker has ended, instead of ending the process from a worker.
TEST(BootLogScan, AnExceptionInOneVisitReachesTheCaller)
{
    std::atomic<int> visited {0};
    EXPECT_THROW(for_each_log_index(200,
                                    [&](std::size_t index) {
                                        visited.fetch_add(1);
                                        if (index == 100)
                                            throw std::logic_error("broken");
                                    }),
                 std::logic_error);
    EXPECT_GT(visited.load(), 0);
}

} // namespace
} // namespace vudivir_iduz::state::bootstrap::recovery::test
