// The canonical request message: one dialect-neutral form of a conversation that the transcript
// projection builds, the run loop extends, the token estimate measures and each wire dialect
// translates for its provider.
//
// These are plain values: they own their texts and JSON values and are copied freely. JSON values
// are the event log's own `JsonValue`, so tool arguments and reasoning records pass from the log to
// a request unchanged. The role numbers are written into the canonical request text whose hash the
// call journal stores: never renumber them.
#pragma once

#include "zerudur_events/schema/json_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_core::model {

using zerudur_events::schema::JsonValue;

// Stored by number in canonical request texts; never renumber.
enum class ChatRole : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// "system", "user", "assistant", "tool".
[[nodiscard]] std::string_view role_name(ChatRole role);

inline constexpr std::uint8_t kContentBlockReasoning = 0;
inline constexpr std::uint8_t kContentBlockAnswer = 1;

// One part of a message's content or of a partially streamed answer. Every kind other than
// reasoning (0) counts as answer text.
struct ContentBlock {
    std::string text {};
    std::uint8_t kind = kContentBlockAnswer;
    bool complete = false;

    friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct TextContent {
    std::string text {};
    friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct BlocksContent {
    std::vector<ContentBlock> blocks {};
    friend bool operator==(const BlocksContent&, const BlocksContent&) = default;
};

using MessageContent = std::variant<TextContent, BlocksContent>;

struct ToolCall {
    std::string id {};
    std::string name {};
    // Exactly as the model sent them; nothing here checks that they are an object.
    JsonValue args {};

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
    ChatRole role = ChatRole::User;
    MessageContent content {};
    std::vector<ToolCall> tool_calls {};
    // Present exactly on tool messages: the id of the call the result answers.
    std::optional<std::string> tool_call_id {};
    // On assistant messages: the provider's reasoning record of that turn, kept for replay.
    std::optional<JsonValue> reasoning_details {};

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// A message of a role with a text and nothing else: system texts, user messages, run-loop notes.
[[nodiscard]] ChatMessage plain_message(ChatRole role, std::string text);
// The result of one tool call.
[[nodiscard]] ChatMessage tool_result_message(std::string call_id, std::string text);
// One assistant turn: its joined answer text (possibly empty), its calls in order, its latest
// reasoning record.
[[nodiscard]] ChatMessage assistant_message(std::string text, std::vector<ToolCall> tool_calls,
                                            std::optional<JsonValue> reasoning_details);

} // namespace zerudur_core::model
