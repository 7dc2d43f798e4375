// What a chat call hands back to the session: a stream of results read from a bounded channel that
// the call's stream task fills. Each result is an event or the RouterError that ends the stream; the
// stream ends when the task drops its sending end.
#pragma once

#include "platform/channel.h"
#include "zerudur_core/model/call_usage.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/model/router_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_core::model {

// The capacity of the channel between a call's stream task and its session.
inline constexpr std::size_t kChatStreamCapacity = 16;

struct ChatReasoningDelta {
    std::string text {};
    friend bool operator==(const ChatReasoningDelta&, const ChatReasoningDelta&) = default;
};
// The reasoning record gathered by the decoder, sent once at the end of the stream.
struct ChatReasoningDetails {
    JsonValue details {};
    friend bool operator==(const ChatReasoningDetails&, const ChatReasoningDetails&) = default;
};
struct ChatTextDelta {
    std::string text {};
    friend bool operator==(const ChatTextDelta&, const ChatTextDelta&) = default;
};
// For display while a call streams.
struct ChatToolCallProgress {
    std::uint64_t index = 0;
    std::optional<std::string> id {};
    std::optional<std::string> name {};
    std::optional<std::string> arguments {};
    friend bool operator==(const ChatToolCallProgress&, const ChatToolCallProgress&) = default;
};
// A complete tool call, sent at the end of the stream.
struct ChatToolCall {
    ToolCall call {};
    friend bool operator==(const ChatToolCall&, const ChatToolCall&) = default;
};
struct ChatWebSearchProgress {
    std::string id {};
    std::string query {};
    std::vector<std::string> sources {};
    friend bool operator==(const ChatWebSearchProgress&, const ChatWebSearchProgress&) = default;
};
struct ChatUsage {
    CallUsage usage {};
    friend bool operator==(const ChatUsage&, const ChatUsage&) = default;
};
struct ChatFinish {
    FinishReason reason = FinishReason::Stop;
    friend bool operator==(const ChatFinish&, const ChatFinish&) = default;
};
// Upstream activity without data: a sign of life for stall watchers.
struct ChatActivity {
    friend bool operator==(const ChatActivity&, const ChatActivity&) = default;
};

using ChatStreamEvent = std::variant<ChatReasoningDelta, ChatReasoningDetails, ChatTextDelta, ChatToolCallProgress, ChatToolCall,
                                     ChatWebSearchProgress, ChatUsage, ChatFinish, ChatActivity>;

using ChatStreamResult = std::expected<ChatStreamEvent, RouterError>;
using ChatStream = platform::Receiver<ChatStreamResult>;

} // namespace zerudur_core::model
