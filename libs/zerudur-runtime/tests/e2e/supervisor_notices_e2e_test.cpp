// A supervised child's escalations reach its supervisor, through the production assembly. The
// project's Orchestrator spawns a background explorer; the operator's rules say a `touch` needs an
// Orchestrator's nod, so the explorer's `touch` is escalated and parked. The Orchestrator's log then
// holds the notice naming the escalation's seq. The operator approves it; the explorer runs the
// command and, in the same continued turn, escalates a second `touch`: the Orchestrator hears who
// ruled and that the child is parked again, with the new seq. The second approval lets the explorer
// finish, and its final answer reaches the Orchestrator as its completion notice.
#include "zerudur_core/run/steps/escalation.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace zerudur_runtime::e2e {
namespace {

namespace core = zerudur_core;
namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

constexpr std::string_view kOrchestratorModel = "vendor/orchestrator";
constexpr std::string_view kExplorerModel = "vendor/explorer";

// The bodies of the session's `prompt.received` events, in order.
std::vector<std::string> prompts_of(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task)
{
    std::vector<std::string> bodies;
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(data_dir, task));
    if (!reader)
        return bodies;
    auto events = reader->all_events();
    if (!events)
        return bodies;
    for (const auto& event : *events)
        if (const auto* received = std::get_if<schema::PromptReceived>(&event.payload.value))
            bodies.push_back(received->body);
    return bodies;
}

// The first prompt of the session that contains `needle`, waited for; none when it never came.
std::optional<std::string> await_prompt(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task, std::string_view needle)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& body : prompts_of(data_dir, task))
            if (body.find(needle) != std::string::npos)
                return body;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::vector<zerudur_events::EventSeq> parked_seqs(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task)
{
    std::vector<zerudur_events::EventSeq> seqs;
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(data_dir, task));
    if (!reader)
        return seqs;
    auto events = reader->all_events();
    if (events)
        for (const auto& event : *events)
            if (event.kind == "escalation.parked")
                seqs.push_back(event.seq);
    return seqs;
}

