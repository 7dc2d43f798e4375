#include "zerudur_router/sse/openrouter_decoder.h"

#include "support/chunks.h"

#include "platform/json.h"

#include <gtest/gtest.h>

using namespace zerudur_router::sse;
using zerudur_core::model::RouterErrorKind;
using zerudur_router::test::recorded_chunks;
using zerudur_router::test::rechunk;
using zerudur_router::test::sse_data;

namespace {

struct Outcome {
    std::vector<StreamEvent> events;
    std::optional<RouterError> error;
};

// Polls to the end or the first error, leaving out Activity (how reads fall is the network's).
Outcome drain(OpenRouterDecoder& decoder)
{
    Outcome outcome;
    for (int guard = 0; guard < 100000; ++guard) {
        auto next = decoder.poll_next({});
        if (!next.has_value()) {
            outcome.error = next.error();
            return outcome;
        }
        if (!next->has_value())
            return outcome;
        if (!std::holds_alternative<Activity>(**next))
            outcome.events.push_back(std::move(**next));
    }
    ADD_FAILURE() << "decoder never ended";
    return outcome;
}

std::string text_chunk(std::string_view text) { return sse_data(R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("}}]})"); }

CallUsage usage(std::uint32_t prompt, std::uint32_t completion, std::optional<std::uint64_t> cost)
{
    CallUsage value;
    value.prompt_tokens = prompt;
    value.completion_tokens = completion;
    value.cost_usd_micros = cost;
    return value;
}

struct ErrorExpectation {
    RouterErrorKind kind;
    std::string detail_prefix;
};

struct Fixture {
    std::string_view name;
    std::vector<std::string> chunks;
    std::vector<StreamEvent> events;
    std::optional<ErrorExpectation> error;
    bool saw_terminal;
};

std::vector<Fixture> stream_fixtures()
{
    const std::string big_text(262144 - 38, 'x'); // with the chunk around it, exactly 262144 bytes
    const std::string exact_line = R"({"choices":[{"delta":{"content":")" + big_text + R"("}}]})";
    return {
        {"text then usage then done",
         {text_chunk("Hel"), text_chunk("lo"),
          sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"cost":0.00001}})"),
          sse_data("[DONE]")},
         {TextDelta {"Hel"}, TextDelta {"lo"}, Finished {FinishReason::Stop}, UsageEvent {usage(10, 2, 10)}},
         std::nullopt,
         true},
        {"reasoning details then text",
         {sse_data(R"({"choices":[{"delta":{"reasoning":"ignored","reasoning_details":[{"type":"reasoning.text","text":"think "}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.summary","summary":"sum"}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"reasoning":"plain"}}]})"), text_chunk("answer"), sse_data("[DONE]")},
         {ReasoningDelta {"think ", 0}, ReasoningDelta {"sum", 0}, ReasoningDelta {"plain", 0}, TextDelta {"answer"},
          Finished {FinishReason::Other}},
         std::nullopt,
         true},
        {"tool call split across chunks",
         {sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_","function":{"name":"Read"}}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"1"}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},"finish_reason":"tool_calls"}]})"),
          sse_data("[DONE]")},
         {ToolCallDelta {0, "call_", "Read", std::nullopt}, ToolCallDelta {0, "call_1", std::nullopt, std::nullopt},
          ToolCallDelta {0, "call_1", std::nullopt, R"({"path":)"}, ToolCallDelta {0, "call_1", std::nullopt, R"("a.txt"})"},
          Finished {FinishReason::ToolCalls}},
         std::nullopt,
         true},
        {"error object mid-stream",
         {text_chunk("partial"),
          sse_data(R"({"error":{"message":"provider crashed","code":502},"choices":[{"delta":{"content":""},"finish_reason":"error"}]})"),
          sse_data("[DONE]")},
         {TextDelta {"partial"}},
         ErrorExpectation {RouterErrorKind::GenerationFailed, "provider crashed"},
         false},
        {"cut without done", {text_chunk("half")}, {TextDelta {"half"}}, std::nullopt, false},
        {"last event without blank line", {text_chunk("a"), "data: [DONE]"}, {TextDelta {"a"}, Finished {FinishReason::Other}}, std::nullopt, true},
        {"finish null keeps length",
         {sse_data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"), sse_data(R"({"choices":[{"delta":{},"finish_reason":"null"}]})"),
          sse_data(R"({"choices":[{"delta":{},"finish_reason":null}]})"), sse_data("[DONE]")},
         {Finished {FinishReason::Length}},
         std::nullopt,
         true},
        {"choice usage only without top-level usage",
         {sse_data(R"({"usage":{"prompt_tokens":1},"choices":[{"usage":{"prompt_tokens":9},"delta":{}}]})"),
          sse_data(R"({"usage":null,"choices":[{"usage":{"prompt_tokens":4},"delta":{}}]})"), sse_data("[DONE]")},
         {Finished {FinishReason::Other}, UsageEvent {usage(4, 0, std::nullopt)}},
         std::nullopt,
         true},
        {"data line of exactly the limit", {sse_data(exact_line), sse_data("[DONE]")}, {TextDelta {big_text}, Finished {FinishReason::Other}}, std::nullopt, true},
        {"data line one past the limit",
         {sse_data(exact_line + " ")},
         {},
         ErrorExpectation {RouterErrorKind::SseSafetyLimitExceeded, "one data line exceeds 262144 bytes"},
         false},
        {"endless line without a line end",
         {"data: " + std::string(200000, 'y'), std::string(200000, 'y')},
         {},
         ErrorExpectation {RouterErrorKind::SseSafetyLimitExceeded, "one line exceeds 262208 bytes"},
         false},
        // A line that is not data is held while it is open all the same, so it has the same limit,
        // whether it arrives in one read or many.
        {"comment line over the line limit",
         {text_chunk("a"), ":" + std::string(262209, 'c') + "\n\n" + sse_data("[DONE]")},
         {TextDelta {"a"}},
         ErrorExpectation {RouterErrorKind::SseSafetyLimitExceeded, "one line exceeds 262208 bytes"},
         false},
        {"event name over the line limit",
         {"event: " + std::string(262202, 'e') + "\n" + sse_data("[DONE]")},
         {},
         ErrorExpectation {RouterErrorKind::SseSafetyLimitExceeded, "one line exceeds 262208 bytes"},
         false},
        {"comment line at the line limit", {":" + std::string(262207, 'c') + "\n", text_chunk("a"), sse_data("[DONE]")},
         {TextDelta {"a"}, Finished {FinishReason::Other}}, std::nullopt, true},
        {"data lines joined over the event limit",
         {"data: " + std::string(200000, 'j') + "\ndata: " + std::string(200000, 'j') + "\n\n"},
         {},
         ErrorExpectation {RouterErrorKind::SseSafetyLimitExceeded, "one data line exceeds 262144 bytes"},
         false},
        {"malformed json", {text_chunk("ok"), sse_data(R"({"choices":[)")}, {TextDelta {"ok"}}, ErrorExpectation {RouterErrorKind::ParseError, "SSE data JSON: "}, false},
        {"done with a trailing space", {sse_data("[DONE] ")}, {}, ErrorExpectation {RouterErrorKind::ParseError, "SSE data JSON: "}, false},
        {"not utf-8", {sse_data("{\"x\":\"\xff\"}")}, {}, ErrorExpectation {RouterErrorKind::ParseError, "SSE decode: "}, false},
        {"malformed cost", {sse_data(R"({"usage":{"cost":-0.01}})")}, {}, ErrorExpectation {RouterErrorKind::ParseError, "invalid usage.cost"}, false},
        // The fields are read in place in one pass; what follows must read as the whole document does.
        {"escapes, unknown members and later choices",
         {sse_data(R"({"id":"gen-\u0031","x":{"deep":[1,{"a":null}],"s":"\"}"},"choices":[{"index":0,"delta":{"role":"assistant","content":"a\"b\n\u00e9","refusal":"no \"thanks\""}},{"delta":{"content":"second choice"}}]})"),
          sse_data("[DONE]")},
         {TextDelta {"a\"b\n\xC3\xA9"}, TextDelta {"no \"thanks\""}, Finished {FinishReason::Other}},
         std::nullopt,
         true},
        {"a repeated member counts once, the last",
         {sse_data(R"({"choices":[{"delta":{"content":"first","content":"second"},"finish_reason":"length","finish_reason":7}]})"),
          sse_data("[DONE]")},
         {TextDelta {"second"}, Finished {FinishReason::Other}},
         std::nullopt,
         true},
        {"reasoning null, a number, and reasoning content",
         {sse_data(R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":"kimi"}}]})"),
          sse_data(R"({"choices":[{"delta":{"reasoning":7,"reasoning_content":"hidden"}}]})"),
          sse_data(R"({"choices":[{"delta":{"reasoning_details":null,"reasoning":"own"}}]})"), sse_data("[DONE]")},
         {ReasoningDelta {"kimi", 0}, ReasoningDelta {"own", 0}, Finished {FinishReason::Other}},
         std::nullopt,
         true},
        {"indexes that name no slot join the only open call",
         {sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"x"}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":"1","function":{"name":"N"}}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"arguments":"{}"},"function":{"name":"M"}}]}}]})"),
          sse_data("[DONE]")},
         {ToolCallDelta {0, "x", std::nullopt, std::nullopt}, ToolCallDelta {0, "x", "N", std::nullopt},
          ToolCallDelta {0, "x", "M", std::nullopt}, Finished {FinishReason::Other}},
         std::nullopt,
         true},
        {"a delta or a choice that is no object says nothing",
         {sse_data(R"({"choices":[{"delta":"text"}]})"), sse_data(R"({"choices":[7]})"), sse_data(R"({"choices":[]})"),
          sse_data(R"([1,2])"), sse_data("[DONE]")},
         {Finished {FinishReason::Other}},
         std::nullopt,
         true},
        {"trailing bytes after the object", {text_chunk("ok"), sse_data(R"({"choices":[]} x)")}, {TextDelta {"ok"}},
         ErrorExpectation {RouterErrorKind::ParseError, "SSE data JSON: "}, false},
        {"index omitted with two calls open",
         {sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"},{"index":1,"id":"b"}]}}]})"),
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})")},
         {ToolCallDelta {0, "a", std::nullopt, std::nullopt}, ToolCallDelta {1, "b", std::nullopt, std::nullopt}},
         ErrorExpectation {RouterErrorKind::ParseError, "tool_calls delta omitted `index` with multiple in-flight calls"},
         false},
    };
}

