// The session, inbox and question commands and the small registry reads through the real
// dispatcher over a booted host: transcript pages, subagents and cards read from task logs written
// through the event writer, the escalation inbox, open questions, answers refused for unknown
// sessions, the pause state, the root session and the project folder probe.
#include "shell/dispatch_fixture.h"

#include <zerudur_events/schema/escalation.h>
#include <zerudur_events/schema/payload.h>
#include <zerudur_events/schema/tool.h>

#include <fstream>

namespace dovuzuz_uza::shell {
namespace {

namespace schema = zerudur_events::schema;
using test_support::DispatchFixture;
using test_support::TaskLog;
using test_support::without_times;

constexpr std::string_view kTask = "0191c1a2-7b3c-7d4e-8f50-000000000001";
constexpr std::string_view kChild = "0191c1a2-7b3c-7d4e-8f50-000000000002";
const std::string kSession = "implementer-" + std::string(kTask);

using Case = test_support::CommandCase;

std::string session_arguments(std::string_view extra = {})
{
    return R"({"sessionId":")" + kSession + "\"" + std::string(extra) + "}";
}

TEST(SessionViewCommands, ReadTranscriptsSubagentsAndCardsFromTheSessionsLog)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    ASSERT_EQ(fixture.call("live_subscribe", R"({"channel":{"$channel":1}})").ok, true);
    TaskLog log(fixture.data_dir(), "implementer", kTask);
    log.append(schema::PromptReceived {schema::PromptSource {schema::PromptSource::Operator {"desktop"}}, "Fix the flaky parser test please", {}, std::nullopt});
    log.append(schema::AssistantTextAppended {"Fixed it."});
    using Object = platform::codec::JsonValue::Object;
    log.append(schema::ToolUseAppended {"Agent", "c", Object {{"agent_type", platform::codec::JsonValue("explorer")}}});
    log.append(schema::Spawn {zerudur_events::TaskId {platform::parse_uuid(kChild).value()}, schema::ChildRole::SubAgent, "spawn"});

    const std::string message = R"({"kind":"message","id":"1","author":"operator","text":"Fix the flaky parser test please","ts":"T","clientRefs":[]})";
    const std::string answer_text = R"({"kind":"message","id":"2","author":"peer","text":"Fixed it.","ts":"T","clientRefs":[]})";
    const std::string tool = R"({"kind":"tool","id":"3","action":"Agent","args":{"agent_type":"explorer"},"ts":"T"})";
    const std::string empty_page = R"({"turns":[],"windowStartSeq":0,"hasEarlier":false})";
    const Case cases[] = {
        {"newest page", "session_transcript", session_arguments(), true,
            R"({"turns":[)" + message + "," + answer_text + "," + tool + R"(],"windowStartSeq":1,"hasEarlier":false})"},
        {"the caller's flag is used", "session_transcript", session_arguments(R"(,"despawnsOnFinish":false)"), true,
            R"({"turns":[)" + message + "," + answer_text + "," + tool + R"(],"windowStartSeq":1,"hasEarlier":false})"},
        {"page before the second event", "session_transcript_earlier", session_arguments(R"(,"beforeSeq":2)"), true,
            R"({"turns":[)" + message + R"(],"windowStartSeq":1,"hasEarlier":false})"},
        {"page before the first event", "session_transcript_earlier", session_arguments(R"(,"beforeSeq":1)"), true, empty_page},
        {"a sequence number past any log", "session_transcript_earlier", session_arguments(R"(,"beforeSeq":18446744073709551615)"), true,
            R"({"turns":[)" + message + "," + answer_text + "," + tool + R"(],"windowStartSeq":1,"hasEarlier":false})"},
        {"a session without a log", "session_transcript", R"({"sessionId":"implementer-none"})", true, empty_page},
        {"a handle that names a path", "session_transcript", R"({"sessionId":"../../etc"})", true, empty_page},
        {"subagents", "session_subagents", session_arguments(), true,
            R"([{"handle":"explorer-)" + std::string(kChild) + R"(","agentType":"explorer","toolCallSeq":3}])"},
        {"no subagents without a log", "session_subagents", R"({"sessionId":"leader-none"})", true, "[]"},
        {"flag of the wrong type", "session_transcript", session_arguments(R"(,"despawnsOnFinish":"yes")"), false,
            "\"invalid args `despawnsOnFinish` for command `session_transcript`: invalid type: string \\\"yes\\\", expected a boolean\""},
        {"missing beforeSeq", "session_transcript_earlier", session_arguments(), false,
            "\"invalid args `beforeSeq` for command `session_transcript_earlier`: command session_transcript_earlier missing required key beforeSeq\""},
        {"card of a session no registry knows", "session_card", session_arguments(), false,
            R"({"code":"no_such_session","message":"session ')" + kSession + R"(' is no longer available"})"},
        {"card of a session without a log", "session_card", R"({"sessionId":"implementer-none"})", false,
            R"({"code":"persistence","message":"could not read the event log for session 'implementer-none': the session id names no task"})"},
    };
    test_support::run_command_cases(fixture, cases, without_times);

