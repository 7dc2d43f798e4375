// One model turn end to end: a session's model sends a compaction frame (a system band, a user
// message, and a tool result answering the previous turn's call) to a fake OpenRouter over TLS; the
// reply streams back with one tool call; the caller reads the decoded events in order while the
// call's journal (started, completed with usage, then its cost priced through the generation
// lookup) lands in a real event log.
#include "dialect/chat_completions.h"
#include "zerudur_router/router/router_model.h"

#include "../router/fake_openrouter.h"
#include "support/chunks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zerudur_router {
namespace {

namespace model = zerudur_core::model;
namespace schema = zerudur_events::schema;
using redozuv_ivadidad::ModelRole;
using test::sse_data;

model::ChatRequest frame()
{
    model::ChatRequest request;
    request.messages.push_back(model::plain_message(model::ChatRole::System, "You are the implementer. Work in small steps."));
    request.messages.push_back(model::plain_message(model::ChatRole::User, "Summarise notes.txt"));
    request.messages.push_back(model::assistant_message(
        "", {model::ToolCall {.id = "call_0", .name = "Glob", .args = *schema::parse_json_value(R"({"pattern":"*.txt"})")}}, std::nullopt));
    request.messages.push_back(model::tool_result_message("call_0", "notes.txt"));
    request.tools.push_back(model::ToolDefinition {
        .name = "Read", .description = "Read a file", .parameters = *schema::parse_json_value(R"({"type":"object"})")});
    return request;
}

TEST(ChatRoundTrip, FrameOutEventsBackJournalAndCostIn)
{
    test::JournalLog log;
    test::FakeOpenRouter fake;
    fake.server.stream(
        "POST", "/api/v1/chat/completions",
        platform_test::StreamPlan {
            .chunks = test::rechunk(
                {
                    sse_data(R"({"id":"gen-e2e-1","choices":[{"delta":{"content":"Reading the notes."}}]})"),
                    sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"Read","arguments":""}}]}}]})"),
                    sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"notes.txt\"}"}}]}}]})"),
                    sse_data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":120,"completion_tokens":14,)"
                             R"("completion_tokens_details":{"reasoning_tokens":3},"prompt_tokens_details":{"cached_tokens":100}}})"),
                    sse_data("[DONE]"),
                },
                23),
        });
    fake.server.answer("GET", "/api/v1/generation",
                       platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0015}})", .content_type = "application/json"});

    const auto binding = test::openrouter_binding("vendor/model-x");
    auto router = test::make_router(fake.router_config(log, test::settings_with({{ModelRole::Implementer, binding}})));
    const auto project = zerudur_events::ProjectId {zerudur_events::new_v7_uuid()};
    router::RouterModel session(router, "implementer-1", project, ModelRole::Implementer, std::nullopt);

    auto stream = session.chat(frame(), {});
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    std::vector<model::ChatStreamEvent> events;
    while (true) {
        auto next = stream->recv_until(platform::Deadline::after(std::chrono::seconds(20)), {});
        if (!next) {
            ASSERT_EQ(next.error().kind, platform::WaitErrorKind::Closed) << "the stream never ended";
            break;
        }
        ASSERT_TRUE(next->has_value()) << next->error().to_string();
        if (!std::holds_alternative<model::ChatActivity>(**next))
            events.push_back(std::move(**next));
    }

    // What went out: the frame in the chat-completions dialect, with the router's key.
    const auto requests = fake.server.requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.front();
    EXPECT_EQ(sent.path, "/api/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-test-key");
    const auto body = nlohmann::json::parse(sent.body);
    EXPECT_EQ(body["model"], "vendor/model-x");
    EXPECT_EQ(body["stream"], true);
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(body["messages"][2]["tool_calls"][0]["id"], "call_0");
    EXPECT_EQ(body["messages"][3]["role"], "tool");
    EXPECT_EQ(body["messages"][3]["tool_call_id"], "call_0");

    // What came back, in order: the streamed deltas, then the finished tool call.
    const model::CallUsage usage {.prompt_tokens = 120, .completion_tokens = 14, .reasoning_tokens = 3, .cached_tokens = 100};
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], model::ChatStreamEvent {model::ChatTextDelta {"Reading the notes."}});
    EXPECT_TRUE(std::holds_alternative<model::ChatToolCallProgress>(events[1]));
    EXPECT_TRUE(std::holds_alternative<model::ChatToolCallProgress>(events[2]));
    EXPECT_EQ(events[3], model::ChatStreamEvent {model::ChatFinish {model::FinishReason::ToolCalls}});
    EXPECT_EQ(events[4], model::ChatStreamEvent {model::ChatUsage {usage}});
    EXPECT_EQ(events[5], (model::ChatStreamEvent {model::ChatToolCall {
                             model::ToolCall {.id = "call_1", .name = "Read", .args = *schema::parse_json_value(R"({"path":"notes.txt"})")}}}));

    // What the journal holds: the call, then its price from the generation lookup.
    ASSERT_TRUE(log.wait_for_kind("call.cost.resolved"));
    EXPECT_EQ(log.kinds(), (std::vector<std::string> {"llm.call.started", "llm.call.completed", "call.cost.resolution.pending", "call.cost.resolved"}));
    for (const auto& event : log.events())
        EXPECT_EQ(event.actor_id, "implementer-1");

    const auto started = log.payloads_of<schema::LlmCallStarted>().front();
    EXPECT_EQ(started.role, "implementer");
    EXPECT_EQ(started.model, "vendor/model-x");
    EXPECT_EQ(started.upstream, "novita/fp8");
    EXPECT_EQ(started.project_id, project);
    EXPECT_EQ(started.kind, schema::EndpointKind::OpenRouter);
    EXPECT_EQ(started.request_canonical_hash, dialect::canonical_request_hash(binding, frame()).value());

    const auto completed = log.payloads_of<schema::LlmCallCompleted>().front();
    EXPECT_EQ(completed.call_id, started.call_id);
    EXPECT_EQ(completed.finish_reason, schema::FinishReason::ToolCalls);
    EXPECT_EQ(completed.prompt_tokens, 120u);
    EXPECT_EQ(completed.completion_tokens, 14u);
    EXPECT_EQ(completed.reasoning_tokens, 3u);
    EXPECT_EQ(completed.cached_tokens, 100u);
    EXPECT_EQ(completed.cost_usd_micros, std::nullopt);
    EXPECT_EQ(completed.plan_credits_micros, std::nullopt);

    EXPECT_EQ(log.payloads_of<schema::CostResolutionPending>().front().generation_id, "gen-e2e-1");
    const auto resolved = log.payloads_of<schema::CallCostResolved>().front();
    EXPECT_EQ(resolved.call_id, started.call_id);
    EXPECT_EQ(resolved.cost_usd_micros, 1500u);
    const auto lookup = fake.server.requests().back();
    EXPECT_EQ(lookup.path, "/api/v1/generation");
}

} // namespace
} // namespace zerudur_router