// Each recorded stream is decoded as recorded and again cut into 7-byte reads: the events, the
// error and the terminal flag must not depend on how the bytes arrive.
TEST(OpenRouterDecoderTest, DecodesRecordedStreams)
{
    for (const auto& fixture : stream_fixtures()) {
        for (const std::size_t piece : {std::size_t {0}, std::size_t {7}}) {
            SCOPED_TRACE(std::string(fixture.name) + (piece == 0 ? " (as recorded)" : " (7-byte reads)"));
            platform::CancellationToken call_token;
            std::atomic<std::uint64_t> live_bytes {0};
            OpenRouterDecoder decoder(recorded_chunks(piece == 0 ? fixture.chunks : rechunk(fixture.chunks, piece)), call_token,
                                      live_bytes);
            const Outcome outcome = drain(decoder);
            EXPECT_EQ(outcome.events, fixture.events);
            EXPECT_EQ(decoder.saw_terminal(), fixture.saw_terminal);
            ASSERT_EQ(outcome.error.has_value(), fixture.error.has_value()) << (outcome.error ? outcome.error->to_string() : "");
            if (fixture.error.has_value()) {
                EXPECT_EQ(outcome.error->kind, fixture.error->kind);
                EXPECT_TRUE(outcome.error->detail.starts_with(fixture.error->detail_prefix)) << outcome.error->detail;
                // Every error cancels the call.
                EXPECT_TRUE(call_token.is_cancelled());
            } else {
                EXPECT_FALSE(call_token.is_cancelled());
            }
        }
    }
}