    // The card derived the session's title from its first prompt and told the window once.
    auto titled = [&] {
        std::size_t count = 0;
        for (const auto& event : fixture.drain_channel())
            count += event.find("sessionTitleChanged") != std::string::npos && event.find("Fix the flaky parser test please") != std::string::npos;
        return count;
    };
    fixture.call("live_subscribe", R"({"channel":{"$channel":2}})");
    EXPECT_EQ(titled(), 1u);
    EXPECT_FALSE(fixture.call("session_card", session_arguments()).ok);
    EXPECT_EQ(titled(), 0u);
    EXPECT_EQ(fixture.state()->live_projection->title(kSession), "Fix the flaky parser test please");
}

TEST(SessionViewCommands, TheRootAssistantsCardCarriesItsBindingAndLastDirective)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    const std::string tav = "tav-" + fixture.state()->canonical_tav.to_string();
    auto root = fixture.call("root_session_id");
    EXPECT_EQ(root, (CallOutcome {.ok = true, .json = "\"" + tav + "\""}));

    auto card = fixture.call("session_card", R"({"sessionId":")" + tav + "\"}");
    ASSERT_TRUE(card.ok) << card.json;
    EXPECT_TRUE(card.json.starts_with(R"({"title":null,"lastDirective":null,"binding":{"role":"tav",)")) << card.json;
    EXPECT_NE(card.json.find(R"(,"lastActiveMicros":)"), std::string::npos) << card.json;

    // The roster lists the root assistant as `sessionSpawned` would show it.
    auto sessions = fixture.call("session_list");
    ASSERT_TRUE(sessions.ok) << sessions.json;
    EXPECT_TRUE(sessions.json.starts_with(R"([{"sessionId":")" + tav + R"(","role":"tav",)")) << sessions.json;
    EXPECT_NE(sessions.json.find(R"("dormant":false,"parkedFailed":false,"turnActive":false)"), std::string::npos) << sessions.json;
    EXPECT_NE(sessions.json.find(R"("archived":false})"), std::string::npos) << sessions.json;
    EXPECT_EQ(sessions.json.find("implementer-"), std::string::npos) << sessions.json;
}

TEST(SessionViewCommands, InboxQuestionsAndAnswers)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    const Case before[] = {
        {"empty inbox", "escalation_inbox_list", "", true, "[]"},
        {"no open questions", "open_questions_list", "", true, "[]"},
        {"answers to nobody", "answer_user_question", R"({"sessionId":"implementer-none","answers":[{"questionId":"q1","selected":["Yes"]}]})", false,
            R"({"code":"no_such_session","message":"no standing session 'implementer-none' to submit to"})"},
        {"an answer without its question id", "answer_user_question", R"({"sessionId":"implementer-none","answers":[{"selected":[]}]})", false,
            "\"invalid args `answers` for command `answer_user_question`: missing field `questionId`\""},
        {"answers missing", "answer_user_question", R"({"sessionId":"implementer-none"})", false,
            "\"invalid args `answers` for command `answer_user_question`: command answer_user_question missing required key answers\""},
    };
    test_support::run_command_cases(fixture, before, without_times);

    TaskLog log(fixture.data_dir(), "implementer", kTask);
    schema::UserQuestion question {"q1", "Branch", "Which branch?", {{"main", "the default"}, {"next", "the release"}}, false};
    log.append(schema::UserQuestionPosed {{question}, 1700000000000000}, kSession);
    const Case after[] = {
        {"one open question", "open_questions_list", "", true,
            R"([{"sessionId":")" + kSession
                + R"(","questions":[{"questionId":"q1","header":"Branch","prompt":"Which branch?","options":[{"label":"main","description":"the default"},{"label":"next","description":"the release"}],"multiSelect":false}]}])"},
    };
    test_support::run_command_cases(fixture, after, without_times);
}

TEST(SessionViewCommands, PauseStateAndTheProjectFolderProbe)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    const auto root = fixture.home.path() / "probe";
    std::filesystem::create_directories(root / "empty");
    std::filesystem::create_directories(root / "hidden");
    std::ofstream(root / "hidden" / ".keep") << "x";
    std::ofstream(root / "file.txt") << "x";
    auto probe = [](const std::filesystem::path& path) { return R"({"path":")" + path.string() + "\"}"; };
    const Case cases[] = {
        {"relative path", "project_dir_probe", R"({"path":"relative/dir"})", false, "\"'relative/dir' is not an absolute folder path\""},
        {"empty text", "project_dir_probe", R"({"path":""})", false, "\"'' is not an absolute folder path\""},
        {"empty folder", "project_dir_probe", probe(root / "empty"), true, "false"},
        {"one hidden file", "project_dir_probe", probe(root / "hidden"), true, "true"},
        {"a regular file", "project_dir_probe", probe(root / "file.txt"), true, "false"},
        {"missing folder", "project_dir_probe", probe(root / "missing"), true, "false"},
        {"path of the wrong type", "project_dir_probe", R"({"path":5})", false,
            "\"invalid args `path` for command `project_dir_probe`: invalid type: integer `5`, expected a string\""},
        {"nothing paused", "pause_state", "", true,
            R"({"operatorDecisions":[],"budgetHolds":[],"outOfCredits":[],"maintenanceHolds":[],"admissionDenied":false,"parkedByMaintenance":0})"},
    };
    test_support::run_command_cases(fixture, cases, without_times);
}

} // namespace
} // namespace dovuzuz_uza::shell
