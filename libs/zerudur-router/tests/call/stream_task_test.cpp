#include "call/stream_task.h"

#include "zerudur_router/sse/openrouter_decoder.h"

#include "../journal/journal_log.h"
#include "support/chunks.h"

#include "platform/task.h"

#include <gtest/gtest.h>

#include <memory>

namespace zerudur_router::call {
namespace {

namespace model = zerudur_core::model;
namespace schema = zerudur_events::schema;
using model::RouterErrorKind;
using test::sse_data;

std::string text_chunk(std::string_view text) { return sse_data(R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("}}]})"); }

// What the caller saw and what the cost step was given.
struct Run {
    std::vector<ChatStreamEvent> events;
    std::optional<model::RouterError> error;
    int cost_steps = 0;
    std::optional<std::string> generation_id;
};

struct Harness {
    test::JournalLog log;
    platform::CancellationToken cancel {};
    std::shared_ptr<Run> run = std::make_shared<Run>();

    // The hand-off over a decoder on recorded chunks.
    StreamHandOff handoff(sse::ChunkSource source, platform::Sender<ChatStreamResult> sender)
    {
        return StreamHandOff {
            .decoder = std::make_unique<sse::OpenRouterDecoder>(std::move(source), cancel.child()),
            .dialect = redozuv_ivadidad::EndpointKind::Openrouter,
            .call_id = "call-1",
            .actor = "session-a",
            .writer = log.writer(),
            .sender = std::move(sender),
            .cancel = cancel,
            .plan_meter = nullptr,
            .balance_reading = std::nullopt,
            .cost_step =
                [run = run](std::optional<std::string> generation_id) {
                    ++run->cost_steps;
                    run->generation_id = std::move(generation_id);
                },
            .permit = std::nullopt,
        };
    }

    // Runs the task over the chunks and reads the stream to its end, leaving out activity markers.
    void drain(sse::ChunkSource source)
    {
        auto [sender, receiver] = platform::make_bounded_channel<ChatStreamResult>(model::kChatStreamCapacity);
        auto task = platform::Task::spawn("chat-stream", [handoff = handoff(std::move(source), std::move(sender))](std::stop_token stop) mutable {
            run_chat_stream(std::move(handoff), std::move(stop));
        });
        while (true) {
            auto next = receiver.recv_until(platform::Deadline::after(std::chrono::seconds(20)), {});
            if (!next) {
                ASSERT_EQ(next.error().kind, platform::WaitErrorKind::Closed) << "the stream never ended";
                break;
            }
            if (!next->has_value()) {
                ASSERT_FALSE(run->error.has_value()) << "a second error after the first";
                run->error = next->error();
                continue;
            }
            if (!std::holds_alternative<model::ChatActivity>(**next))
                run->events.push_back(std::move(**next));
        }
        ASSERT_TRUE(task.join().has_value());
    }
};

model::ToolCall read_call()
{
    auto args = schema::parse_json_value(R"({"path":"a.txt"})");
    return model::ToolCall {.id = "call_1", .name = "Read", .args = *args};
}

TEST(ChatStreamTask, OutcomesOfAStream)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> chunks;
        std::vector<ChatStreamEvent> events;
        std::optional<RouterErrorKind> error;
        std::string_view journalled_kind;
        // The failure's reason starts with this; the completion's finish reason otherwise.
        std::string_view reason_prefix;
        schema::FinishReason finish;
        int cost_steps;
        std::optional<std::string> generation_id;
    };
    const std::vector<Case> cases = {
        {"tool call after the last delta, unpriced",
         {sse_data(R"({"id":"gen-7","choices":[{"delta":{"content":"Reading"}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"Read","arguments":"{\"path\":"}}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})"),
          sse_data("[DONE]")},
         {model::ChatTextDelta {"Reading"}, model::ChatToolCallProgress {0, "call_1", "Read", "{\"path\":"},
          model::ChatToolCallProgress {0, "call_1", std::nullopt, "\"a.txt\"}"}, model::ChatFinish {model::FinishReason::ToolCalls},
          model::ChatUsage {model::CallUsage {.prompt_tokens = 5, .completion_tokens = 2}}, model::ChatToolCall {read_call()}},
         std::nullopt,
         "llm.call.completed",
         "",
         schema::FinishReason::ToolCalls,
         1,
         "gen-7"},
        {"priced by the stream: no cost step",
         {text_chunk("hi"), sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"cost":0.000002}})"),
          sse_data("[DONE]")},
         {model::ChatTextDelta {"hi"}, model::ChatFinish {model::FinishReason::Stop},
          model::ChatUsage {model::CallUsage {.prompt_tokens = 1, .completion_tokens = 1, .cost_usd_micros = 2}}},
         std::nullopt,
         "llm.call.completed",
         "",
         schema::FinishReason::Stop,
         0,
         std::nullopt},
        // The decoder closes such a stream with an unnamed finish, which the journal records as Error.
        {"no finish information", {text_chunk("hi"), sse_data("[DONE]")}, {model::ChatTextDelta {"hi"}, model::ChatFinish {model::FinishReason::Other}},
         std::nullopt, "llm.call.completed", "",
         schema::FinishReason::Error, 1, std::nullopt},
        {"stream ends without its marker",
         {text_chunk("a"), text_chunk("b")},
         {model::ChatTextDelta {"a"}, model::ChatTextDelta {"b"}},
         RouterErrorKind::StreamEndedWithoutTerminator,
         "llm.call.failed",
         "stream ended without [DONE]",
         schema::FinishReason::Error,
         1,
         std::nullopt},
        {"decoder fails after three events",
         {text_chunk("a"), text_chunk("b"), text_chunk("c"), sse_data(R"({"choices":[)")},
         {model::ChatTextDelta {"a"}, model::ChatTextDelta {"b"}, model::ChatTextDelta {"c"}},
         RouterErrorKind::ParseError,
         "llm.call.failed",
         "parse: ",
         schema::FinishReason::Error,
         1,
         std::nullopt},
        {"tool call without a name",
         {sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"arguments":"{}"}}]}}]})"), sse_data("[DONE]")},
         {model::ChatToolCallProgress {0, "call_1", std::nullopt, "{}"}, model::ChatFinish {model::FinishReason::Other}},
         RouterErrorKind::ParseError,
         "llm.call.failed",
         "parse: tool call 0 missing name",
         schema::FinishReason::Error,
         1,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.drain(test::recorded_chunks(c.chunks));
        EXPECT_EQ(harness.run->events, c.events);
        ASSERT_EQ(harness.run->error.has_value(), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(harness.run->error->kind, *c.error);
        }
        EXPECT_EQ(harness.log.kinds(), std::vector<std::string> {std::string(c.journalled_kind)});
        if (c.journalled_kind == "llm.call.failed") {
            EXPECT_TRUE(harness.log.payloads_of<schema::LlmCallFailed>().front().reason.starts_with(c.reason_prefix))
                << harness.log.payloads_of<schema::LlmCallFailed>().front().reason;
        } else {
            EXPECT_EQ(harness.log.payloads_of<schema::LlmCallCompleted>().front().finish_reason, c.finish);
        }
        EXPECT_EQ(harness.run->cost_steps, c.cost_steps);
        EXPECT_EQ(harness.run->generation_id, c.generation_id);
    }
}