TEST(OpenRouterDecoderTest, FinishesToolCallsAndReasoningAtTheEnd)
{
    OpenRouterDecoder decoder(
        recorded_chunks({
            sse_data(R"({"id":"gen-1","choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a","format":""}]}}]})"),
            sse_data(R"({"id":"gen-2","choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"b","signature":"sig","format":"f"},{"type":"reasoning.encrypted","data":"x"},7]}}]})"),
            sse_data(R"({"id":"bad/id","choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"Write","arguments":""}}]}}]})"),
            sse_data(R"({"choices":[{"delta":{"tool_calls":[{"id":"","function":{"arguments":""}}]}}]})"),
            sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"Read","arguments":"{\"b\":1}"}}]}}]})"),
            sse_data("[DONE]"),
        }),
        std::nullopt);
    const Outcome outcome = drain(decoder);
    ASSERT_FALSE(outcome.error.has_value()) << outcome.error->to_string();

    // The second valid id wins; a malformed one is ignored.
    EXPECT_EQ(decoder.take_generation_id(), "gen-2");
    EXPECT_EQ(decoder.take_generation_id(), std::nullopt);

    auto calls = decoder.take_tool_calls();
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].index, 0u);
    EXPECT_EQ((*calls)[0].call.name, "Read");
    EXPECT_EQ((*calls)[0].call.args, JsonValue(JsonValue::Object {{"b", JsonValue(std::uint64_t {1})}}));
    EXPECT_EQ((*calls)[1].index, 2u);
    EXPECT_EQ((*calls)[1].call.id, "c2");
    EXPECT_EQ((*calls)[1].call.args, JsonValue(JsonValue::Object {}));

    // Consecutive reasoning.text items merge; blank members are filled from the later item.
    const auto reasoning = decoder.take_reasoning();
    ASSERT_TRUE(reasoning.has_value());
    const JsonValue expected(JsonValue::Array {
        JsonValue(JsonValue::Object {{"format", "f"}, {"signature", "sig"}, {"text", "ab"}, {"type", "reasoning.text"}}),
        JsonValue(JsonValue::Object {{"data", "x"}, {"type", "reasoning.encrypted"}}),
    });
    EXPECT_EQ(*reasoning, expected);
    EXPECT_FALSE(decoder.take_reasoning().has_value());
    EXPECT_TRUE(decoder.take_citations().empty());
    EXPECT_EQ(decoder.terminal_marker(), "[DONE]");
}

