// Pieces the chat-completions decoders share: reading a `usage` object, checking a generation id,
// converting a dollar cost, and finishing the tool calls collected by stream index.
#pragma once

#include "zerudur_router/sse/stream_event.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::sse {

// The accumulator of one streamed tool call.
struct ToolCallSlot {
    std::string name {};
    // The raw JSON fragments joined.
    std::string arguments {};
    std::optional<std::string> id {};
};

using ToolCallSlots = std::map<std::uint64_t, ToolCallSlot>;

// Members looked up by name; a value that is not an object yields zeros and no cost. Token counts
// are read only as non-negative integers and saturate at 2^32 − 1; only a malformed cost fails.
[[nodiscard]] std::expected<CallUsage, RouterError> parse_chat_usage(const nlohmann::json& usage);

// US dollars to micro-dollars, halves away from zero; "invalid usage.cost" for NaN, infinities and
// negatives, "usage.cost overflow" past 2^64.
[[nodiscard]] std::expected<std::uint64_t, RouterError> cost_usd_to_micros(double dollars);

// 1 to 128 bytes of ASCII letters, digits, '-', ':' and '_'.
[[nodiscard]] std::expected<void, RouterError> validate_generation_id(std::string_view id);

// In ascending index; the slots are consumed whether or not it succeeds.
[[nodiscard]] std::expected<std::vector<FinishedToolCall>, RouterError> finish_chat_tool_calls(ToolCallSlots slots);

} // namespace zerudur_router::sse
