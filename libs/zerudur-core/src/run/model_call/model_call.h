// The one streamed model call of a turn's iteration, and the small routines around it that other
// steps of the turn share: recording answer blocks, the interruption note, the frame enricher's
// consultation and the stop-and-park stash.
//
// `stream_model_call` opens the session's model (retrying the opening, stream_backoff.h), reads the
// answer event by event, shows it live through the observer sink, writes it into the session's log
// at every change of phase, and says how the call ended. Every exit that ends an answer early keeps
// what the model had produced: written with `assistant.interrupted` (cancel, stall, unretried
// failure), stashed for the resumed session (stop), or carried as notes in the pending injections
// (interrupted by new input).
//
// All of it runs on the session's own thread and holds the session's state (borrowed through
// `ModelCallSession`) for the call's length. An append failure ends the call with the store's error,
// which the run loop reports as its event-log error; nothing is retried.
#pragma once

#include "platform/cancellation.h"
#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/model/session_model.h"
#include "zerudur_core/run/model_call/frame_enricher.h"
#include "zerudur_core/run/model_call/observer_sink.h"
#include "zerudur_core/run/model_call/stop_race.h"
#include "zerudur_core/run/model_call/stream_backoff.h"
#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_core::run::model_call {

inline constexpr std::string_view kCancelledMidStreamText = "cancelled mid-stream";
inline constexpr std::string_view kTruncatedText = "the model's response was truncated before it completed (finish_reason=length)";
inline constexpr std::string_view kContentFilterText = "the provider's content filter stopped the response (finish_reason=content_filter)";
inline constexpr std::string_view kFailedGenerationText =
    "the model ended the turn reporting a failed generation (finish_reason=error, or a terminal with no stated reason)";
inline constexpr std::string_view kEmptyToolCallsText =
    "the model ended the turn declaring tool calls but streamed none (finish_reason=tool_calls with an empty tool-call set)";
inline constexpr std::string_view kWebSearchToolName = "WebSearch";
inline constexpr std::string_view kStoppedByOperatorText = "stopped by the operator";
inline constexpr std::string_view kInterruptedThinkingPrefix = "Here is what you were thinking when the user interrupted you:\n";

// "no model output within the {}s liveness window".
// The size estimate of a frame: the bytes of every message text and content block, tool-call name
// and compact JSON arguments and reasoning record, a quarter of that rounded up.
[[nodiscard]] std::uint32_t estimate_frame_tokens(std::span<const model::ChatMessage> messages);

[[nodiscard]] std::string stalled_text(std::chrono::nanoseconds liveness_window);

// The session's append path (its own actor id, no idempotency key): the seq, or the store's error.
using AppendSessionEvent =
    std::function<std::expected<zerudur_events::EventSeq, zerudur_events::EventStoreError>(zerudur_events::schema::EventPayload)>;

// What a model call borrows of the session record for its length. The references point into the
// session record; the call reads and updates them on the session's thread.
struct ModelCallSession {
    model::ModelCalls& model;
    const AppendSessionEvent& append;
    std::chrono::nanoseconds liveness_window;
    std::uint32_t& used_context_tokens;
    bool& usage_changed;
    const bool& boundary_requested;
    const std::uint32_t& notice_armed;
    // 0: the bound model's own window serves.
    std::uint32_t context_window_override = 0;
    std::vector<model::ChatMessage>& pending_injections;
    ObserverSink* observer_sink = nullptr;
    FrameEnricher* frame_enricher = nullptr;
    // The session's handle text (the target of a delivered nudge).
    std::string handle {};
    // The binding chosen for this call (select_active_model_binding); none lets the model's own serve.
    std::optional<redozuv_ivadidad::ModelBinding> binding {};
    const ContextOverflowTest& is_context_overflow;
    const BackoffClock& clock;
};

// The override when set, else the bound model's context window.
[[nodiscard]] std::uint32_t resolve_context_window(const ModelCallSession& session);

// One part of a streamed answer. Consecutive deltas of one kind extend one block; the headline flag
// stays set only while every delta added to the block had it set.
enum class BlockKind : std::uint8_t { Thinking = 0, Reply = 1 };

struct AnswerBlock {
    std::string text {};
    BlockKind kind = BlockKind::Reply;
    bool headline = false;

    friend bool operator==(const AnswerBlock&, const AnswerBlock&) = default;
};

void push_content_block(std::vector<AnswerBlock>& blocks, BlockKind kind, std::string_view text, bool headline);
[[nodiscard]] std::string concat_blocks_of_kind(const std::vector<AnswerBlock>& blocks, BlockKind kind);
// The text of the last block of the kind, or empty.
[[nodiscard]] std::string find_last_block_of_kind(const std::vector<AnswerBlock>& blocks, BlockKind kind);
// True when every block's text is empty after trimming white space (also for no blocks).
[[nodiscard]] bool is_block_list_blank(const std::vector<AnswerBlock>& blocks);

