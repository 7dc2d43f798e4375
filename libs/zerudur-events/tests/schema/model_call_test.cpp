// The model router's journal events: the two keys left out when writing, their defaults on read in
// both forms, and the values the spend accounting relies on. Single-threaded.
#include "schema/decode_cases.h"
#include "schema/samples.h"

#include <string>

namespace zerudur_events::schema::test {
namespace {

const std::string kHash(64, 'a');

TEST(ModelCallEvents, WrittenForms)
{
    Digest32 hash {};
    hash.fill(0xaa);
    ProjectId project { sample_uuid("0190f3a2-7b1c-7d4e-8f00-0000000000a1") };
    struct Case {
        std::string_view name;
        EventPayload payload;
        std::string expected;
    };
    const Case cases[] = {
        { "openrouter start leaves kind out",
            LlmCallStarted { "c1", "leader", "m", "openrouter", hash, std::nullopt, EndpointKind::OpenRouter },
            R"({"LlmCallStarted":{"call_id":"c1","role":"leader","model":"m","upstream":"openrouter","request_canonical_hash":")" + kHash
                + R"(","project_id":null}})" },
        { "plan start writes kind last",
            LlmCallStarted { "c1", "leader", "m", "xai", hash, project, EndpointKind::XaiPlan },
            R"({"LlmCallStarted":{"call_id":"c1","role":"leader","model":"m","upstream":"xai","request_canonical_hash":")" + kHash
                + R"(","project_id":"0190f3a2-7b1c-7d4e-8f00-0000000000a1","kind":"xai_plan"}})" },
        { "completion without credits has eight keys and a null cost",
            LlmCallCompleted { "c1", FinishReason::Stop, 1, 2, 3, 4, 5, std::nullopt, std::nullopt },
            R"({"LlmCallCompleted":{"call_id":"c1","finish_reason":"Stop","prompt_tokens":1,"completion_tokens":2,"reasoning_tokens":3,"cached_tokens":4,"cache_write_tokens":5,"cost_usd_micros":null}})" },
        { "completion with credits has nine keys",
            LlmCallCompleted { "c1", FinishReason::Length, 1, 2, 3, 4, 5, 7, 0 },
            R"({"LlmCallCompleted":{"call_id":"c1","finish_reason":"Length","prompt_tokens":1,"completion_tokens":2,"reasoning_tokens":3,"cached_tokens":4,"cache_write_tokens":5,"cost_usd_micros":7,"plan_credits_micros":0}})" },
        { "embedding start without project",
            EmbeddingCallStarted { "e1", "m", 3, hash, std::nullopt },
            R"({"EmbeddingCallStarted":{"call_id":"e1","model":"m","input_count":3,"request_canonical_hash":")" + kHash + R"(","project_id":null}})" },
        { "web search without citations",
            WebSearchPerformed { "c1", {} },
            R"({"WebSearchPerformed":{"call_id":"c1","citations":[]}})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_or_fail(c.payload), c.expected);
    }
}

TEST(ModelCallEvents, DefaultsReadBackAsWritten)
{
    const std::string started_prefix = R"({"LlmCallStarted":{"call_id":"c","role":"r","model":"m","upstream":"u","request_canonical_hash":")" + kHash + "\"";
    auto started = decode_as<LlmCallStarted>(started_prefix + "}}");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->kind, EndpointKind::OpenRouter);
    EXPECT_FALSE(started->project_id);

    auto kimi = decode_as<LlmCallStarted>(started_prefix + R"(,"kind":{"kimi_plan":null}}})");
    ASSERT_TRUE(kimi);
    EXPECT_EQ(kimi->kind, EndpointKind::KimiPlan);

    auto short_array = decode_as<LlmCallStarted>(R"({"LlmCallStarted":["c","r","m","u",")" + kHash + R"(",null]})");
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->kind, EndpointKind::OpenRouter);

    auto completed = decode_as<LlmCallCompleted>(
        R"({"LlmCallCompleted":{"call_id":"c","finish_reason":{"Length":null},"prompt_tokens":4294967295,"completion_tokens":0,"reasoning_tokens":0,"cached_tokens":0,"cache_write_tokens":0}})");
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->finish_reason, FinishReason::Length);
    EXPECT_EQ(completed->prompt_tokens, 4294967295U);
    EXPECT_FALSE(completed->cost_usd_micros);
    EXPECT_FALSE(completed->plan_credits_micros);

    auto eight = decode_as<LlmCallCompleted>(R"({"LlmCallCompleted":["c","Stop",1,2,3,4,5,null]})");
    ASSERT_TRUE(eight);
    EXPECT_FALSE(eight->plan_credits_micros);

    // A digest read in upper case is written back in lower case.
    auto upper = decode_payload(R"({"RerankCallStarted":{"call_id":"r","model":"m","query_chars":1,"document_count":2,"request_canonical_hash":")"
        + std::string(64, 'A') + R"(","project_id":null}})");
    ASSERT_TRUE(upper) << upper.error().to_string();
    EXPECT_NE(encode_or_fail(*upper).find(kHash), std::string::npos);
}

