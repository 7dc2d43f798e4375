// One session fixes a file end to end, through the production assembly. A project's Orchestrator
// works in a temporary worktree on a real event log, calls its model through the real router against
// a fake OpenRouter over TLS, and runs the real Read, Edit and Bash tools through the action gate
// that the settings configure. The model reads the file, edits it, runs a check with Bash and
// answers. Afterwards the file is fixed on disk, the log holds every step in order, the router's
// journal every call, and the conversation rebuilt from the reopened log is the one rebuilt before.
#include "zerudur_core/model/transcript.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/session_handle.h"

#include "production_boot.h"
#include "streamed_replies.h"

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

    // The router journals into a log of its own, as the host's does.
    const auto journal_task = zerudur_events::TaskId {zerudur_events::new_v7_uuid()};
    const auto journal_path = zerudur_events::store::task_events_db_path(dir.path() / "journal", journal_task);
    std::filesystem::create_directories(journal_path.parent_path());
    auto journal = zerudur_events::writer::EventLog::open(journal_path, zerudur_events::store::LogScope::task(journal_task));
    ASSERT_TRUE(journal.has_value()) << journal.error().to_string();
    const auto settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding("vendor/coder")}});
    auto router = router_against(fake, settings, journal->writer);
    ASSERT_TRUE(router);

    // The project's Orchestrator works in the worktree; the operator asks it for the fix.
    const auto project = zerudur_events::ProjectId {zerudur_events::new_v7_uuid()};
    const auto data_dir = dir.path() / "data";
    std::filesystem::create_directories(data_dir);
    auto assembly = factory::assemble_production(
        boot_inputs(data_dir, settings, router, {registry::ProjectEntry {.id = project, .name = "greeting", .root = worktree}}));
    auto& coordinator = assembly.factory.registry;
    auto handle = coordinator->stand_up_orchestrator(project);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    const auto task = factory::session_uuid_from_handle(*handle);
    ASSERT_TRUE(task.has_value());
    const auto log_path = zerudur_events::store::task_events_db_path(data_dir, *task);

    auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
    auto prompt = core::ingress::make_item(core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                           "greeting.txt has a typo; fix it and check the fix.");
    prompt.reply = std::move(reply);
    auto delivered = coordinator->deliver_operator_message(*handle, std::move(prompt)).get();
    ASSERT_TRUE(delivered.has_value()) << delivered.error().to_string();
    auto answer = answered.recv_until(platform::Deadline::after(std::chrono::seconds(60)), {});
    ASSERT_TRUE(answer.has_value() && answer->has_value());

    EXPECT_EQ(read_file(worktree / "greeting.txt"), "Hello, world!\n");
    EXPECT_EQ(*answer, core::ingress::IngressReply("Fixed the typo in greeting.txt; the check finds the corrected line."));
    EXPECT_EQ(fake.requests_to("/api/v1/chat/completions"), 4u);

    // The journal holds each of the four calls, started and completed.
    auto journal_reader = zerudur_events::reader::EventReader::open(journal_path);
    ASSERT_TRUE(journal_reader.has_value());
    auto journalled = journal_reader->all_events();
    ASSERT_TRUE(journalled.has_value());
    std::vector<std::string> calls_journalled;
    for (const auto& event : *journalled)
        if (event.kind.starts_with("llm.call."))
            calls_journalled.push_back(event.kind);
    EXPECT_EQ(calls_journalled, (std::vector<std::string> {"llm.call.started", "llm.call.completed", "llm.call.started", "llm.call.completed",
                                                           "llm.call.started", "llm.call.completed", "llm.call.started", "llm.call.completed"}));

    // The session's log, in order: the run, the prompt, then per model call its tool round, then
    // the answer. The session stays live and idle afterwards, its run open.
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
        else if (event.kind == "run.started" || event.kind == "prompt.received" || event.kind == "assistant.text.appended"
                 || event.kind == "run.finished")
            steps.push_back(event.kind);
    }
    const std::vector<std::string> expected = {
        "run.started", "prompt.received", "use Read", "result", "use Edit", "result", "use Bash", "result", "assistant.text.appended",
    };
    EXPECT_EQ(steps, expected);

    // The Bash check (the last result) ran in the worktree and counted the fixed line.
    const auto bash_result = std::find_if(events->rbegin(), events->rend(), [](const auto& event) { return event.kind == "tool.result.appended"; });
    ASSERT_NE(bash_result, events->rend());
    EXPECT_NE(std::get<schema::ToolResultAppended>(bash_result->payload.value).result_inline.find('1'), std::string::npos);

    // The conversation rebuilt now, and rebuilt again from a fresh connection after the session is gone.
    const std::string system_text = "You are the orchestrator.";
    const auto& session_handle = *handle;
    auto before = core::model::project_messages(*events, system_text, session_handle);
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
    // The registry goes, and with it the session: the log read afresh rebuilds the same conversation.
    coordinator.reset();
    auto reopened = zerudur_events::reader::EventReader::open(log_path);
    ASSERT_TRUE(reopened.has_value());
    auto after = core::model::project_messages_since_compaction(*reopened, system_text, session_handle);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ(*after, *before);
}

} // namespace
} // namespace zerudur_runtime::e2e