struct AnswerOutcome {
    // The reply text of the whole call; absent when blank.
    std::optional<std::string> text {};
    friend bool operator==(const AnswerOutcome&, const AnswerOutcome&) = default;
};
struct ToolCallsOutcome {
    std::vector<model::ToolCall> calls {};
    friend bool operator==(const ToolCallsOutcome&, const ToolCallsOutcome&) = default;
};
struct CancelledOutcome {
    friend bool operator==(const CancelledOutcome&, const CancelledOutcome&) = default;
};
struct StalledOutcome {
    friend bool operator==(const StalledOutcome&, const StalledOutcome&) = default;
};
struct FailedOutcome {
    ModelCallFailure failure {};
    friend bool operator==(const FailedOutcome&, const FailedOutcome&) = default;
};
// New material was queued in the pending injections; the turn should call the model again.
struct InterruptedOutcome {
    friend bool operator==(const InterruptedOutcome&, const InterruptedOutcome&) = default;
};
// The operator's stop fired; the stash has run.
struct StoppedOutcome {
    friend bool operator==(const StoppedOutcome&, const StoppedOutcome&) = default;
};

using ModelCallOutcome = std::variant<AnswerOutcome, ToolCallsOutcome, CancelledOutcome, StalledOutcome, FailedOutcome,
                                      InterruptedOutcome, StoppedOutcome>;

// How many more times the turn will retry the call: a failure that only the turn retries and that
// produced nothing but white space is dropped without a trace.
struct RetriesLeft {
    std::uint32_t transient = 0;
    std::uint32_t overflow = 0;
};

using ModelCallResult = std::expected<ModelCallOutcome, zerudur_events::EventStoreError>;

// `ingress` is the session's inbound queue (steering inputs cut the answer short), or null.
[[nodiscard]] ModelCallResult stream_model_call(const model::ChatRequest& request, ModelCallSession& session,
                                                const platform::CancellationToken& cancel, ingress::SessionIngress* ingress,
                                                const platform::CancellationToken& stop, RetriesLeft retries_left);

// Appends one block (`assistant.thinking.appended` or `assistant.text.appended`) unless its text is
// blank, then reports the seq to the observer sink.
[[nodiscard]] std::expected<void, zerudur_events::EventStoreError> append_block(ModelCallSession& session, const AnswerBlock& block);
// Appends the blocks from `flushed` on, in order, then sets `flushed` to their count; on an error
// `flushed` is left as it was.
[[nodiscard]] std::expected<void, zerudur_events::EventStoreError> flush_blocks(ModelCallSession& session,
                                                                               const std::vector<AnswerBlock>& blocks, std::size_t& flushed);
// Appends each block, then `assistant.interrupted` with the reason.
[[nodiscard]] std::expected<void, zerudur_events::EventStoreError> record_interrupted(ModelCallSession& session,
                                                                                     const std::vector<AnswerBlock>& blocks,
                                                                                     std::string_view reason);
// Puts "Here is what you were thinking:\n{}" and "Here is the reply you had begun:\n{}" (each only
// when not blank) as user messages in front of the pending injections.
void build_interrupted_turn_note(std::vector<model::ChatMessage>& pending_injections, const std::vector<AnswerBlock>& blocks);

// Asks the enricher (when the session has one) and records what it gave; the continue-now flag.
[[nodiscard]] std::expected<bool, zerudur_events::EventStoreError> consult_frame_enricher(ModelCallSession& session,
                                                                                         const EnrichmentPoint& point);
// Appends the enrichment's events in order, queues its messages; the continue-now flag.
[[nodiscard]] std::expected<bool, zerudur_events::EventStoreError> record_enrichment(ModelCallSession& session, Enrichment enrichment);
// Queues the enrichment's messages (none when its form is None) behind the pending injections and
// leaves its events alone; the continue-now flag.
bool queue_enrichment_messages(Enrichment& enrichment, std::vector<model::ChatMessage>& pending_injections);

// The stop-and-park stash: records the unwritten blocks with `assistant.interrupted` ("stopped by
// the operator"), then, when they held thinking that is not blank, a `prompt.received` from the
// zerudur (reason interrupt) that gives the thinking back to the resumed session. The turn calls it
// with no blocks when it parks outside a model call. Only the session's append path is used.
[[nodiscard]] std::expected<void, zerudur_events::EventStoreError> stash_on_park(const AppendSessionEvent& append,
                                                                                ObserverSink* observer_sink,
                                                                                const std::vector<AnswerBlock>& blocks);

// "From: {}\nTime: {}\n{}".
[[nodiscard]] std::string prepend_sender_time_header(std::string_view sender, std::string_view time, std::string_view body);

} // namespace zerudur_core::run::model_call