TEST(ModelCallEvents, RefusedBodies)
{
    const std::string started = R"({"LlmCallStarted":{"call_id":"c","role":"r","model":"m","upstream":"u","request_canonical_hash":")" + kHash + "\",\"kind\":";
    auto completed = [](std::string tokens, std::string rest = R"("cost_usd_micros":null)") {
        return R"({"LlmCallCompleted":{"call_id":"c","finish_reason":"Stop","prompt_tokens":)" + tokens
            + R"(,"completion_tokens":0,"reasoning_tokens":0,"cached_tokens":0,"cache_write_tokens":0,)" + rest + "}}";
    };
    const std::string endpoint_names = "expected one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, `minimax_plan`";
    const DecodeCase cases[] = {
        { "kind in other case", started + R"("OpenRouter"}})", "unknown variant `OpenRouter`, " + endpoint_names },
        { "kind with other separator", started + R"("open_router"}})", "unknown variant `open_router`, " + endpoint_names },
        { "kind shortened", started + R"("xai"}})", "unknown variant `xai`, " + endpoint_names },
        // Only a missing key stands for OpenRouter; a null is a damaged value, not the default.
        { "kind null", started + "null}}", "expected value" },
        { "start array without project", R"({"LlmCallStarted":["c","r","m","u",")" + kHash + R"("]})",
            "invalid length 5, expected struct variant EventPayload::LlmCallStarted with 7 elements" },
        { "completion array without cost", R"({"LlmCallCompleted":["c","Stop",1,2,3,4,5]})",
            "invalid length 7, expected struct variant EventPayload::LlmCallCompleted with 9 elements" },
        { "completion array with credits", R"({"LlmCallCompleted":["c","Stop",1,2,3,4,5,null,9]})", "" },
        { "token count past u32", completed("4294967296"), "invalid value: integer `4294967296`, expected u32" },
        { "negative token count", completed("-1"), "invalid value: integer `-1`, expected u32" },
        { "fractional token count", completed("1.0"), "invalid type: floating point `1.0`, expected u32" },
        { "missing cache write tokens",
            R"({"LlmCallCompleted":{"call_id":"c","finish_reason":"Stop","prompt_tokens":1,"completion_tokens":0,"reasoning_tokens":0,"cached_tokens":0}})",
            "missing field `cache_write_tokens`" },
        { "negative cost", completed("1", R"("cost_usd_micros":-5)"), "invalid value: integer `-5`, expected u64" },
        { "finish reason in lower case", R"({"LlmCallCompleted":["c","stop",1,2,3,4,5,null]})",
            "unknown variant `stop`, expected one of `Stop`, `Length`, `ToolCalls`, `ContentFilter`, `Error`" },
        { "finish reason null", R"({"LlmCallCompleted":["c",null,1,2,3,4,5,null]})", "expected value" },
        { "resolved cost null", R"({"CallCostResolved":{"call_id":"c","cost_usd_micros":null}})", "invalid type: null, expected u64" },
        { "resolved cost missing", R"({"CallCostResolved":{"call_id":"c"}})", "missing field `cost_usd_micros`" },
        { "resolved cost with extra key", R"({"CallCostResolved":{"call_id":"c","cost_usd_micros":1,"x":[{}]}})", "" },
        { "retryable as string", R"({"EmbeddingCallFailed":{"call_id":"c","reason":"r","retryable":"yes"}})",
            "invalid type: string \"yes\", expected a boolean" },
        { "rerank failure array", R"({"RerankCallFailed":["c","dropped before a response",false]})", "" },
        { "citations in either key order", R"({"WebSearchPerformed":{"call_id":"c","citations":[{"title":"t","url":"u"},["u2","t2"]]}})", "" },
        { "citation without title", R"({"WebSearchPerformed":{"call_id":"c","citations":[{"url":"u"}]}})", "missing field `title`" },
        { "citations not a list", R"({"WebSearchPerformed":{"call_id":"c","citations":{}}})", "invalid type: map, expected a sequence" },
        { "citation of wrong type", R"({"WebSearchPerformed":{"call_id":"c","citations":["u"]}})", "invalid type: string \"u\", expected struct UrlCitation" },
        { "digest with a bad character", R"({"EmbeddingCallStarted":["c","m",1,"aaaagaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",null]})",
            "Invalid character 'g' at position 4" },
        { "digest null", R"({"EmbeddingCallStarted":["c","m",1,null,null]})", "invalid type: null, expected a hex encoded string" },
        { "embedding completion array with all four", R"({"EmbeddingCallCompleted":["c",1,2,null]})", "" },
        { "embedding completion array without cost", R"({"EmbeddingCallCompleted":["c",1,2]})",
            "invalid length 3, expected struct variant EventPayload::EmbeddingCallCompleted with 4 elements" },
    };
    expect_decode_cases(cases);
}

} // namespace
} // namespace zerudur_events::schema::test
