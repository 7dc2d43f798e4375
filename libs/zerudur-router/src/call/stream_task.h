// The task that owns a chat call once its answer has started to stream.
//
// `Router::chat` hands it the dialect's decoder over the live response and returns the receiving
// end of a channel of 16 results to its caller. The task decodes, forwards every event in order,
// sends the finished tool calls and the reasoning record when the stream ends, journals the call's
// one terminal event and runs the cost step. The caller sees the end of its stream only after all
// of that, when the task drops its sending end, so a reader that has seen the end can rely on the
// journal holding the call's terminal event.
//
// Cancellation: the call's token is cancelled by the caller's stop (the session's stop switch) and
// by the router shutting down; the decoder's reads wake at once. A caller that drops its receiving
// end is noticed at the next send, which an active stream makes at its next upstream bytes.
// Back-pressure: the task reads at most 64 events ahead of its caller, so a slow reader slows the
// upstream read instead of growing memory.
#pragma once

#include "platform/cancellation.h"
#include "platform/channel.h"
#include "zerudur_router/permits/permit_pool.h"
#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/chat_stream.h"
#include "journal/call_journal.h"
#include "zerudur_router/sse/stream_event.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace zerudur_router::call {

using zerudur_core::model::ChatStreamEvent;
using zerudur_core::model::ChatStreamResult;

// How many decoded events the task holds for a slow reader before it stops reading upstream.
inline constexpr std::size_t kStreamLookahead = 64;

struct StreamHandOff {
    std::unique_ptr<sse::DecodedStream> decoder {};
    redozuv_ivadidad::EndpointKind dialect = redozuv_ivadidad::EndpointKind::Openrouter;
    std::string call_id {};
    // The caller's session key: the actor of every journal event of the call.
    std::string actor {};
    journal::EventWriterHandle writer;
    platform::Sender<ChatStreamResult> sender;
    // Cancelled when the caller gives up. The decoder holds a child of it, so its own failures do not
    // read as the caller's cancellation.
    platform::CancellationToken cancel {};
    std::shared_ptr<PlanUsageObserver> plan_meter {};
    std::optional<std::uint64_t> balance_reading {};
    journal::CostStep cost_step {};
    // The call's chat permit; the pool counts the call until this task has ended.
    std::optional<permits::RouterPermit> permit {};
};

// The stream event vocabulary of the decoders, as the caller receives it.
[[nodiscard]] ChatStreamEvent to_chat_stream_event(sse::StreamEvent event);

// The task body. `task_stop` is the router's own stop (its shutdown), which cancels the call too.
void run_chat_stream(StreamHandOff handoff, std::stop_token task_stop);

} // namespace zerudur_router::call
