// The session live tail over a real task log written through the event writer, a real hub with a
// recording sink, the real notification center, question time-out table and blocking pool. The test's
// thread appends; the tail runs on the task the launcher starts. Waits poll with a bound.
#include "vudivir_iduz/live_tail/session_live_tail.h"
#include "vudivir_iduz/live_tail/workflow_board.h"

#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/question_timeout/question_timeouts.h"

#include "../notification/recording_sink.h"
#include "../state/bootstrap/recovery/recovery_fixture.h"

#include "platform/sleep.h"
#include "platform_test/temp_dir.h"
#include "zerudur_events/schema/json_bridge.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace vudivir_iduz::live_tail {
namespace {

namespace schema = zerudur_events::schema;
namespace rt = state::bootstrap::recovery::test;
using notification_test::RecordingSink;
using nlohmann::json;

bool eventually(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        static_cast<void>(platform::sleep_for(std::chrono::milliseconds(2), std::stop_token {}));
    }
    return done();
}

TEST(SessionLiveTail, ScopeKeysLogPathsAndMockupPaths)
{
    const std::string uuid = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";
    struct ScopeCase {
        std::string_view name;
        std::optional<std::string> key;
        bool project;
    };
    const ScopeCase scopes[] = {
        {"project", "project:" + uuid, true},
        {"not a uuid", std::string("project:not-a-uuid"), false},
        {"root assistant", std::string("role:tav"), false},
        {"none", std::nullopt, false},
    };
    for (const auto& c : scopes) {
        SCOPED_TRACE(c.name);
        const auto project = project_of_scope_key(c.key);
        EXPECT_EQ(project.has_value(), c.project);
        if (project) {
            EXPECT_EQ(project->to_string(), uuid);
        }
    }

    EXPECT_EQ(task_of_log_path("/data/task-" + uuid + "/events.db")->to_string(), uuid);
    EXPECT_FALSE(task_of_log_path("/data/project-" + uuid + "/events.db"));
    EXPECT_FALSE(task_of_log_path("events.db"));

    struct PathCase {
        std::string_view path;
        std::optional<std::string> workflow;
    };
    const PathCase paths[] = {
        {"/p/.kestrovin/workflows/wf-1/ui-design/screen.html", "wf-1"},
        {"C:\\p\\.kestrovin\\workflows\\wf-2\\ui-design\\a.png", "wf-2"},
        {"/p/.kestrovin/workflows/wf-1/design/notes.md", std::nullopt},
        {"/p/src/ui-design/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mockup_workflow_of(c.path), c.workflow);
    }
}

// A session's log in a data folder, and the host services one tail reaches.
struct TailFixture {
    platform_test::TempDir dir {};
    zerudur_events::TaskId task {platform::new_uuid_v7()};
    std::string session = "orchestrator-" + task.to_string();
    std::optional<zerudur_events::writer::EventLog> log {};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    TailServices services {};
    platform::CancellationToken token {};
    std::shared_ptr<SessionTails> tails {};

    TailFixture()
    {
        const auto path = zerudur_events::store::task_events_db_path(dir.path(), task);
        std::filesystem::create_directories(path.parent_path());
        auto opened = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task));
        EXPECT_TRUE(opened.has_value());
        log.emplace(std::move(*opened));
        services.stream = std::make_shared<live_stream::LiveStream>();
        services.stream->subscribe(sink);
        services.projection = std::make_shared<live_stream::LiveProjection>();
        services.notifications = std::make_shared<notification::NotificationCenter>(*services.stream, [](const platform::Uuid&) { return std::nullopt; });
        services.question_timeouts = std::make_shared<question_timeout::QuestionTimeouts>();
        services.blocking_pool = std::make_shared<platform::BlockingPool>("tail-test", 1);
        tails = std::make_shared<SessionTails>(services);
    }
    ~TailFixture()
    {
        tails.reset();
        log.reset();
    }

    zerudur_events::EventSeq append(const schema::EventPayload& payload)
    {
        auto seq = log->writer.append(payload, "operator:desktop");
        EXPECT_TRUE(seq.has_value());
        return seq.value_or(0);
    }
    void launch()
    {
        tails->launch(zerudur_runtime::factory::SessionTailStart {
            .handle = session, .scope_key = std::nullopt, .writer = log->writer, .start_tip = log->writer.last_seq(), .subagent = false, .token = token});
    }
    std::vector<json> of_type(std::string_view type) const
    {
        std::vector<json> found;
        for (auto& event : sink->events())
            if (event.at("type") == type)
                found.push_back(event);
        return found;
    }
};