TEST(OpenRouterDecoderTest, FragmentWithoutIndexJoinsTheOnlyOpenCall)
{
    OpenRouterDecoder decoder(recorded_chunks({
                                  sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c","function":{"name":"Glob"}}]}}]})"),
                                  sse_data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})"),
                              }),
                              std::nullopt);
    const Outcome outcome = drain(decoder);
    ASSERT_FALSE(outcome.error.has_value());
    ASSERT_EQ(outcome.events.size(), 2u);
    EXPECT_EQ(std::get<ToolCallDelta>(outcome.events[1]).index, 3u);
}

TEST(OpenRouterDecoderTest, ReadsThatCompleteNoEventReportActivity)
{
    OpenRouterDecoder decoder(recorded_chunks({"data: {\"choices\":[{\"delta\":", "{\"content\":\"hi\"}}]}\n\n"}), std::nullopt);
    auto first = decoder.poll_next({});
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_TRUE(std::holds_alternative<Activity>(**first));
    auto second = decoder.poll_next({});
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(**second, StreamEvent(TextDelta {"hi"}));
}

TEST(OpenRouterDecoderTest, TransportFailureBecomesNetworkWithItsCauseChain)
{
    platform::HttpError failure {.kind = platform::HttpErrorKind::Io, .detail = "connection reset", .cause = platform::make_cause("peer went away")};
    platform::CancellationToken call_token;
    OpenRouterDecoder decoder(recorded_chunks({text_chunk("a")}, failure), call_token);
    const Outcome outcome = drain(decoder);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind, RouterErrorKind::Network);
    EXPECT_NE(outcome.error->detail.find("connection reset"), std::string::npos);
    EXPECT_NE(outcome.error->detail.find("peer went away"), std::string::npos);
    EXPECT_TRUE(call_token.is_cancelled());
}

