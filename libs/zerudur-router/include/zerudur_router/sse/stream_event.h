// The one vocabulary every dialect's stream decoder speaks, and the interface the chat call driver
// polls, so that every endpoint looks alike to it.
//
// A decoder is owned and polled by the one thread that drives its call. `poll_next` blocks on the
// response body until it has an event, an error or the end; a body chunk that completes no event
// yields `Activity`, the sign of life a stall watcher looks for. After an error or the end the caller
// stops polling and reads the rest through the take operations.
#pragma once

#include "platform/http_client.h"
#include "zerudur_core/model/call_usage.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/model/router_error.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_router::sse {

using zerudur_core::model::CallUsage;
using zerudur_core::model::FinishReason;
using zerudur_core::model::JsonValue;
using zerudur_core::model::RouterError;

inline constexpr std::uint8_t kReasoningText = 0;
inline constexpr std::uint8_t kReasoningSummary = 1;

struct ReasoningDelta {
    std::string text {};
    std::uint8_t summary = kReasoningText;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
struct TextDelta {
    std::string text {};
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolCallDelta {
    std::uint64_t index = 0;
    std::optional<std::string> id {};
    std::optional<std::string> name {};
    std::optional<std::string> arguments {};
    friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};
struct WebSearchCall {
    std::string id {};
    std::string query {};
    std::vector<std::string> sources {};
    friend bool operator==(const WebSearchCall&, const WebSearchCall&) = default;
};
struct UsageEvent {
    CallUsage usage {};
    friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};
struct Finished {
    FinishReason reason = FinishReason::Other;
    friend bool operator==(const Finished&, const Finished&) = default;
};
struct Activity {
    friend bool operator==(const Activity&, const Activity&) = default;
};

using StreamEvent = std::variant<ReasoningDelta, TextDelta, ToolCallDelta, WebSearchCall, UsageEvent, Finished, Activity>;

struct FinishedToolCall {
    zerudur_core::model::ToolCall call {};
    std::uint64_t index = 0;
    friend bool operator==(const FinishedToolCall&, const FinishedToolCall&) = default;
};

struct Citation {
    std::string url {};
    std::string title {};
    friend bool operator==(const Citation&, const Citation&) = default;
};

// The response body as the network delivers it: the next piece, nothing at the end, or the
// transport's failure. The live form wraps a platform::HttpStream; tests feed recorded pieces.
using ChunkSource = std::move_only_function<std::expected<std::optional<std::string>, platform::HttpError>(std::stop_token)>;

[[nodiscard]] ChunkSource chunk_source_from(platform::HttpStream stream);

// Every dialect decoder implements this.
class DecodedStream {
public:
    DecodedStream() = default;
    DecodedStream(const DecodedStream&) = delete;
    DecodedStream& operator=(const DecodedStream&) = delete;
    virtual ~DecodedStream() = default;

    // The next event, an error (the decoder stops), or nothing at the end of the stream.
    [[nodiscard]] virtual std::expected<std::optional<StreamEvent>, RouterError> poll_next(std::stop_token stop) = 0;
    // Whether the dialect's terminal marker arrived.
    [[nodiscard]] virtual bool saw_terminal() const = 0;
    [[nodiscard]] virtual std::optional<CallUsage> usage() const = 0;
    // The last finish code seen; zerudur_core::model::kFinishCodeNoneSeen when none was.
    [[nodiscard]] virtual std::uint8_t finish_reason() const = 0;
    [[nodiscard]] virtual std::optional<std::string> take_generation_id() = 0;
    [[nodiscard]] virtual std::expected<std::vector<FinishedToolCall>, RouterError> take_tool_calls() = 0;
    // The reasoning record the assistant turn keeps for replay: a JSON array of items.
    [[nodiscard]] virtual std::optional<JsonValue> take_reasoning() = 0;
    [[nodiscard]] virtual std::vector<Citation> take_citations() = 0;
    [[nodiscard]] virtual std::string_view terminal_marker() const = 0;
};

} // namespace zerudur_router::sse
