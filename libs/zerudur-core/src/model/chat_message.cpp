#include "zerudur_core/model/chat_message.h"

namespace zerudur_core::model {

std::string_view role_name(ChatRole role)
{
    switch (role) {
    case ChatRole::System:
        return "system";
    case ChatRole::User:
        return "user";
    case ChatRole::Assistant:
        return "assistant";
    case ChatRole::Tool:
        return "tool";
    }
    return "user";
}

ChatMessage plain_message(ChatRole role, std::string text)
{
    return ChatMessage {.role = role, .content = TextContent {std::move(text)}};
}

ChatMessage tool_result_message(std::string call_id, std::string text)
{
    return ChatMessage {
        .role = ChatRole::Tool,
        .content = TextContent {std::move(text)},
        .tool_call_id = std::move(call_id),
    };
}

ChatMessage assistant_message(std::string text, std::vector<ToolCall> tool_calls,
                              std::optional<JsonValue> reasoning_details)
{
    return ChatMessage {
        .role = ChatRole::Assistant,
        .content = TextContent {std::move(text)},
        .tool_calls = std::move(tool_calls),
        .reasoning_details = std::move(reasoning_details),
    };
}

} // namespace zerudur_core::model
