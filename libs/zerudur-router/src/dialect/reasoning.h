// The reasoning replay rules every request encoder shares.
//
// Reasoning models return a record of their chain of thought beside the answer; the router keeps it
// with the assistant turn and sends it back on later requests. A plan endpoint replays only items
// of its own wire family that it minted itself (the router stamps each item it records with
// `kestrovin_minted_by`); OpenRouter replays its own reasoning details and whatever is not
// recognised. Items an endpoint cannot replay are left out of the request silently, and their
// number is logged once per request. Everything here is a pure function over JSON values (the
// warning aside) and may run on any thread.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/chat_message.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

namespace zerudur_router::dialect {

using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::JsonValue;

inline constexpr std::string_view kMintedByMember = "kestrovin_minted_by";

enum class ReasoningFamily : std::uint8_t { ResponsesItem, KimiContent, AnthropicThinking, OpenRouterDetail, Unrecognised };

// Decided only by the item's "type" string.
[[nodiscard]] ReasoningFamily classify_reasoning_item(const JsonValue& item);
[[nodiscard]] bool can_replay_reasoning(EndpointKind kind, const JsonValue& item);
// Stamps every object of an array with the plan kind that minted it; nothing for `openrouter` or a
// value that is not an array.
void stamp_reasoning_provenance(EndpointKind kind, JsonValue& value);
// How many items of the messages' reasoning arrays the endpoint cannot replay.
[[nodiscard]] std::uint64_t count_withheld_reasoning(EndpointKind kind, const std::vector<zerudur_core::model::ChatMessage>& messages);
// Logs one warning when some item will be withheld; every encoder calls it first.
void warn_withheld_reasoning(EndpointKind kind, const std::vector<zerudur_core::model::ChatMessage>& messages);
// Copies of the items the endpoint accepts, in order, each whole.
[[nodiscard]] std::vector<JsonValue> replayable_reasoning_copies(EndpointKind kind, const JsonValue::Array& items);
// {"function": {"arguments": compact JSON text, "name"}, "id", "type": "function"}.
[[nodiscard]] nlohmann::json chat_tool_call_object(const zerudur_core::model::ToolCall& call);

} // namespace zerudur_router::dialect
