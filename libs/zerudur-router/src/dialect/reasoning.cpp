#include "dialect/reasoning.h"

#include "zerudur_events/schema/json_bridge.h"

#include "platform/log.h"

#include <nlohmann/json.hpp>

using zerudur_events::schema::from_wire_json;
using zerudur_events::schema::to_wire_json;

namespace zerudur_router::dialect {

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::dialect::reasoning";

const std::string* string_member(const JsonValue& item, std::string_view key)
{
    const auto* object = std::get_if<JsonValue::Object>(&item.value);
    if (object == nullptr)
        return nullptr;
    const auto found = object->find(key);
    if (found == object->end())
        return nullptr;
    return std::get_if<std::string>(&found->second.value);
}

bool minted_by(const JsonValue& item, EndpointKind kind)
{
    const auto* minted = string_member(item, kMintedByMember);
    return minted != nullptr && *minted == redozuv_ivadidad::endpoint_kind_name(kind);
}

} // namespace

ReasoningFamily classify_reasoning_item(const JsonValue& item)
{
    const auto* type = string_member(item, "type");
    if (type == nullptr)
        return ReasoningFamily::Unrecognised;
    if (*type == "thinking" || *type == "redacted_thinking")
        return ReasoningFamily::AnthropicThinking;
    if (*type == "reasoning" || *type == "web_search_call")
        return ReasoningFamily::ResponsesItem;
    if (*type == "reasoning_content")
        return ReasoningFamily::KimiContent;
    if (type->starts_with("reasoning."))
        return ReasoningFamily::OpenRouterDetail;
    return ReasoningFamily::Unrecognised;
}

bool can_replay_reasoning(EndpointKind kind, const JsonValue& item)
{
    const ReasoningFamily family = classify_reasoning_item(item);
    switch (kind) {
    case EndpointKind::Openrouter:
        return family == ReasoningFamily::OpenRouterDetail || family == ReasoningFamily::Unrecognised;
    case EndpointKind::OpenaiPlan:
    case EndpointKind::XaiPlan:
        return family == ReasoningFamily::ResponsesItem && minted_by(item, kind);
    case EndpointKind::KimiPlan:
        return family == ReasoningFamily::KimiContent && minted_by(item, kind);
    case EndpointKind::MinimaxPlan:
        return family == ReasoningFamily::AnthropicThinking && minted_by(item, kind);
    }
    return false;
}

void stamp_reasoning_provenance(EndpointKind kind, JsonValue& value)
{
    if (kind == EndpointKind::Openrouter)
        return;
    auto* items = std::get_if<JsonValue::Array>(&value.value);
    if (items == nullptr)
        return;
    for (auto& item : *items) {
        if (auto* object = std::get_if<JsonValue::Object>(&item.value))
            object->insert_or_assign(std::string(kMintedByMember), JsonValue(std::string(redozuv_ivadidad::endpoint_kind_name(kind))));
    }
}

std::uint64_t count_withheld_reasoning(EndpointKind kind, const std::vector<zerudur_core::model::ChatMessage>& messages)
{
    std::uint64_t withheld = 0;
    for (const auto& message : messages) {
        if (!message.reasoning_details.has_value())
            continue;
        const auto* items = std::get_if<JsonValue::Array>(&message.reasoning_details->value);
        if (items == nullptr)
            continue;
        for (const auto& item : *items) {
            if (!can_replay_reasoning(kind, item))
                ++withheld;
        }
    }
    return withheld;
}

void warn_withheld_reasoning(EndpointKind kind, const std::vector<zerudur_core::model::ChatMessage>& messages)
{
    const std::uint64_t withheld = count_withheld_reasoning(kind, messages);
    if (withheld == 0)
        return;
    platform::log::warn(kLogTarget, "withholding reasoning this endpoint cannot replay; the turn goes out without that chain of thought",
                        {{"endpoint", redozuv_ivadidad::endpoint_kind_name(kind)}, {"withheld", withheld}});
}

std::vector<JsonValue> replayable_reasoning_copies(EndpointKind kind, const JsonValue::Array& items)
{
    std::vector<JsonValue> copies;
    for (const auto& item : items) {
        if (can_replay_reasoning(kind, item))
            copies.push_back(item);
    }
    return copies;
}

nlohmann::json chat_tool_call_object(const zerudur_core::model::ToolCall& call)
{
    return nlohmann::json {
        {"function", {{"arguments", zerudur_events::schema::to_json_text(call.args)}, {"name", call.name}}},
        {"id", call.id},
        {"type", "function"},
    };
}

} // namespace zerudur_router::dialect