std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// Outside JSON nested deeper than the platform's limit is refused wherever it sits in a chunk and
// however the chunk is split, instead of running the stream's thread out of stack; nesting within
// the limit still decodes.
TEST(OpenRouterDecoderTest, DeepNestingAnywhereInAChunkIsRefusedNotFatal)
{
    struct Place {
        std::string_view name;
        std::string (*chunk)(int depth);
        int wrapper_depth; // arrays and objects the chunk opens around the nested value
    };
    const Place places[] = {
        {"reasoning details", [](int depth) { return R"({"choices":[{"delta":{"reasoning_details":[)" + nested_arrays(depth) + "]}}]}"; }, 5},
        {"error object", [](int depth) { return R"({"error":{"metadata":)" + nested_arrays(depth) + "}}"; }, 2},
        {"usage", [](int depth) { return R"({"usage":{"prompt_tokens_details":)" + nested_arrays(depth) + "}}"; }, 2},
        {"unknown member", [](int depth) { return R"({"x":)" + nested_arrays(depth) + "}"; }, 1},
    };
    for (const auto& place : places) {
        for (const int depth : {platform::kMaxJsonNesting - place.wrapper_depth + 1, 17000, 65000}) {
            for (const std::size_t piece : {std::size_t {0}, std::size_t {7}, std::size_t {4096}}) {
                SCOPED_TRACE(std::string(place.name) + " depth " + std::to_string(depth) + " pieces " + std::to_string(piece));
                const std::vector<std::string> chunks {sse_data(place.chunk(depth)), sse_data("[DONE]")};
                std::atomic<std::uint64_t> live_bytes {0};
                OpenRouterDecoder decoder(recorded_chunks(piece == 0 ? chunks : rechunk(chunks, piece)), std::nullopt, live_bytes);
                const Outcome outcome = drain(decoder);
                ASSERT_TRUE(outcome.error.has_value());
                EXPECT_EQ(outcome.error->kind, RouterErrorKind::ParseError);
                EXPECT_NE(outcome.error->detail.find("nests deeper than allowed"), std::string::npos) << outcome.error->detail;
            }
        }
        // At the limit the chunk is an ordinary one (the usage place is not one the decoder reads in
        // depth, so it may refuse the value's type but never its depth).
        std::atomic<std::uint64_t> live_bytes {0};
        OpenRouterDecoder decoder(recorded_chunks({sse_data(place.chunk(platform::kMaxJsonNesting - place.wrapper_depth)), sse_data("[DONE]")}),
                                  std::nullopt, live_bytes);
        const Outcome outcome = drain(decoder);
        if (outcome.error.has_value()) {
            EXPECT_EQ(outcome.error->detail.find("nests deeper"), std::string::npos) << place.name << ": " << outcome.error->detail;
        }
    }
}

// Tool-call arguments arrive as a string, so their depth shows only when the finished call is parsed.
TEST(OpenRouterDecoderTest, DeepToolCallArgumentsAreInvalidArgumentsNotFatal)
{
    for (const int depth : {platform::kMaxJsonNesting, platform::kMaxJsonNesting + 1, 17000}) {
        for (const std::size_t piece : {std::size_t {0}, std::size_t {7}}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " pieces " + std::to_string(piece));
            const std::string arguments = nested_arrays(depth);
            const std::vector<std::string> chunks {
                sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"Read","arguments":")" + arguments.substr(0, arguments.size() / 2) + R"("}}]}}]})"),
                sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + arguments.substr(arguments.size() / 2) + R"("}}]}}]})"),
                sse_data("[DONE]"),
            };
            std::atomic<std::uint64_t> live_bytes {0};
            OpenRouterDecoder decoder(recorded_chunks(piece == 0 ? chunks : rechunk(chunks, piece)), std::nullopt, live_bytes);
            const Outcome outcome = drain(decoder);
            ASSERT_FALSE(outcome.error.has_value()) << outcome.error->to_string();
            const auto calls = decoder.take_tool_calls();
            if (depth <= platform::kMaxJsonNesting) {
                ASSERT_TRUE(calls.has_value()) << calls.error().to_string();
                EXPECT_TRUE(std::holds_alternative<JsonValue::Array>(calls->front().call.args.value));
            } else {
                ASSERT_FALSE(calls.has_value());
                EXPECT_EQ(calls.error().kind, RouterErrorKind::InvalidToolCallArgs);
                EXPECT_NE(calls.error().detail.find("nests deeper than allowed"), std::string::npos) << calls.error().detail;
            }
        }
    }
}

TEST(OpenRouterDecoderTest, DroppingADecoderReturnsItsBytesToTheSharedCount)
{
    std::atomic<std::uint64_t> live_bytes {0};
    {
        OpenRouterDecoder decoder(recorded_chunks({text_chunk("abc")}), std::nullopt, live_bytes);
        (void)drain(decoder);
        EXPECT_GT(live_bytes.load(), 0u);
    }
    EXPECT_EQ(live_bytes.load(), 0u);
}

} // namespace