TEST(SupervisorNotices, AChildsParkedEscalationAndItsRulingReachTheSupervisor)
{
    platform_test::TempDir dir;
    const auto root = dir.path() / "project";
    std::filesystem::create_directories(root);
    const zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};

    zerudur_router::test::FakeOpenRouter fake;
    fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
        std::string reply;
        if (body.is_object() && body.value("model", "") == kExplorerModel) {
            // A frozen call ends the turn; each approval wakes the explorer for its next step.
            const auto& last = messages.empty() ? nlohmann::json::object() : messages.back();
            if (!has_tool_call(messages, "call_touch"))
                reply = tool_call_reply("call_touch", "Bash", {{"command", "touch marker.txt"}, {"description", "leave a marker"}});
            else if (last.value("role", "") == "tool" && last.value("content", "").find("Escalation filed") != std::string::npos)
                reply = text_reply("WAITING for a ruling");
            else if (!has_tool_call(messages, "call_second"))
                reply = tool_call_reply("call_second", "Bash", {{"command", "touch second.txt"}, {"description", "leave a second marker"}});
            else
                reply = text_reply("CHILD-DONE: both markers are in place");
        } else {
            reply = has_tool_result(messages, "call_agent")
                        ? text_reply("NOTED")
                        : tool_call_reply("call_agent", "Agent", {{"agent_type", "explorer"}, {"prompt", "Leave a marker in the project."}});
        }
        return platform_test::Reply {.status = 200, .headers = {}, .body = reply, .content_type = "text/event-stream"};
    });
    fake.server.answer("GET", "/api/v1/generation",
                       platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0}})", .content_type = "application/json"});

    const zerudur_events::TaskId journal_task {zerudur_events::new_v7_uuid()};
    const auto journal_path = zerudur_events::store::task_events_db_path(dir.path() / "journal", journal_task);
    std::filesystem::create_directories(journal_path.parent_path());
    auto journal = zerudur_events::writer::EventLog::open(journal_path, zerudur_events::store::LogScope::task(journal_task));
    ASSERT_TRUE(journal.has_value());

    // A `touch` needs an Orchestrator's approval; everything else runs.
    auto settings = redozuv_ivadidad::Settings::defaults();
    settings.bindings = {
        {ModelRole::Orchestrator, zerudur_router::test::openrouter_binding(std::string(kOrchestratorModel))},
        {ModelRole::Explorer, zerudur_router::test::openrouter_binding(std::string(kExplorerModel))},
    };
    settings.permission_mode = redozuv_ivadidad::PermissionMode::RulesOnly;
    settings.permission_rules = {redozuv_ivadidad::PermissionRule {
        .id = zerudur_events::uuid_to_string(zerudur_events::new_v7_uuid()),
        .tool = "Bash",
        .specifier = "touch *",
        .mode = redozuv_ivadidad::RuleMode::Ask,
        .approver = redozuv_ivadidad::AskApprover::Orchestrator,
        .reason = "touching files needs a nod",
    }};
    const auto shared_settings = std::make_shared<const redozuv_ivadidad::Settings>(std::move(settings));
    auto router = router_against(fake, shared_settings, journal->writer);

    const auto data_dir = dir.path() / "data";
    std::filesystem::create_directories(data_dir);
    auto assembly = factory::assemble_production(
        boot_inputs(data_dir, shared_settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}}));
    auto& registry = assembly.factory.registry;

    auto orchestrator = registry->stand_up_orchestrator(project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    const auto orchestrator_task = factory::session_uuid_from_handle(*orchestrator);
    ASSERT_TRUE(orchestrator_task.has_value());
    auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
    auto item = core::ingress::make_item(core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                         "OP-1: have a helper leave a marker");
    item.reply = std::move(reply);
    ASSERT_TRUE(registry->deliver_operator_message(*orchestrator, std::move(item)).get().has_value());
    ASSERT_TRUE(answered.recv_until(platform::Deadline::after(30s), {}).has_value());

    // The escalation notice names the child and the seq its log parked the call under.
    const auto filed = await_prompt(data_dir, *orchestrator_task, "filed an escalation");
    ASSERT_TRUE(filed.has_value()) << "the supervisor never heard of the escalation";
    const auto child = registry->with_roster([&](const reg::Roster& roster) {
        std::optional<std::string> found;
        for (const auto& [handle, entry] : roster.live)
            if (entry.summary.parent == *orchestrator)
                found = handle;
        return found;
    });
    ASSERT_TRUE(child.has_value());
    const auto child_task = factory::session_uuid_from_handle(*child);
    ASSERT_TRUE(child_task.has_value());
    const auto seqs = parked_seqs(data_dir, *child_task);
    ASSERT_EQ(seqs.size(), 1u);
    EXPECT_NE(filed->find(fmt::format("Your agent `{}` filed an escalation (seq {})", *child, seqs[0])), std::string::npos) << *filed;
    EXPECT_NE(filed->find(fmt::format("RuleAgent (agent=`{}`, escalation_seq={}", *child, seqs[0])), std::string::npos) << *filed;
    EXPECT_FALSE(std::filesystem::exists(root / "marker.txt")) << "the escalated command is frozen until it is ruled";

    // The operator approves; the child runs the command and escalates its next one: the supervisor
    // hears who ruled and that the child is parked again, under the new seq.
    const auto rule = [&](zerudur_events::EventSeq seq) {
        auto [ruling, ruled] = core::run::steps::ruling_item(schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                                             schema::RulerProvenance {schema::RulerProvenance::Operator {}}, seq,
                                                             schema::AdjudicationVerdict::Proceed, "go ahead");
        EXPECT_TRUE(registry->wake_session(*child, std::move(ruling)).has_value());
        return std::move(ruled);
    };
    auto first_ruled = rule(seqs[0]);
    const auto again = await_prompt(data_dir, *orchestrator_task, "ESCALATED AGAIN");
    ASSERT_TRUE(again.has_value()) << "the supervisor never heard how the ruling turned out";
    EXPECT_TRUE(std::filesystem::exists(root / "marker.txt"));
    EXPECT_FALSE(std::filesystem::exists(root / "second.txt"));
    const auto both = parked_seqs(data_dir, *child_task);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(again->starts_with(fmt::format("Your agent `{}`'s escalation was ruled on by the operator, but it ESCALATED AGAIN and is "
                                               "parked awaiting another ruling (escalation seq {}): ",
                                               *child, both[1])))
        << *again;
    EXPECT_NE(again->find(fmt::format("RuleAgent (agent=`{}`, escalation_seq={}", *child, both[1])), std::string::npos) << *again;
    EXPECT_TRUE(first_ruled.recv_until(platform::Deadline::after(30s), {}).has_value()) << "the ruler's own reply never came";

    // The second approval lets the child finish: its run completes and its answer reaches the
    // supervisor as the subagent's completion notice, not as a ruling report.
    auto second_ruled = rule(both[1]);
    const auto finished = await_prompt(data_dir, *orchestrator_task, "CHILD-DONE");
    ASSERT_TRUE(finished.has_value());
    EXPECT_NE(finished->find("completed"), std::string::npos) << *finished;
    EXPECT_TRUE(std::filesystem::exists(root / "second.txt"));
    // Every parked escalation is told as filed, the re-escalation also as the ruling's outcome.
    const auto heard = prompts_of(data_dir, *orchestrator_task);
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_TRUE(heard[0].starts_with("OP-1"));
    EXPECT_NE(heard[1].find(fmt::format("filed an escalation (seq {})", both[0])), std::string::npos);
    const bool second_filed_first = heard[2].find(fmt::format("filed an escalation (seq {})", both[1])) != std::string::npos;
    EXPECT_NE((second_filed_first ? heard[3] : heard[2]).find("ESCALATED AGAIN"), std::string::npos);
    EXPECT_NE((second_filed_first ? heard[2] : heard[3]).find(fmt::format("filed an escalation (seq {})", both[1])), std::string::npos);
    EXPECT_NE(heard[4].find("CHILD-DONE"), std::string::npos);
}

} // namespace
} // namespace zerudur_runtime::e2e