// The bytes are the same whatever the read sizes: events straddling reads change nothing.
TEST(ChatStreamTask, ReadSizesDoNotChangeTheOutcome)
{
    std::vector<std::string> chunks;
    for (int i = 0; i < 100; ++i)
        chunks.push_back(text_chunk("t" + std::to_string(i)));
    chunks.push_back(sse_data("[DONE]"));
    Harness harness;
    harness.drain(test::recorded_chunks(test::rechunk(chunks, 7)));
    ASSERT_EQ(harness.run->events.size(), 101u);
    EXPECT_EQ(harness.run->events[99], ChatStreamEvent {model::ChatTextDelta {"t99"}});
    EXPECT_EQ(harness.log.kinds(), std::vector<std::string> {"llm.call.completed"});
}

// A model's refusal arrives in its own member of the delta; it is the reply the caller gets (and the
// turn records), never an empty successful answer, however the refusal and the bytes are cut.
TEST(ChatStreamTask, ARefusalIsTheAnswer)
{
    auto refusal_chunk = [](std::string_view extra) { return sse_data(R"({"choices":[{"delta":{)" + std::string(extra) + "}}]}"); };
    struct Case {
        std::string_view name;
        std::vector<std::string> chunks;
        std::vector<ChatStreamEvent> events;
    };
    const Case cases[] = {
        {"whole refusal beside null content",
         {refusal_chunk(R"("role":"assistant","content":null,"refusal":"I can't help with that.")"),
          sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), sse_data("[DONE]")},
         {model::ChatTextDelta {"I can't help with that."}, model::ChatFinish {model::FinishReason::Stop}}},
        {"refusal in pieces beside empty content",
         {refusal_chunk(R"("content":"","refusal":"I can't")"), refusal_chunk(R"("refusal":"")"), refusal_chunk(R"("refusal":" help.")"),
          sse_data(R"({"choices":[{"delta":{"refusal":null},"finish_reason":"content_filter"}]})"), sse_data("[DONE]")},
         {model::ChatTextDelta {"I can't"}, model::ChatTextDelta {" help."}, model::ChatFinish {model::FinishReason::ContentFilter}}},
        {"text then refusal", {text_chunk("Well, "), refusal_chunk(R"("refusal":"no.")"), sse_data("[DONE]")},
         {model::ChatTextDelta {"Well, "}, model::ChatTextDelta {"no."}, model::ChatFinish {model::FinishReason::Other}}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t {0}, std::size_t {5}}) {
            SCOPED_TRACE(std::string(c.name) + (piece == 0 ? "" : " (5-byte reads)"));
            Harness harness;
            harness.drain(test::recorded_chunks(piece == 0 ? c.chunks : test::rechunk(c.chunks, piece)));
            ASSERT_FALSE(harness.run->error.has_value()) << harness.run->error->to_string();
            EXPECT_EQ(harness.run->events, c.events);
            EXPECT_EQ(harness.log.kinds(), std::vector<std::string> {"llm.call.completed"});
        }
    }
}

