// The canonical request of one chat call, as a session hands it to its model and as every wire
// dialect reads it.
#pragma once

#include "zerudur_core/model/chat_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_core::model {

struct ToolDefinition {
    std::string name {};
    std::string description {};
    // The tool's input schema, sent unchanged.
    JsonValue parameters {};

    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ChatRequest {
    std::vector<ChatMessage> messages {};
    std::vector<ToolDefinition> tools {};
    std::optional<std::uint32_t> max_tokens {};
    // The caller asks for reasoning (thinking).
    bool reasoning = false;
    // OpenRouter may route to providers other than the bound one; the call driver fills it.
    bool allow_provider_fallback = false;

    friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

} // namespace zerudur_core::model
