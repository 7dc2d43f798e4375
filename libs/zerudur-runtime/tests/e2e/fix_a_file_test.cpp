// One session fixes a file end to end. A session in a temporary worktree runs on a real event log,
// calls its model through the real router against a fake OpenRouter over TLS, and runs the real Read,
// Edit and Bash tools through the action gate. The model reads the file, edits it, runs a check with
// Bash and answers. Afterwards the file is fixed on disk, the log holds every step in order, and the
// conversation rebuilt from the reopened log is the one rebuilt before.
#include "vaziror_ururu/exec/background_jobs.h"
#include "vaziror_ururu/registry/catalogue.h"
#include "zerudur_automode/action_gate/automode_action_gate.h"
#include "zerudur_core/model/transcript.h"
#include "zerudur_core/run/run_bracket.h"
#include "zerudur_core/run/steps/standard_run_steps.h"
#include "zerudur_router/call/chat_call.h"
#include "zerudur_router/router/router_model.h"

#include "streamed_replies.h"

#include "../factory/session_fixture.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace zerudur_runtime::e2e {
namespace {

using platform_test::read_file;

namespace core = zerudur_core;
namespace run = zerudur_core::run;
namespace schema = zerudur_events::schema;
using redozuv_ivadidad::ModelRole;


TEST(FixAFile, ReadEditBashAndAnswerLandInTheLogInOrderAndTheTranscriptSurvivesAReopen)
{
    platform_test::TempDir dir;
    const auto worktree = dir.path() / "worktree";
    std::filesystem::create_directories(worktree);
    {
        std::ofstream(worktree / "greeting.txt") << "Hello, wrold!\n";
    }

    // The model's four replies, served one per request in order.
    const std::vector<std::string> replies = {
        tool_call_reply("call_read", "Read", {{"file_path", (worktree / "greeting.txt").string()}}),
        tool_call_reply("call_edit", "Edit",
                        {{"file_path", (worktree / "greeting.txt").string()}, {"old_string", "wrold"}, {"new_string", "world"}}),
        tool_call_reply("call_check", "Bash", {{"command", "grep -c 'Hello, world!' greeting.txt"}, {"description", "check the fix"}}),
        text_reply("Fixed the typo in greeting.txt; the check finds the corrected line."),
    };
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex served_mutex;
    std::size_t served = 0;
    fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest&) {
        std::lock_guard lock(served_mutex);
        const auto index = served < replies.size() ? served++ : replies.size() - 1;
        return platform_test::Reply {.status = 200, .headers = {}, .body = replies[index], .content_type = "text/event-stream"};
    });
    fake.server.answer("GET", "/api/v1/generation",
                       platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0002}})", .content_type = "application/json"});

    // The session's own log; in this one-session test it is also the router's call journal.
    const auto task = zerudur_events::TaskId {zerudur_events::new_v7_uuid()};
    const auto project = zerudur_events::ProjectId {zerudur_events::new_v7_uuid()};
    const auto log_path = dir.path() / ("task-" + task.to_string()) / "events.db";
    std::filesystem::create_directories(log_path.parent_path());
    auto log = zerudur_events::writer::EventLog::open(log_path, zerudur_events::store::LogScope::task(task));
    ASSERT_TRUE(log.has_value()) << log.error().to_string();
    auto gate_reader = zerudur_events::reader::EventReader::open(log_path);
    ASSERT_TRUE(gate_reader.has_value());

    auto router_config = zerudur_router::router::RouterConfig {
        .settings = zerudur_router::test::settings_with({{ModelRole::Implementer, zerudur_router::test::openrouter_binding("vendor/coder")}}),
        .journal_writer = log->writer,
    };
    router_config.api_base_url = fake.server.url("");
    router_config.openrouter_key = redozuv_ivadidad::SecretString::copy_of("sk-test-key");
    router_config.client_options.ca_bundle_path = fake.server.ca_bundle_path();
    auto router = zerudur_router::test::make_router(std::move(router_config));
    ASSERT_TRUE(router);

    const std::string handle = "implementer-" + task.to_string();
    const std::vector<std::string> tool_names = {"Read", "Edit", "Bash"};
    auto jobs = vaziror_ururu::exec::BackgroundJobs::create();
    auto tools = std::make_shared<const vaziror_ururu::registry::ToolRegistry>(
        vaziror_ururu::registry::new_standard_registry(*jobs).with_enabled({tool_names.begin(), tool_names.end()}));
    auto rules = zerudur_automode::deny_match::RuleSet {};
    rules.mode = redozuv_ivadidad::PermissionMode::AcceptAll;
    auto notifier = std::make_shared<factory::test::RecordingNotifier>();

    auto router_model = std::make_unique<zerudur_router::router::RouterModel>(router, handle, project, ModelRole::Implementer, std::nullopt);
    core::model::BindingControl* const binding = router_model.get();
    run::AgentSession session {
        .components = run::SessionComponents {
            .actor_id = "agent:" + handle + ":implementer",
            .session_handle = handle,
            .writer = log->writer,
            .reader = std::move(log->reader),
            .gate_reader = std::make_shared<core::model::SessionLogReader>(std::move(*gate_reader)),
            .model = std::move(router_model),
            .binding = binding,
            .tools = tools,
            .tool_names = tool_names,
            .gate = std::make_shared<zerudur_automode::action_gate::AutomodeActionGate>(
                zerudur_automode::gate::AutomodeGate::create(std::move(rules))),
            .steps = std::make_unique<run::steps::StandardRunSteps>(),
            .blocking_pool = std::make_shared<platform::BlockingPool>("fix-a-file", 2),
            .is_context_overflow = &zerudur_router::call::is_context_overflow,
            .notifier = notifier,
            .worktree = worktree,
            .base_system_text = "You are an implementer. Fix what you are asked to fix.",
            .working_directory = worktree,
            .workspace_root = worktree,
            .project_id = project,
            .agent_type = schema::AgentRole::Implementer,
        },
    };
    // A stood-up session's run was opened when it was created.
    ASSERT_TRUE(session.components.writer.append(schema::RunStarted {.run_id = run::RunId {zerudur_events::new_v7_uuid()}}, session.components.actor_id));

    auto [sender, ingress] = core::ingress::SessionIngress::create();
    auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
    auto prompt = core::ingress::make_item(core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                           "greeting.txt has a typo; fix it and check the fix.");
    prompt.reply = std::move(reply);
    ASSERT_TRUE(sender.send(std::move(prompt)).has_value());
    { auto closed = std::move(sender); } // the queue ends after the prompt, so the run completes

    platform::CancellationToken cancel;
    auto end = run::run_bracket(run::RunStart {run::RunStart::Standup {}}, session, ingress, cancel, nullptr, nullptr);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, run::RunEnd {run::RunEnd::Completed {}});

    EXPECT_EQ(read_file(worktree / "greeting.txt"), "Hello, world!\n");
    EXPECT_EQ(answered.try_recv().value(), core::ingress::IngressReply("Fixed the typo in greeting.txt; the check finds the corrected line."));
    EXPECT_EQ(fake.requests_to("/api/v1/chat/completions"), 4u);

    // The log, in order: the run, the prompt, then per model call its journal and the tool round.
    auto reader = zerudur_events::reader::EventReader::open(log_path);
    ASSERT_TRUE(reader.has_value());
    auto events = reader->all_events();
    ASSERT_TRUE(events.has_value());
    std::vector<std::string> steps;
    for (const auto& event : *events) {
        if (event.kind == "tool.use.appended")
            steps.push_back("use " + std::get<schema::ToolUseAppended>(event.payload.value).tool);
        else if (event.kind == "tool.result.appended")
            steps.push_back(std::holds_alternative<schema::ToolStatus::Ok>(std::get<schema::ToolResultAppended>(event.payload.value).status.value)
                                ? "result"
                                : "result failed");
        else if (event.kind == "run.started" || event.kind == "prompt.received" || event.kind == "llm.call.started"
                 || event.kind == "llm.call.completed" || event.kind == "assistant.text.appended" || event.kind == "run.finished")
            steps.push_back(event.kind);
    }
    const std::vector<std::string> expected = {
        "run.started",        "prompt.received",
        "llm.call.started",   "llm.call.completed", "use Read", "result",
        "llm.call.started",   "llm.call.completed", "use Edit", "result",
        "llm.call.started",   "llm.call.completed", "use Bash", "result",
        "llm.call.started",   "llm.call.completed", "assistant.text.appended",
        "run.finished",
    };
    EXPECT_EQ(steps, expected);

    // The Bash check (the last result) ran in the worktree and counted the fixed line.
    const auto bash_result = std::find_if(events->rbegin(), events->rend(), [](const auto& event) { return event.kind == "tool.result.appended"; });
    ASSERT_NE(bash_result, events->rend());
    EXPECT_NE(std::get<schema::ToolResultAppended>(bash_result->payload.value).result_inline.find('1'), std::string::npos);

    // The conversation rebuilt now, and rebuilt again from a fresh connection after the session is gone.
    const auto system_text = session.components.base_system_text;
    auto before = core::model::project_messages(*events, system_text, handle);
    ASSERT_TRUE(before.has_value()) << before.error().to_string();
    // One turn folds into one assistant message carrying the three calls, then their results, then
    // the answer.
    ASSERT_EQ(before->size(), 7u);
    std::vector<std::string> calls;
    for (const auto& call : (*before)[2].tool_calls)
        calls.push_back(call.name);
    EXPECT_EQ(calls, (std::vector<std::string> {"Read", "Edit", "Bash"}));
    EXPECT_EQ((*before)[3].tool_call_id, "call_read");
    EXPECT_EQ((*before)[5].tool_call_id, "call_check");
    EXPECT_EQ(before->back().role, core::model::ChatRole::Assistant);
    { auto dropped = std::move(session); }
    auto reopened = zerudur_events::reader::EventReader::open(log_path);
    ASSERT_TRUE(reopened.has_value());
    auto after = core::model::project_messages_since_compaction(*reopened, system_text, handle);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ(*after, *before);
}

} // namespace
} // namespace zerudur_runtime::e2e