// Usage the stream reported before it failed, in the failing chunk itself or earlier, is journalled
// with the failure; a failure without any usage is journalled as before.
TEST(ChatStreamTask, UsageReportedBeforeAFailureIsJournalledWithIt)
{
    const std::string usage = R"("usage":{"prompt_tokens":12,"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":1},"prompt_tokens_details":{"cached_tokens":4},"cost":0.00025})";
    const schema::FailedCallUsage reported {.prompt_tokens = 12, .completion_tokens = 3, .reasoning_tokens = 1, .cached_tokens = 4,
                                            .cache_write_tokens = 0, .cost_usd_micros = 250};
    struct Case {
        std::string_view name;
        std::vector<std::string> chunks;
        RouterErrorKind error;
        std::optional<schema::FailedCallUsage> usage;
    };
    const Case cases[] = {
        {"usage in the error's chunk", {text_chunk("a"), sse_data(R"({"error":{"message":"provider crashed"},)" + usage + "}")},
         RouterErrorKind::GenerationFailed, reported},
        {"usage before the error's chunk", {sse_data("{" + usage + "}"), sse_data(R"({"error":{"message":"provider crashed"}})")},
         RouterErrorKind::GenerationFailed, reported},
        {"malformed usage beside the error", {sse_data(R"({"error":{"message":"provider crashed"},"usage":{"cost":-1}})")},
         RouterErrorKind::GenerationFailed, std::nullopt},
        {"usage then a cut stream", {sse_data("{" + usage + "}"), text_chunk("a")}, RouterErrorKind::StreamEndedWithoutTerminator, reported},
        {"no usage", {text_chunk("a"), sse_data(R"({"error":{"message":"provider crashed"}})")}, RouterErrorKind::GenerationFailed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.drain(test::recorded_chunks(c.chunks));
        ASSERT_TRUE(harness.run->error.has_value());
        EXPECT_EQ(harness.run->error->kind, c.error);
        const auto failed = harness.log.payloads_of<schema::LlmCallFailed>();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed.front().usage, c.usage);
    }
}

