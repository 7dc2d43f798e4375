#include "vudivir_iduz/state/bootstrap/recovery/open_questions.h"

#include "state/bootstrap/recovery/recovery_fixture.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vudivir_iduz::state::bootstrap::recovery::test {
namespace {

schema::UserQuestionPosed posed(std::string id, std::int64_t at)
{
    return schema::UserQuestionPosed {
        .questions = {schema::UserQuestion {.question_id = std::move(id), .header = "Pick", .prompt = "Which one?", .options = {}, .multi_select = false}},
        .posed_at_epoch_micros = at,
    };
}
schema::UserAnswerReceived answered()
{
    return schema::UserAnswerReceived {.source = std::nullopt, .answers = {}, .answered_at_epoch_micros = 5};
}

// Main thread only: a log per row, one collection.
TEST(OpenQuestions, FindsEveryLogWhoseNewestQuestionIsUnanswered)
{
    struct Case {
        std::string_view name;
        bool with_scope;
        bool with_project;
        std::vector<schema::EventPayload> events;
        std::optional<std::string> open_question; // the id of the question left open
        std::int64_t posed_at = 0;
    };
    const Case cases[] = {
        {"asked", true, true, {posed("q1", 1'700'000'000'000'000)}, "q1", 1'700'000'000'000'000},
        {"answered", true, true, {posed("q1", 10), answered()}, std::nullopt},
        {"answered, then asked again", true, true, {posed("q1", 10), answered(), posed("q2", 20)}, "q2", 20},
        {"an answer without a question", true, true, {answered()}, std::nullopt},
        {"no project", true, false, {posed("q3", 30)}, "q3", 30},
        {"no scope at all", false, false, {posed("q4", 40)}, "q4", 40},
        {"nothing asked", true, true, {}, std::nullopt},
    };
    DataDir dir;
    std::vector<std::pair<std::string, std::optional<ProjectId>>> sessions;
    for (const auto& c : cases) {
        const std::optional<ProjectId> project = c.with_project ? std::optional(new_project()) : std::nullopt;
        if (c.with_scope) {
            auto session = dir.session(Role::Implementer, project, c.events);
            sessions.emplace_back(session.handle, project);
        } else {
            auto task = new_task();
            auto handle = zerudur_runtime::factory::make_session_handle("implementer", task.value);
            dir.write_task_log(task, c.events, handle);
            sessions.emplace_back(handle, std::nullopt);
        }
    }
    // A run loop records the question under its actor id; the group names the session's handle.
    auto asked_by_run = new_task();
    auto run_handle = zerudur_runtime::factory::make_session_handle("tav", asked_by_run.value);
    dir.write_task_log(asked_by_run, {posed("q5", 50)}, "agent:" + run_handle + ":tav");
    dir.torn_file("task-" + new_task().to_string());

    platform_test::LogCapture capture;
    auto open = collect_open_questions(dir.path());
    ASSERT_TRUE(open.has_value()) << open.error();
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        auto found = std::find_if(open->begin(), open->end(), [&](const auto& q) { return q.session_id == sessions[index].first; });
        ASSERT_EQ(found != open->end(), c.open_question.has_value());
        if (found == open->end())
            continue;
        ASSERT_EQ(found->questions.size(), 1U);
        EXPECT_EQ(found->questions[0].question_id, *c.open_question);
        EXPECT_EQ(found->posed_at_epoch_micros, c.posed_at);
        EXPECT_EQ(found->project, sessions[index].second);
    }
    auto by_run = std::find_if(open->begin(), open->end(), [&](const auto& q) { return q.session_id == run_handle; });
    ASSERT_NE(by_run, open->end());
    EXPECT_EQ(by_run->questions[0].question_id, "q5");
    EXPECT_EQ(open->size(), 5U);
    EXPECT_EQ(capture.matching({"open questions: skipping a task log that would not open"}).size(), 1U);
}

// Main thread only.
TEST(OpenQuestions, AnUnlistableDataDirectoryFailsTheCollection)
{
    DataDir dir;
    std::ofstream(dir.path() / "plain-file") << "x";
    auto open = collect_open_questions(dir.path() / "plain-file");
    ASSERT_FALSE(open.has_value());
    EXPECT_NE(open.error().find("Not a directory"), std::string::npos) << open.error();
}

TEST(OpenQuestions, InterfaceFormLeavesThePosedTimeOut)
{
    const auto project = new_project();
    OpenQuestion question {
        .session_id = "implementer-x",
        .questions = posed("q1", 7).questions,
        .posed_at_epoch_micros = 7,
        .project = project,
    };
    auto encoded = encode_open_question(question);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, R"({"sessionId":"implementer-x","project":")" + project.to_string() +
                            R"(","questions":[{"questionId":"q1","header":"Pick","prompt":"Which one?","options":[],"multiSelect":false}]})");
    question.project.reset();
    EXPECT_NE(encode_open_question(question).value().find(R"("project":null)"), std::string::npos);
}

} // namespace
} // namespace vudivir_iduz::state::bootstrap::recovery::test
