#include "zerudur_router/sse/chat_usage.h"

#include "zerudur_events/schema/json_bridge.h"

#include <nlohmann/json.hpp>
#include "platform/json.h"
#include "platform/try.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

using zerudur_events::schema::from_wire_json;
using zerudur_events::schema::to_wire_json;

namespace zerudur_router::sse {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t token_count(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object())
        return 0;
    const auto found = object.find(key);
    if (found == object.end())
        return 0;
    if (found->is_number_unsigned())
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), kMaxU32));
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(value), kMaxU32));
    }
    return 0;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_generation_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
}

} // namespace

std::expected<std::uint64_t, RouterError> cost_usd_to_micros(double dollars)
{
    if (std::isnan(dollars) || std::isinf(dollars) || dollars < 0.0)
        return std::unexpected(RouterError::parse_error("invalid usage.cost"));
    const double micros = dollars * 1'000'000.0;
    if (micros > 18446744073709551616.0)
        return std::unexpected(RouterError::parse_error("usage.cost overflow"));
    const double rounded = std::round(micros);
    if (rounded >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::expected<CallUsage, RouterError> parse_chat_usage(const nlohmann::json& usage)
{
    CallUsage result;
    if (!usage.is_object())
        return result;
    if (const auto* cost = member(usage, "cost"); cost != nullptr && cost->is_number())
        result.cost_usd_micros = KV_TRY(cost_usd_to_micros(cost->get<double>()));

    const nlohmann::json* prompt_details = member(usage, "prompt_tokens_details");
    const std::uint32_t detailed_cached = prompt_details ? token_count(*prompt_details, "cached_tokens") : 0;
    result.cached_tokens = detailed_cached > 0 ? detailed_cached : token_count(usage, "cached_tokens");
    result.prompt_tokens = token_count(usage, "prompt_tokens");
    result.completion_tokens = token_count(usage, "completion_tokens");
    if (const auto* completion_details = member(usage, "completion_tokens_details"))
        result.reasoning_tokens = token_count(*completion_details, "reasoning_tokens");
    if (prompt_details != nullptr)
        result.cache_write_tokens = token_count(*prompt_details, "cache_write_tokens");
    return result;
}

std::expected<void, RouterError> validate_generation_id(std::string_view id)
{
    if (id.empty() || id.size() > 128)
        return std::unexpected(RouterError::parse_error("invalid OpenRouter generation id length"));
    for (const char c : id) {
        if (!is_generation_id_char(c))
            return std::unexpected(RouterError::parse_error("invalid OpenRouter generation id characters"));
    }
    return {};
}

std::expected<std::vector<FinishedToolCall>, RouterError> finish_chat_tool_calls(ToolCallSlots slots)
{
    std::vector<FinishedToolCall> finished;
    finished.reserve(slots.size());
    for (auto& [index, slot] : slots) {
        if (!slot.id.has_value())
            return std::unexpected(RouterError::parse_error(fmt::format("tool call {} missing id at stream end", index)));
        if (slot.name.empty())
            return std::unexpected(RouterError::parse_error(fmt::format("tool call {} missing name at stream end", index)));
        JsonValue arguments = JsonValue(JsonValue::Object {});
        if (!slot.arguments.empty()) {
            auto parsed = platform::parse_json(slot.arguments);
            if (!parsed.has_value())
                return std::unexpected(RouterError::invalid_tool_call_args(index, std::move(slot.name), parsed.error().to_string()));
            arguments = from_wire_json(*parsed);
        }
        finished.push_back(FinishedToolCall {
            .call = {.id = std::move(*slot.id), .name = std::move(slot.name), .args = std::move(arguments)},
            .index = index,
        });
    }
    return finished;
}

} // namespace zerudur_router::sse
