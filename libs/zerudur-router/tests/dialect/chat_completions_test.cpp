#include "dialect/chat_completions.h"

#include "platform/hex.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zerudur_router::dialect;
using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::BlocksContent;
using zerudur_core::model::ChatMessage;
using zerudur_core::model::ChatRole;
using zerudur_core::model::JsonValue;
using zerudur_core::model::RouterErrorKind;
using zerudur_core::model::ToolCall;

namespace {

ModelBinding binding(std::string model, std::optional<std::string> effort = std::nullopt)
{
    ModelBinding value = redozuv_ivadidad::make_model_binding(std::move(model), "novita/fp8");
    value.effort = std::move(effort);
    return value;
}

ChatRequest request(bool reasoning)
{
    ChatRequest value;
    value.messages = {zerudur_core::model::plain_message(ChatRole::System, "be brief"), zerudur_core::model::plain_message(ChatRole::User, "hi")};
    value.reasoning = reasoning;
    return value;
}

nlohmann::json encode(const ModelBinding& model_binding, const ChatRequest& chat_request, bool fallback = false)
{
    auto body = encode_chat_completions(model_binding, chat_request, fallback);
    EXPECT_TRUE(body.has_value()) << body.error().to_string();
    return body.value_or(nlohmann::json());
}

TEST(ChatCompletionsTest, EmptyRequestIsRefused)
{
    const auto refused = validate_chat_request(ChatRequest {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "configuration error: chat request requires at least one message");
    EXPECT_TRUE(validate_chat_request(request(false)).has_value());
}

TEST(ChatCompletionsTest, ReasoningOptionsFollowTheModelVendor)
{
    struct Case {
        std::string_view name;
        ModelBinding binding;
        bool reasoning;
        std::string_view reasoning_json;
        std::optional<std::string> verbosity;
        bool cache_control;
    };
    const Case cases[] = {
        {"anthropic without effort", binding("anthropic/claude-x"), true, R"({"enabled":true,"exclude":false})", "max", true},
        {"anthropic with effort", binding("anthropic/claude-x", "high"), true, R"({"enabled":true,"exclude":false})", "high", true},
        {"anthropic alias mixed case", binding("~AnThRoPiC/claude-latest"), true, R"({"enabled":true,"exclude":false})", "max", true},
        {"other vendor with effort", binding("openai/gpt-x", "low"), true, R"({"effort":"low","enabled":true,"exclude":false})", std::nullopt,
         false},
        {"reasoning off ignores effort", binding("openai/gpt-x", "low"), false, R"({"enabled":false,"exclude":false})", std::nullopt, false},
        {"anthropic reasoning off", binding("anthropic/claude-x", "high"), false, R"({"enabled":false,"exclude":false})", std::nullopt, true},
        {"vendor suffix only", binding("notanthropic/x"), true, R"({"enabled":true,"exclude":false})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = encode(c.binding, request(c.reasoning));
        EXPECT_EQ(body.at("reasoning").dump(), c.reasoning_json);
        EXPECT_EQ(body.contains("verbosity") ? std::optional<std::string>(body.at("verbosity").get<std::string>()) : std::nullopt, c.verbosity);
        EXPECT_EQ(body.contains("cache_control"), c.cache_control);
    }
}

TEST(ChatCompletionsTest, BodyCarriesMessagesToolsAndRouting)
{
    ChatRequest chat_request = request(false);
    chat_request.max_tokens = 512;
    ChatMessage calls = zerudur_core::model::assistant_message(
        "", {ToolCall {.id = "c1", .name = "Read", .args = JsonValue(JsonValue::Object {{"path", "a"}})}},
        JsonValue(JsonValue::Array {JsonValue(JsonValue::Object {{"kestrovin_minted_by", "openai_plan"}, {"type", "reasoning"}})}));
    chat_request.messages.push_back(calls);
    chat_request.messages.push_back(zerudur_core::model::tool_result_message("c1", "contents"));
    chat_request.messages.push_back(zerudur_core::model::assistant_message(
        "ok", {}, JsonValue(JsonValue::Array {JsonValue(JsonValue::Object {{"text", "t"}, {"type", "reasoning.text"}})})));
    ChatMessage blocks {.role = ChatRole::User, .content = BlocksContent {{{.text = "a"}, {.text = ""}}}};
    chat_request.messages.push_back(blocks);
    chat_request.tools.push_back({.name = "Read", .description = "reads", .parameters = JsonValue(JsonValue::Object {{"type", "object"}})});

    const auto body = encode(binding("openai/gpt-x"), chat_request, true);
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "max_tokens": 512,
        "messages": [
            {"content": "be brief", "role": "system"},
            {"content": "hi", "role": "user"},
            {"content": null, "role": "assistant",
             "tool_calls": [{"function": {"arguments": "{\"path\":\"a\"}", "name": "Read"}, "id": "c1", "type": "function"}]},
            {"content": "contents", "role": "tool", "tool_call_id": "c1"},
            {"content": "ok", "reasoning_details": [{"text": "t", "type": "reasoning.text"}], "role": "assistant"},
            {"content": [{"text": "a", "type": "text"}, {"text": "", "type": "text"}], "role": "user"}
        ],
        "model": "openai/gpt-x",
        "provider": {"allow_fallbacks": true, "order": ["novita/fp8"]},
        "reasoning": {"enabled": false, "exclude": false},
        "stream": true,
        "tool_choice": "auto",
        "tools": [{"function": {"description": "reads", "name": "Read", "parameters": {"type": "object"}}, "type": "function"}]
    })");
    EXPECT_EQ(body, expected);

    // Without tools neither member is written.
    const auto plain = encode(binding("openai/gpt-x"), request(false));
    EXPECT_FALSE(plain.contains("tools"));
    EXPECT_FALSE(plain.contains("tool_choice"));
    EXPECT_FALSE(plain.contains("max_tokens"));
}

TEST(ChatCompletionsTest, TextThatIsNotUtf8IsAConfigurationError)
{
    ChatRequest chat_request = request(false);
    chat_request.messages.push_back(zerudur_core::model::plain_message(ChatRole::User, "bad \xff byte"));
    const auto body = encode_chat_completions(binding("openai/gpt-x"), chat_request, false);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, RouterErrorKind::ConfigError);
    EXPECT_TRUE(body.error().detail.starts_with("openrouter request serialize: ")) << body.error().detail;