TEST(ChatStreamTask, CompletedRefusedByTheStoreEndsTheStreamWithEventLog)
{
    Harness harness;
    harness.log.refuse_kind("llm.call.completed");
    harness.drain(test::recorded_chunks({text_chunk("a"), sse_data(R"({"id":"gen-9","choices":[{"delta":{},"finish_reason":"stop"}]})"), sse_data("[DONE]")}));
    ASSERT_TRUE(harness.run->error.has_value());
    EXPECT_EQ(harness.run->error->kind, RouterErrorKind::EventLog);
    EXPECT_EQ(harness.run->events.size(), 2u);
    const auto failed = harness.log.payloads_of<schema::LlmCallFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed.front().reason.starts_with("event log: "));
    EXPECT_FALSE(failed.front().retryable);
    EXPECT_EQ(harness.run->cost_steps, 1);
    EXPECT_EQ(harness.run->generation_id, "gen-9");
}

// A body that sends its first event and then nothing until the read is stopped.
sse::ChunkSource first_then_silence(std::shared_ptr<std::atomic<bool>> silent)
{
    return [sent = false, silent](std::stop_token stop) mutable -> std::expected<std::optional<std::string>, platform::HttpError> {
        if (!sent) {
            sent = true;
            return text_chunk("first");
        }
        silent->store(true);
        (void)platform::CancellationToken::child_of(stop).wait({});
        return std::unexpected(platform::HttpError {.kind = platform::HttpErrorKind::Cancelled, .detail = "stopped"});
    };
}

TEST(ChatStreamTask, TheCallersStopCancelsAStreamThatIsWaitingOnUpstream)
{
    Harness harness;
    auto silent = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = platform::make_bounded_channel<ChatStreamResult>(model::kChatStreamCapacity);
    auto task = platform::Task::spawn("chat-stream", [handoff = harness.handoff(first_then_silence(silent), std::move(sender))](std::stop_token stop) mutable {
        run_chat_stream(std::move(handoff), std::move(stop));
    });
    auto first = receiver.recv_until(platform::Deadline::after(std::chrono::seconds(20)), {});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, ChatStreamEvent {model::ChatTextDelta {"first"}});

    // The stop switch trips while the task waits for upstream bytes.
    harness.cancel.cancel();
    auto end = receiver.recv_until(platform::Deadline::after(std::chrono::seconds(20)), {});
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, platform::WaitErrorKind::Closed);
    ASSERT_TRUE(task.join().has_value());
    EXPECT_EQ(harness.log.payloads_of<schema::LlmCallCancelled>(), (std::vector {schema::LlmCallCancelled {"call-1", "session-a"}}));
    EXPECT_EQ(harness.run->cost_steps, 1);
}

TEST(ChatStreamTask, ADroppedReaderCancelsTheCall)
{
    Harness harness;
    std::vector<std::string> chunks;
    for (int i = 0; i < 200; ++i)
        chunks.push_back(text_chunk("t"));
    chunks.push_back(sse_data("[DONE]"));
    auto [sender, receiver] = platform::make_bounded_channel<ChatStreamResult>(model::kChatStreamCapacity);
    auto task = platform::Task::spawn("chat-stream", [handoff = harness.handoff(test::recorded_chunks(chunks), std::move(sender))](std::stop_token stop) mutable {
        run_chat_stream(std::move(handoff), std::move(stop));
    });
    ASSERT_TRUE(receiver.recv_until(platform::Deadline::after(std::chrono::seconds(20)), {}).has_value());
    { auto dropped = std::move(receiver); }
    ASSERT_TRUE(task.join().has_value());
    EXPECT_EQ(harness.log.kinds(), std::vector<std::string> {"llm.call.cancelled"});
    EXPECT_EQ(harness.run->cost_steps, 1);
}

} // namespace
} // namespace zerudur_router::call
