// The commands that change one session's course, through the real dispatcher over a booted host:
// argument refusals, the registry's refusals quoting the session id and the verb, a resume refused
// for a session that did not fail, and the operator's ruling on escalations written to real task
// logs (refused for a frozen Leader, delivered for a parked agent).
#include "shell/dispatch_fixture.h"

#include <zerudur_events/schema/escalation.h>
#include <zerudur_events/schema/payload.h>

namespace dovuzuz_uza::shell {
namespace {

namespace schema = zerudur_events::schema;
using test_support::DispatchFixture;
using test_support::TaskLog;

using Case = test_support::CommandCase;

std::string as_json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string agent_actor(const std::string& handle)
{
    return schema::PromptSource {schema::PromptSource::Agent {handle, schema::SenderRole::Worker}}.to_actor_id();
}

TEST(SessionLifecycleCommands, RefusalsQuoteTheSessionAndTheVerb)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    const std::string ghost = R"({"sessionId":"implementer-ghost"})";
    auto no_such = [](std::string_view verb) {
        return R"({"code":"no_such_session","message":"no live or dormant session 'implementer-ghost' to )" + std::string(verb) + "\"}";
    };
    const std::vector<Case> cases {
        {"pause without an id", "session_unpause", "{}", false, as_json_string("invalid args `sessionId` for command `session_unpause`: command session_unpause missing required key sessionId")},
        {"an id of the wrong type", "session_stop", R"({"sessionId":7})", false,
            as_json_string("invalid args `sessionId` for command `session_stop`: invalid type: integer `7`, expected a string")},
        {"pause", "session_pause", ghost, false, no_such("pause")},
        {"unpause", "session_unpause", ghost, false, no_such("resume")},
        {"archive", "session_archive", ghost, false, no_such("archive")},
        {"unarchive of a team that is not archived", "session_unarchive", ghost, false,
            R"({"code":"refused","message":"'implementer-ghost' is not an archived session — if it is inside an archived team, unarchive that team's root instead"})"},
        {"despawn", "session_despawn", ghost, false, no_such("despawn")},
        {"stop", "session_stop", ghost, false, R"({"code":"no_such_session","message":"no standing session 'implementer-ghost' to stop"})"},
        {"resume of a session that did not fail", "session_resume", ghost, false,
            R"({"code":"refused","message":"session 'implementer-ghost' is not parked on a failed turn, so there is nothing to resume — a single-session Resume applies only while its last turn failed with no reply"})"},
        {"resume all: no UUID", "project_resume_all_parked", R"({"projectId":"abc"})", false,
            as_json_string("invalid args `projectId` for command `project_resume_all_parked`: UUID parsing failed: invalid length: expected length 32 for simple format, found 3")},
        {"resume all: nothing parked", "project_resume_all_parked", R"({"projectId":"0191c1a2-7b3c-7d4e-8f50-000000000009"})", true, "null"},
    };
    test_support::run_command_cases(fixture, cases);
}

TEST(SessionRename, NamesAKnownSessionAndIgnoresAnUnknownOne)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    ASSERT_EQ(fixture.call("live_subscribe", R"({"channel":{"$channel":1}})").ok, true);
    const auto root = fixture.call("root_session_id").json;
    ASSERT_NE(root, "null");
    const std::string long_title(61, 'a');
    const std::vector<Case> cases {
        {"a blank title", "session_rename", R"({"sessionId":)" + root + R"(,"title":"  "})", false,
            R"({"code":"refused","message":"a session title cannot be empty"})"},
        {"a title too long", "session_rename", R"({"sessionId":)" + root + R"(,"title":")" + long_title + "\"}", false,
            R"({"code":"refused","message":"a session title is at most 60 characters, and that one is 61"})"},
        {"an unknown session", "session_rename", R"({"sessionId":"implementer-ghost","title":"Ghost"})", true, "null"},
        {"the root assistant", "session_rename", R"({"sessionId":)" + root + R"(,"title":"  Planning  "})", true, "null"},
        {"cleared", "session_rename", R"({"sessionId":)" + root + "}", true, "null"},
    };
    test_support::run_command_cases(fixture, cases);
    std::vector<std::string> titles;
    for (const auto& event : fixture.drain_channel()) {
        if (event.find("\"sessionTitleChanged\"") != std::string::npos)
            titles.push_back(event);
    }
    ASSERT_EQ(titles.size(), 2u) << "nothing is published for a refused rename or an unknown session";
    EXPECT_NE(titles[0].find("\"title\":\"Planning\""), std::string::npos) << titles[0];
    EXPECT_EQ(titles[1].find("\"title\""), std::string::npos) << titles[1];
}

TEST(SubmitRuling, GoesThroughTheHostsRulingOnRealLogs)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    const zerudur_events::ProjectId project {platform::new_uuid_v7()};

    TaskLog leader(fixture.data_dir(), "leader");
    leader.append(schema::SessionScope {.project_id = project, .agent_type = schema::AgentRole::Leader, .workflow = std::nullopt},
        agent_actor(leader.session_id()));
    const auto frozen_seq = leader.append(schema::AwaitingHumanEntered {
                                              .reason = schema::HumanEscalation {schema::HumanEscalation::CannotVerify {"the tests did not run", std::nullopt}},
                                              .frozen_at_epoch_micros = 2},
        agent_actor(leader.session_id()));
    leader.close();

    TaskLog parked(fixture.data_dir(), "implementer");
    parked.append(schema::SessionScope {.project_id = std::nullopt, .agent_type = schema::AgentRole::Implementer, .workflow = std::nullopt},
        agent_actor(parked.session_id()));
    const auto parked_seq = parked.append(schema::EscalationParked {.reason = schema::HumanEscalation {schema::HumanEscalation::AgentEscalation {"may I?"}},
                                              .parked_at_epoch_micros = 1,
                                              .pending_tool_use_seq = {}},
        agent_actor(parked.session_id()));
    parked.close();

    auto ruling = [](const TaskLog& log, std::string seq, std::string rationale = "go ahead") {
        return R"({"taskId":")" + log.task().to_string() + R"(","escalationSeq":)" + seq + R"(,"resolution":{"Adjudication":"Proceed"},"rationale":")"
            + rationale + "\"}";
    };
    const std::vector<Case> cases {
        {"a task id that is no UUID", "submit_ruling", R"({"taskId":"../../etc","resolution":{"Adjudication":"Abort"},"rationale":"r"})", false,
            as_json_string("invalid args `taskId` for command `submit_ruling`: UUID parsing failed: invalid character: found `.` at 1")},
        {"no sequence number", "submit_ruling", ruling(leader, "null"), false, as_json_string("an adjudication ruling requires the escalation seq it resolves")},
        {"a blank rationale", "submit_ruling", ruling(leader, std::to_string(frozen_seq), "  "), false, as_json_string("operator rationale must not be empty")},
        {"a frozen Leader", "submit_ruling", ruling(leader, std::to_string(frozen_seq)), false,
            as_json_string("cannot resume a frozen session of type leader (project " + project.to_string()
                + "): only Tav and a project Orchestrator hold the human edge")},
        {"a freeze that is not pending", "submit_ruling", ruling(leader, std::to_string(frozen_seq + 5)), false,
            as_json_string("that escalation is no longer the session's pending freeze — it may already be resolved")},
        {"a parked agent's escalation", "submit_ruling", ruling(parked, std::to_string(parked_seq)), true, "null"},
    };
    test_support::run_command_cases(fixture, cases);
}

} // namespace
} // namespace dovuzuz_uza::shell