schema::UserQuestionPosed posed()
{
    return schema::UserQuestionPosed {
        .questions = {schema::UserQuestion {.question_id = "q1", .header = "Scope", .prompt = "Ship the fix today?", .options = {}, .multi_select = false}},
        .posed_at_epoch_micros = platform::now_epoch_micros(),
    };
}

// Threads: the tail's task follows the log the test's thread appends to.
TEST(SessionLiveTail, HistoryUpdatesTheViewQuietlyAndNewEventsReachTheOperator)
{
    TailFixture fixture;
    fixture.append(schema::SessionScope {.project_id = std::nullopt, .agent_type = schema::AgentRole::Orchestrator, .workflow = std::nullopt});
    auto prompt = rt::operator_prompt();
    prompt.body = "Fix the build";
    fixture.append(prompt);
    fixture.append(schema::AssistantTextAppended {"Looking into it."});
    fixture.launch();

    // History: the live view names the session, but nothing of it becomes a transcript item.
    ASSERT_TRUE(eventually([&] { return fixture.of_type("sessionTitleChanged").size() == 1; }));
    EXPECT_TRUE(fixture.services.projection->last_touch(fixture.session).has_value());
    EXPECT_EQ(fixture.services.projection->title(fixture.session), "Fix the build");

    // A new answer is a transcript item.
    const auto answer_seq = fixture.append(schema::AssistantTextAppended {"Done."});
    ASSERT_TRUE(eventually([&] { return fixture.of_type("turnAppended").size() == 1; })) << json(fixture.sink->events()).dump();
    const auto appended = fixture.of_type("turnAppended").front();
    EXPECT_EQ(appended["sessionId"], fixture.session);
    EXPECT_EQ(appended["turn"]["id"], std::to_string(answer_seq));
    EXPECT_EQ(appended["turn"]["text"], "Done.");

    // A question to the operator: passed on, noticed and timed; its answer clears both.
    fixture.append(posed());
    ASSERT_TRUE(eventually([&] { return fixture.services.question_timeouts->entry(fixture.session).has_value(); }));
    ASSERT_TRUE(eventually([&] { return fixture.of_type("notificationRaised").size() == 1; }));
    EXPECT_EQ(fixture.of_type("userQuestionPosed").front()["questions"][0]["prompt"], "Ship the fix today?");
    EXPECT_EQ(fixture.of_type("notificationRaised").front()["kind"], "question");
    EXPECT_EQ(fixture.services.question_timeouts->entry(fixture.session)->question_ids, std::vector<std::string> {"q1"});
    fixture.append(schema::UserAnswerReceived {
        .source = std::nullopt, .answers = {schema::UserAnswer {.question_id = "q1", .selected = {"Yes"}, .free_text = std::nullopt}}, .answered_at_epoch_micros = 1});
    ASSERT_TRUE(eventually([&] { return fixture.of_type("notificationCleared").size() == 1; }));
    EXPECT_EQ(fixture.of_type("userQuestionAnswered").size(), 1u);
    EXPECT_FALSE(fixture.services.question_timeouts->entry(fixture.session).has_value());

    // An Orchestrator's park waits for the operator: posted to the inbox and noticed once.
    const auto park_seq = fixture.append(rt::parked("needs a decision"));
    ASSERT_TRUE(eventually([&] { return fixture.of_type("escalationPosted").size() == 1; })) << json(fixture.sink->events()).dump();
    const auto entry_id = fixture.task.to_string() + ":" + std::to_string(park_seq);
    EXPECT_EQ(fixture.of_type("escalationPosted").front()["entry"]["id"], entry_id);
    ASSERT_TRUE(eventually([&] { return fixture.of_type("notificationRaised").size() == 2; }));
    const auto raised = fixture.of_type("notificationRaised").back();
    EXPECT_EQ(raised["kind"], "escalation");
    EXPECT_EQ(raised["route"], json({{"kind", "escalation"}, {"escalationId", entry_id}}));

    // The session's token ends the tail.
    fixture.token.cancel();
    ASSERT_TRUE(eventually([&] { return fixture.tails->running_for_testing() == 0; }));
}