    const auto hash = canonical_request_hash(binding("openai/gpt-x"), chat_request);
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(hash.error().detail.starts_with("canonical request hash: ")) << hash.error().detail;
}

TEST(ChatCompletionsTest, CanonicalTextHasAFixedShape)
{
    ChatRequest chat_request;
    chat_request.messages = {
        zerudur_core::model::assistant_message(
            "a\n\"b\"\x01", {ToolCall {.id = "c", .name = "T", .args = JsonValue(JsonValue::Object {{"z", 1}, {"a", JsonValue(nullptr)}})}},
            std::nullopt),
        zerudur_core::model::tool_result_message("c", "r"),
        ChatMessage {.role = ChatRole::User, .content = BlocksContent {{{.text = "x", .kind = 0, .complete = true}}}},
    };
    chat_request.tools.push_back({.name = "T", .description = "d", .parameters = JsonValue(JsonValue::Object {{"b", true}, {"a", false}})});
    chat_request.max_tokens = 7;
    chat_request.reasoning = true;

    const auto text = canonical_request_text(binding("m/x", "high"), chat_request);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"model":"m/x","upstream":"novita/fp8","effort":"high","max_tokens":7,"reasoning":true,"messages":[)"
              R"({"role":2,"content":{"Text":"a\n\"b\"\u0001"},"tool_calls":[{"id":"c","name":"T","args":{"a":null,"z":1}}],"tool_call_id":null},)"
              R"({"role":3,"content":{"Text":"r"},"tool_calls":[],"tool_call_id":"c"},)"
              R"({"role":1,"content":{"Blocks":["x"]},"tool_calls":[],"tool_call_id":null}],)"
              R"("tools":[{"name":"T","description":"d","parameters":{"a":false,"b":true}}]})");

    ModelBinding plan = binding("m/x");
    plan.kind = EndpointKind::KimiPlan;
    const auto plan_text = canonical_request_text(plan, request(false));
    ASSERT_TRUE(plan_text.has_value());
    EXPECT_TRUE(plan_text->starts_with(R"({"kind":"kimi_plan","model":"m/x","upstream":"novita/fp8","effort":null,"max_tokens":null,)"));
}

TEST(ChatCompletionsTest, HashIgnoresReasoningRecords)
{
    ChatRequest with_reasoning = request(true);
    with_reasoning.messages.push_back(zerudur_core::model::assistant_message("ok", {}, JsonValue(JsonValue::Array {JsonValue("r")})));
    ChatRequest without_reasoning = request(true);
    without_reasoning.messages.push_back(zerudur_core::model::assistant_message("ok", {}, std::nullopt));

    const auto first = canonical_request_hash(binding("m/x"), with_reasoning);
    const auto second = canonical_request_hash(binding("m/x"), without_reasoning);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, *second);
    const auto text = canonical_request_text(binding("m/x"), without_reasoning);
    EXPECT_EQ(*first, platform::blake3_hash(std::string_view(*text)));

    ChatRequest other = without_reasoning;
    other.max_tokens = 1;
    EXPECT_NE(*canonical_request_hash(binding("m/x"), other), *first);
}

} // namespace
