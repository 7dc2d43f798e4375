// The live session projection: sequences of a session's log events folded by the tail step into the
// projection, with what a real live stream hands a recording sink; the project phase map; and the
// boot seeding from real task logs written with the event writer. One thread throughout.
#include "vudivir_iduz/live_stream/live_projection.h"

#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/notification/notification_center.h"

#include "../notification/recording_sink.h"
#include "state/bootstrap/recovery/recovery_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

namespace vudivir_iduz::live_stream {
namespace {

namespace schema = zerudur_events::schema;
namespace rt = state::bootstrap::recovery::test;
using notification_test::RecordingSink;
using zerudur_events::EventSeq;
using zerudur_events::ProjectId;
using zerudur_events::TaskId;
using Role = schema::AgentRole;

const TaskId kTask {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value()};
const ProjectId kProject {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e99").value()};
const std::string kSession = "implementer-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

struct Host {
    LiveStream stream;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    notification::NotificationCenter center {stream, [](const platform::Uuid&) { return std::nullopt; }, platform::WallClock::fixed_at(5)};
    LiveProjection projection {platform::WallClock::fixed_at(1'700'000'000'000'000)};

    Host() { stream.subscribe(sink); }
    SessionTailHost tail_host() { return SessionTailHost {.projection = projection, .stream = stream, .notifications = center}; }
};

schema::SessionScope scope(std::optional<Role> role, std::optional<ProjectId> project = std::nullopt)
{
    return schema::SessionScope {.project_id = project, .agent_type = role, .workflow = std::nullopt};
}
schema::PromptReceived prompt(std::string body)
{
    auto received = rt::operator_prompt();
    received.body = std::move(body);
    return received;
}
schema::TodoWritten todos(std::vector<schema::TodoItem> items) { return schema::TodoWritten {.items = std::move(items)}; }
schema::EscalationParked gated(std::string command)
{
    return schema::EscalationParked {
        .reason = schema::HumanEscalation {schema::HumanEscalation::GatedAction {.tool = "Bash", .summary = "writes outside the worktree",
                                                                                .basis_fingerprint = std::nullopt, .action = std::move(command)}},
        .parked_at_epoch_micros = 7'000'000,
        .pending_tool_use_seq = std::nullopt,
    };
}
schema::EscalationParked reserved(schema::EscalationFloor floor)
{
    return schema::EscalationParked {
        .reason = schema::HumanEscalation {schema::HumanEscalation::ReservedAction {.tool = "Bash", .reason = "deploys", .floor = floor, .action = "make deploy"}},
        .parked_at_epoch_micros = 9'000,
        .pending_tool_use_seq = std::nullopt,
    };
}

// One line per published event, with the members a case looks at.
std::string describe(const nlohmann::json& event)
{
    const auto type = event.at("type").get<std::string>();
    if (type == "sessionTitleChanged")
        return "title:" + event.value("title", std::string("<none>"));
    if (type == "taskChanged")
        return "task:" + event.at("task").get<std::string>();
    if (type == "todosChanged")
        return "todos:" + std::to_string(event.at("todos").size());
    if (type == "parkedChanged")
        return std::string("parked:") + (event.at("parked").get<bool>() ? "true" : "false");
    if (type == "escalationResolved") {
        const auto id = event.at("escalationId").get<std::string>();
        return "resolved:" + id.substr(id.find(':') + 1);
    }
    if (type == "escalationParkChanged") {
        if (event.at("park").is_null())
            return "park:null";
        const auto id = nlohmann::json::parse(event.at("park").at("entry").dump()).at("id").get<std::string>();
        return "park:" + id.substr(id.find(':') + 1) + "/" + event.at("park").at("floor").get<std::string>();
    }
    if (type == "projectPhaseChanged")
        return "phase:" + event.value("phase", std::string("<none>"));
    if (type == "notificationCleared")
        return "cleared";
    return type;
}

zerudur_events::reader::StoredEvent stored(EventSeq seq, schema::EventPayload payload)
{
    zerudur_events::reader::StoredEvent event;
    event.seq = seq;
    event.payload = std::move(payload);
    return event;
}

struct Step {
    EventSeq seq;
    schema::EventPayload payload;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> published;
    std::function<void(const LiveProjection&)> check = [](const LiveProjection&) {};
    std::function<void(Host&)> before = [](Host&) {};
};

// Every escalation notification the center holds for a park of kTask at `seq`.
void raise_escalation(Host& host, EventSeq seq)
{
    const auto id = escalations::escalation_entry_id(kTask, seq);
    host.center.raise(live_event::NotificationKind::Escalation, id, "Awaiting your decision", "why", std::nullopt,
                      live_event::NotificationRoute {live_event::NotificationRoute::Escalation {id}});
}

TEST(LiveProjectionTail, EventSequencesProjectAndPublish)
{
    const std::vector<Case> cases {
        {.name = "two prompts: only the first names the session, a prompt of spaces names nothing",
         .steps = {{5, prompt("   ")}, {6, prompt("fix  the\n build")}, {9, prompt("something else")}},
         .published = {"title:fix the build"},
         .check = [](const LiveProjection& p) { EXPECT_EQ(p.title(kSession), "fix the build"); }},
        {.name = "a long prompt keeps sixty words",
         .steps = {{5, prompt([] { std::string s; for (int i = 0; i < 61; ++i) s += "w "; return s; }())}},
         .published = {"title:" + [] { std::string s; for (int i = 0; i < 60; ++i) s += i ? " w" : "w"; return s + "…"; }()}},
        {.name = "an explicit title set before the first prompt stays",
         .steps = {{5, prompt("derived one")}},
         .published = {},
         .check = [](const LiveProjection& p) {
             EXPECT_EQ(p.title(kSession), "Named by the operator");
             const auto titles = p.title_entries();
             ASSERT_EQ(titles.size(), 1u);
             EXPECT_EQ(titles[0].second.derived, "derived one");
         },
         .before = [](Host& h) { h.projection.set_explicit_title(kSession, "Named by the operator"); }},
        {.name = "todos without an item in progress give an empty task",
         .steps = {{5, todos({{"a", schema::TodoStatus::Completed, "Doing a"}, {"b", schema::TodoStatus::Pending, "Doing b"}})}},
         .published = {"task:", "todos:2"}},
        {.name = "the first item in progress names the task",
         .steps = {{5, todos({{"a", schema::TodoStatus::Completed, "Doing a"}, {"b", schema::TodoStatus::InProgress, "Running tests"},
                              {"c", schema::TodoStatus::InProgress, "Later"}})}},
         .published = {"task:Running tests", "todos:3"}},
        {.name = "a failed turn parks once; the next prompt unparks after naming the session",
         .steps = {{5, rt::turn_failed()}, {6, rt::turn_failed()}, {7, prompt("retry")}},
         .published = {"parked:true", "title:retry", "parked:false"},
         .check = [](const LiveProjection& p) {
             EXPECT_FALSE(p.parked(kSession));
             EXPECT_FALSE(p.turn_active(kSession)) << "a failed turn is not a running one";
         }},
        {.name = "a failed turn stays parked",
         .steps = {{5, prompt("go")}, {6, rt::turn_failed()}},
         .published = {"title:go", "parked:true"},
         .check = [](const LiveProjection& p) { EXPECT_TRUE(p.parked(kSession)); }},
        {.name = "an Orchestrator's parks: a ruling on the first resolves it and shows the next",
         .steps = {{2, scope(Role::Orchestrator, kProject)}, {40, rt::parked("which way?")}, {52, gated("rm -rf build")}, {60, rt::ruling_for(40)}},
         .published = {"park:40/supervisor", "park:40/supervisor", "cleared", "resolved:40", "park:52/supervisor"},
         .check = [](const LiveProjection& p) {
             const auto open = p.open_escalation_parks();
             ASSERT_EQ(open.size(), 1u);
             EXPECT_EQ(nlohmann::json::parse(open[0].entry.text).at("id"), escalations::escalation_entry_id(kTask, 52));
         },
         .before = [](Host& h) { raise_escalation(h, 40); }},
        {.name = "the end of the run resolves every open park",
         .steps = {{2, scope(std::nullopt)}, {40, rt::parked("a")}, {52, rt::parked("b")}, {70, rt::run_finished()}},
         .published = {"park:40/supervisor", "park:40/supervisor", "cleared", "resolved:40", "resolved:52", "park:null"},
         .check = [](const LiveProjection& p) {
             EXPECT_TRUE(p.open_escalation_parks().empty());
             EXPECT_TRUE(p.escalation_entries().empty());
         },
         .before = [](Host& h) { raise_escalation(h, 40); }},
        {.name = "a worker's park waits for its supervisor: projected, never resolved to the operator",
         .steps = {{2, scope(Role::Implementer, kProject)}, {40, gated("make")}, {41, rt::ruling_for(40)}},
         .published = {"park:40/supervisor", "park:null"},
         .before = [](Host& h) { raise_escalation(h, 40); }},
        {.name = "a worker's park reserved for the operator reaches the operator",
         .steps = {{2, scope(Role::Implementer, kProject)}, {40, reserved(schema::EscalationFloor::Operator)}, {41, reserved(schema::EscalationFloor::Leader)}},
         .published = {"park:40/operator", "park:40/operator"},
         .check = [](const LiveProjection& p) {
             const auto open = p.open_escalation_parks();
             ASSERT_EQ(open.size(), 1u);
             EXPECT_EQ(open[0].floor, live_event::EscalationFloor::Operator);
             ASSERT_EQ(p.escalation_entries().at(0).second.size(), 2u);
         }},
        {.name = "a custom agent has no role either, but it is not the root assistant",
         .steps = {{2, scope(std::nullopt)}, {3, schema::CustomSubagentIdentity {.name = "linter", .system_prompt = "lint", .tools = std::nullopt}},
                   {40, rt::parked("a")}, {41, rt::ruling_for(40)}},
         .published = {"park:40/supervisor", "park:null"},
         .before = [](Host& h) { raise_escalation(h, 40); }},
        {.name = "the root assistant bound to a project leaves its parks to the project",
         .steps = {{2, scope(std::nullopt, kProject)}, {40, rt::parked("a")}},
         .published = {"park:40/supervisor"},
         .check = [](const LiveProjection& p) { EXPECT_TRUE(p.open_escalation_parks().empty()); }},
        {.name = "rulings and ends with nothing parked publish nothing",
         .steps = {{2, scope(Role::Orchestrator)}, {3, rt::ruling_for(99)}, {4, rt::run_finished()}, {5, rt::run_started()}},
         .published = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        c.before(host);
        host.sink->clear();
        SessionTailState tail {.task = kTask};
        for (const auto& step : c.steps) {
            host.projection.touch(kSession);
            apply_session_event(tail, stored(step.seq, step.payload), kSession, host.tail_host());
        }
        std::vector<std::string> published;
        for (const auto& event : host.sink->events())
            published.push_back(describe(event));
        EXPECT_EQ(published, c.published);
        EXPECT_EQ(host.projection.last_touch(kSession), 1'700'000'000'000'000);
        c.check(host.projection);
    }
}

// A board that reports a view for every `workflow.phase.entered`, naming the phase it entered.
class PhaseBoard final : public WorkflowBoardFold {
public:
    explicit PhaseBoard(std::string leader) : m_leader(std::move(leader)) {}
    std::optional<WorkflowBoardUpdate> fold(const zerudur_events::reader::StoredEvent& event) override
    {
        const auto* entered = std::get_if<schema::WorkflowPhaseEntered>(&event.payload.value);
        if (!entered)
            return std::nullopt;
        return WorkflowBoardUpdate {.leader_session_id = m_leader, .current_phase_id = entered->phase,
                                    .view = {nlohmann::json {{"phase", entered->phase}}.dump()}};
    }

private:
    std::string m_leader;
};

TEST(LiveProjectionTail, BoardChangesMoveTheProjectPhase)
{
    Host host;
    auto run = [&](SessionTailState& tail, std::string_view session, EventSeq seq, std::string phase) {
        schema::WorkflowPhaseEntered entered {};
        entered.phase = std::move(phase);
        apply_session_event(tail, stored(seq, {entered}), session, host.tail_host());
    };
    SessionTailState first {.task = kTask, .board = std::make_unique<PhaseBoard>("leader-a"), .project = kProject};
    SessionTailState second {.task = kTask, .board = std::make_unique<PhaseBoard>("leader-b"), .project = kProject};
    run(first, "leader-a", 3, "design");
    run(second, "leader-b", 3, "design");
    run(second, "leader-b", 4, "review");
    std::vector<std::string> published;
    for (const auto& event : host.sink->events())
        published.push_back(describe(event));
    EXPECT_EQ(published, (std::vector<std::string> {"phase:design", "workflowUpdated", "workflowUpdated", "phase:review", "workflowUpdated"}));
    EXPECT_EQ(host.projection.project_phase(kProject), "review");
}

TEST(LiveProjection, ProjectPhaseFollowsTheLatestWrite)
{
    LiveProjection projection;
    const ProjectId other {zerudur_events::new_v7_uuid()};
    EXPECT_EQ(projection.record_project_phase("a", kProject, "design"), PhaseChange {"design"});
    EXPECT_EQ(projection.record_project_phase("b", kProject, "review"), PhaseChange {"review"});
    EXPECT_EQ(projection.record_project_phase("a", kProject, "review"), std::nullopt) << "the phase did not change";
    EXPECT_EQ(projection.record_project_phase("c", other, "tests"), PhaseChange {"tests"});
    EXPECT_EQ(projection.record_project_phase("b", kProject, ""), std::nullopt) << "an empty phase leaves the latest named one";
    EXPECT_EQ(projection.record_project_phase("a", kProject, "audit"), PhaseChange {"audit"});
    EXPECT_EQ(projection.forget_project_phase("a"), PhaseChange {std::nullopt}) << "b names no phase any more";
    EXPECT_EQ(projection.project_phase(kProject), std::nullopt);
    EXPECT_EQ(projection.record_project_phase("b", kProject, "design"), PhaseChange {"design"});
    EXPECT_EQ(projection.record_project_phase("a", kProject, "review"), PhaseChange {"review"});
    EXPECT_EQ(projection.forget_project_phase("a"), PhaseChange {"design"}) << "removing the later write reverts to the earlier";
    EXPECT_EQ(projection.forget_project_phase("a"), std::nullopt);
    EXPECT_EQ(projection.project_phase(other), "tests");
}

TEST(LiveProjection, FlagsTitlesAndTouches)
{
    LiveProjection projection {platform::WallClock {[] { return std::int64_t {-5}; }}};
    EXPECT_FALSE(projection.turn_active("s"));
    projection.set_turn_active("s", true);
    projection.set_parked("s", true);
    EXPECT_TRUE(projection.turn_active("s"));
    EXPECT_TRUE(projection.parked("s"));
    projection.forget_flag("s");
    EXPECT_FALSE(projection.turn_active("s"));
    EXPECT_FALSE(projection.parked("s"));

    EXPECT_EQ(projection.last_touch("s"), std::nullopt);
    projection.touch("s");
    EXPECT_EQ(projection.last_touch("s"), 0) << "a clock before the epoch reads 0";

    EXPECT_EQ(projection.set_title("s", "first"), "first");
    EXPECT_EQ(projection.set_title("s", "second"), std::nullopt);
    projection.set_explicit_title("s", "renamed");
    EXPECT_EQ(projection.title("s"), "renamed");
    projection.set_explicit_title("s", std::nullopt);
    EXPECT_EQ(projection.title("s"), "first");
    EXPECT_EQ(projection.title("unknown"), std::nullopt);
}

// Boot seeding from real logs: the recovery's own passes feed it, as the boot runs them.
TEST(LiveProjectionSeed, RestoresParkedFlagsOpenParksAndExplicitTitles)
{
    rt::DataDir dir;
    const auto project = rt::new_project();
    const auto failed = dir.session(Role::Implementer, project, {rt::operator_prompt(), rt::turn_failed()});
    const auto recovered = dir.session(Role::Implementer, project, {rt::turn_failed(), rt::operator_prompt()});
    const auto finished = dir.session(Role::Tester, project, {rt::turn_failed(), rt::run_finished()});
    // seq 3 and 4 are parked; the ruling answers 3.
    const auto orchestrator = dir.session(Role::Orchestrator, project, {rt::parked("first"), rt::parked("second"), rt::ruling_for(3)});
    const auto worker = dir.session(Role::Implementer, project, {gated("make install")});
    const auto tav = dir.session(std::nullopt, std::nullopt, {rt::parked("asks the operator")});

    const auto surveys = state::bootstrap::recovery::survey_task_logs(dir.path(), std::nullopt).value();
    const auto failed_turns = state::bootstrap::recovery::failed_turn_sessions(surveys);
    const auto parks = state::bootstrap::recovery::collect_parked_escalations(surveys);
    const std::vector<std::pair<std::string, std::string>> titles {{tav.handle, "Weekly planning"}};

    LiveProjection projection;
    seed_live_projection(projection, surveys, failed_turns, parks, titles);

    EXPECT_TRUE(projection.parked(failed.handle));
    EXPECT_FALSE(projection.turn_active(failed.handle)) << "a failed turn is not a running one";
    EXPECT_FALSE(projection.parked(recovered.handle));
    EXPECT_FALSE(projection.parked(finished.handle));
    EXPECT_TRUE(projection.turn_active_entries().empty());
    EXPECT_EQ(projection.title(tav.handle), "Weekly planning");

    std::vector<std::string> open_ids;
    for (const auto& entry : projection.open_escalation_parks())
        open_ids.push_back(nlohmann::json::parse(entry.entry.text).at("id").get<std::string>());
    std::sort(open_ids.begin(), open_ids.end());
    std::vector<std::string> expected {escalations::escalation_entry_id(orchestrator.task, 4), escalations::escalation_entry_id(tav.task, 3)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(open_ids, expected) << "the worker's park waits for its supervisor, not the operator";

    const auto all = projection.escalation_entries();
    const auto worker_parks = std::find_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == worker.handle; });
    ASSERT_NE(worker_parks, all.end());
    ASSERT_EQ(worker_parks->second.size(), 1u);
    EXPECT_FALSE(worker_parks->second[0].open);
    const auto entry = nlohmann::json::parse(worker_parks->second[0].park.entry.text);
    EXPECT_EQ(entry.at("fromRole"), "peer");
    EXPECT_EQ(entry.at("projectId"), project.to_string());
}

// A log that names no session cannot say who parked or who must rule.
TEST(LiveProjectionSeed, ALogWithoutAScopeSeedsNoPark)
{
    rt::DataDir dir;
    const auto task = rt::new_task();
    dir.write_task_log(task, {rt::run_started(), rt::parked("orphan")}, "agent:x");
    const auto surveys = state::bootstrap::recovery::survey_task_logs(dir.path(), std::nullopt).value();
    LiveProjection projection;
    seed_live_projection(projection, surveys, state::bootstrap::recovery::failed_turn_sessions(surveys),
                         state::bootstrap::recovery::collect_parked_escalations(surveys), {});
    EXPECT_TRUE(projection.escalation_entries().empty());
    EXPECT_TRUE(projection.parked_entries().empty());
}

} // namespace
} // namespace vudivir_iduz::live_stream
