#include "dialect/reasoning.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zerudur_router::dialect;
using zerudur_core::model::ChatMessage;
using zerudur_core::model::ChatRole;

namespace {

JsonValue item(std::optional<std::string> type, std::optional<std::string> minted_by = std::nullopt)
{
    JsonValue::Object object;
    if (type)
        object.emplace("type", JsonValue(*type));
    if (minted_by)
        object.emplace(std::string(kMintedByMember), JsonValue(*minted_by));
    return JsonValue(std::move(object));
}

constexpr std::array kAllKinds {EndpointKind::Openrouter, EndpointKind::OpenaiPlan, EndpointKind::XaiPlan, EndpointKind::KimiPlan,
                                EndpointKind::MinimaxPlan};

// Which endpoint kinds replay an item, as a set of accepting kinds.
TEST(ReasoningReplayTest, EachEndpointReplaysOnlyWhatItCan)
{
    struct Case {
        std::string_view name;
        JsonValue item;
        std::vector<EndpointKind> accepted_by;
    };
    JsonValue::Object numeric_type;
    numeric_type.emplace("type", JsonValue(std::uint64_t {3}));
    const Case cases[] = {
        {"responses item minted by openai", item("reasoning", "openai_plan"), {EndpointKind::OpenaiPlan}},
        {"responses item unstamped", item("reasoning"), {}},
        {"web search call minted by xai", item("web_search_call", "xai_plan"), {EndpointKind::XaiPlan}},
        {"openrouter detail", item("reasoning.text"), {EndpointKind::Openrouter}},
        {"openrouter detail stamped", item("reasoning.summary", "openai_plan"), {EndpointKind::Openrouter}},
        {"bare reasoning dot", item("reasoning."), {EndpointKind::Openrouter}},
        {"reasoning followed by another byte", item("reasoningx"), {EndpointKind::Openrouter}},
        {"no type", item(std::nullopt), {EndpointKind::Openrouter}},
        {"numeric type", JsonValue(numeric_type), {EndpointKind::Openrouter}},
        {"bare string", JsonValue("text"), {EndpointKind::Openrouter}},
        {"kimi content", item("reasoning_content", "kimi_plan"), {EndpointKind::KimiPlan}},
        {"kimi content wrong case", item("reasoning_content", "Kimi_plan"), {}},
        {"thinking minted by minimax", item("thinking", "minimax_plan"), {EndpointKind::MinimaxPlan}},
        {"redacted thinking minted by minimax", item("redacted_thinking", "minimax_plan"), {EndpointKind::MinimaxPlan}},
        {"thinking minted elsewhere", item("thinking", "kimi_plan"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EndpointKind> accepted;
        for (const auto kind : kAllKinds) {
            if (can_replay_reasoning(kind, c.item))
                accepted.push_back(kind);
        }
        EXPECT_EQ(accepted, c.accepted_by);
    }
    EXPECT_EQ(classify_reasoning_item(item("reasoning")), ReasoningFamily::ResponsesItem);
    EXPECT_EQ(classify_reasoning_item(item("reasoning_content")), ReasoningFamily::KimiContent);
}

TEST(ReasoningReplayTest, StampingMarksObjectsOfArraysOnly)
{
    JsonValue value(JsonValue::Array {item("reasoning"), JsonValue("bare"), item("reasoning", "kimi_plan")});
    stamp_reasoning_provenance(EndpointKind::OpenaiPlan, value);
    EXPECT_EQ(value, JsonValue(JsonValue::Array {item("reasoning", "openai_plan"), JsonValue("bare"), item("reasoning", "openai_plan")}));

    JsonValue untouched(JsonValue::Array {item("reasoning")});
    stamp_reasoning_provenance(EndpointKind::Openrouter, untouched);
    EXPECT_EQ(untouched, JsonValue(JsonValue::Array {item("reasoning")}));

    JsonValue object = item("reasoning");
    stamp_reasoning_provenance(EndpointKind::XaiPlan, object);
    EXPECT_EQ(object, item("reasoning"));
}

TEST(ReasoningReplayTest, CountsWithheldItemsAcrossMessages)
{
    auto assistant = [](JsonValue details) {
        ChatMessage message = zerudur_core::model::plain_message(ChatRole::Assistant, "");
        message.reasoning_details = std::move(details);
        return message;
    };
    const std::vector<ChatMessage> messages {
        assistant(JsonValue(JsonValue::Array {item("reasoning", "openai_plan"), item("reasoning", "openai_plan"), item("reasoning", "openai_plan")})),
        assistant(JsonValue(JsonValue::Array {item("reasoning_content", "kimi_plan"), item("reasoning_content", "kimi_plan")})),
        // An object is not an array of items and is never counted.
        assistant(item("reasoning", "openai_plan")),
    };
    EXPECT_EQ(count_withheld_reasoning(EndpointKind::KimiPlan, messages), 3u);
    EXPECT_EQ(count_withheld_reasoning(EndpointKind::OpenaiPlan, messages), 2u);
    EXPECT_EQ(count_withheld_reasoning(EndpointKind::Openrouter, {zerudur_core::model::plain_message(ChatRole::User, "hi")}), 0u);
}

TEST(ReasoningReplayTest, ToolCallObjectWritesArgumentsAsSortedCompactText)
{
    const zerudur_core::model::ToolCall call {
        .id = "call_1",
        .name = "Edit",
        .args = JsonValue(JsonValue::Object {{"b", JsonValue(std::uint64_t {1})}, {"a", JsonValue(JsonValue::Array {JsonValue(true)})}}),
    };
    EXPECT_EQ(chat_tool_call_object(call).dump(),
              R"({"function":{"arguments":"{\"a\":[true],\"b\":1}","name":"Edit"},"id":"call_1","type":"function"})");
}

} // namespace
