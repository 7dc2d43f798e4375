// The decoder of a streamed chat-completions reply (the `openrouter` endpoint): it turns the
// server-sent events of the response body into the stream event vocabulary, keeps the usage, the
// finish reason, the generation id, the reasoning record and the tool calls being assembled, and
// ends at the "[DONE]" marker.
//
// One decoder serves one call and is polled by the one thread that drives it. Every error it returns
// first cancels the call's token, so the rest of the call stops too.
#pragma once

#include "platform/cancellation.h"
#include "zerudur_router/sse/budget.h"
#include "zerudur_router/sse/chat_usage.h"
#include "zerudur_router/sse/stream_event.h"

#include "platform/sse.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_router::sse {

namespace detail {
struct ChunkFields; // the fields of one chunk read in place, private to the decoder
} // namespace detail

inline constexpr std::string_view kChatCompletionsTerminator = "[DONE]";

class OpenRouterDecoder final : public DecodedStream {
public:
    // `live_bytes` is the process-wide counter unless a test brings its own.
    OpenRouterDecoder(ChunkSource source, std::optional<platform::CancellationToken> cancel_token,
                      std::atomic<std::uint64_t>& live_bytes = process_live_sse_bytes());
    ~OpenRouterDecoder() override;

    [[nodiscard]] std::expected<std::optional<StreamEvent>, RouterError> poll_next(std::stop_token stop) override;
    [[nodiscard]] bool saw_terminal() const override { return m_saw_done; }
    [[nodiscard]] std::optional<CallUsage> usage() const override { return m_usage; }
    [[nodiscard]] std::uint8_t finish_reason() const override { return m_finish_code; }
    [[nodiscard]] std::optional<std::string> take_generation_id() override { return std::exchange(m_generation_id, std::nullopt); }
    [[nodiscard]] std::expected<std::vector<FinishedToolCall>, RouterError> take_tool_calls() override;
    [[nodiscard]] std::optional<JsonValue> take_reasoning() override;
    [[nodiscard]] std::vector<Citation> take_citations() override { return {}; }
    [[nodiscard]] std::string_view terminal_marker() const override { return kChatCompletionsTerminator; }

    // Every `reasoning_content` fragment joined; the Kimi variant replays it.
    [[nodiscard]] const std::optional<std::string>& reasoning_content() const { return m_reasoning_content; }

private:
    struct WireState;

    [[nodiscard]] std::expected<void, RouterError> decode_event(std::string_view data);
    [[nodiscard]] std::expected<void, RouterError> apply_chunk_fields(const detail::ChunkFields& fields);
    [[nodiscard]] std::expected<void, RouterError> feed(std::string_view bytes);
    [[nodiscard]] RouterError fail(RouterError error);

    ChunkSource m_source;
    std::optional<platform::CancellationToken> m_cancel_token;
    platform::SseParser m_parser {};
    SseBudget m_budget;
    std::deque<StreamEvent> m_pending_events {};
    std::deque<std::string> m_undecoded_data {};
    std::optional<CallUsage> m_usage {};
    std::unique_ptr<WireState> m_wire;
    std::optional<std::string> m_reasoning_content {};
    std::optional<std::string> m_generation_id {};
    ToolCallSlots m_tool_call_slots {};
    bool m_saw_done = false;
    bool m_source_ended = false;
    std::uint8_t m_finish_code = zerudur_core::model::kFinishCodeNoneSeen;
    // Raw bytes fed since the last completed event.
    std::uint64_t m_open_event_bytes = 0;
};

} // namespace zerudur_router::sse