// Threads: as above. A replayed question and park are history: they arm nothing and post nothing.
TEST(SessionLiveTail, ReplayedQuestionsAndParksStayQuietAndTheTailEndsWithItsLog)
{
    TailFixture fixture;
    fixture.append(schema::SessionScope {.project_id = std::nullopt, .agent_type = schema::AgentRole::Orchestrator, .workflow = std::nullopt});
    fixture.append(posed());
    fixture.append(rt::parked("from before the restart"));
    fixture.launch();

    // The replayed park is in the live view (its park line), but reaches the operator no other way.
    ASSERT_TRUE(eventually([&] { return fixture.of_type("escalationParkChanged").size() == 1; }));
    EXPECT_EQ(fixture.of_type("userQuestionPosed").size(), 1u);
    EXPECT_TRUE(fixture.of_type("escalationPosted").empty());
    EXPECT_TRUE(fixture.of_type("notificationRaised").empty());
    EXPECT_FALSE(fixture.services.question_timeouts->entry(fixture.session).has_value());

    // The log's writer closes: the subscription ends and the tail with it, by itself.
    fixture.log.reset();
    ASSERT_TRUE(eventually([&] { return fixture.tails->running_for_testing() == 0; }));
}

// Threads: as above. The production board fold projects a Leader's workflow board: its history
// once the tail starts, then each workflow event that changes the board.
TEST(SessionLiveTail, ALeadersTailProjectsItsWorkflowBoard)
{
    TailFixture fixture;
    fixture.services.board = workflow_board_factory();
    fixture.tails = std::make_shared<SessionTails>(fixture.services);
    const auto phases = json::parse(R"({"id":"ship","phases":[
        {"name":"explore","kind":"Exploration","instruction":"look around","consumes":[],"produces":[]},
        {"name":"report","kind":"Documentation","instruction":"write it up","consumes":[],"produces":[]}]})");
    fixture.append(schema::WorkflowComposed {.workflow_id = "ship", .revision = 0, .phases = schema::from_wire_json(phases)});
    fixture.launch();

    ASSERT_TRUE(eventually([&] { return fixture.of_type("workflowUpdated").size() == 1; })) << json(fixture.sink->events()).dump();
    fixture.append(schema::WorkflowPhaseEntered {.workflow_id = "ship", .phase = "explore", .kind = "Exploration"});
    ASSERT_TRUE(eventually([&] { return fixture.of_type("workflowUpdated").size() == 2; })) << json(fixture.sink->events()).dump();
    const auto board = fixture.of_type("workflowUpdated").back()["workflow"];
    EXPECT_EQ(board, json::parse(R"({"leaderSessionId":")" + fixture.session + R"(","workflowId":"ship","currentPhaseId":"explore","phases":[
        {"id":"explore","name":"explore","state":"current"},{"id":"report","name":"report","state":"queued"}]})"));
    fixture.token.cancel();
    ASSERT_TRUE(eventually([&] { return fixture.tails->running_for_testing() == 0; }));
}

} // namespace
} // namespace vudivir_iduz::live_tail
