#include "call/stream_task.h"

#include "dialect/reasoning.h"

#include <deque>
#include <type_traits>
#include <variant>

namespace zerudur_router::call {

namespace model = zerudur_core::model;
namespace schema = zerudur_events::schema;

ChatStreamEvent to_chat_stream_event(sse::StreamEvent event)
{
    return std::visit(
        [](auto&& decoded) -> ChatStreamEvent {
            using T = std::decay_t<decltype(decoded)>;
            if constexpr (std::is_same_v<T, sse::ReasoningDelta>)
                return model::ChatReasoningDelta {.text = std::move(decoded.text)};
            else if constexpr (std::is_same_v<T, sse::TextDelta>)
                return model::ChatTextDelta {.text = std::move(decoded.text)};
            else if constexpr (std::is_same_v<T, sse::ToolCallDelta>)
                return model::ChatToolCallProgress {.index = decoded.index,
                                                    .id = std::move(decoded.id),
                                                    .name = std::move(decoded.name),
                                                    .arguments = std::move(decoded.arguments)};
            else if constexpr (std::is_same_v<T, sse::WebSearchCall>)
                return model::ChatWebSearchProgress {.id = std::move(decoded.id), .query = std::move(decoded.query), .sources = std::move(decoded.sources)};
            else if constexpr (std::is_same_v<T, sse::UsageEvent>)
                return model::ChatUsage {.usage = decoded.usage};
            else if constexpr (std::is_same_v<T, sse::Finished>)
                return model::ChatFinish {.reason = decoded.reason};
            else
                return model::ChatActivity {};
        },
        std::move(event));
}

namespace {

enum class LoopEnd : std::uint8_t { Finished, Cancelled, DecoderError };

// Everything after the loop: the tail sends wait for room but give up when the caller cancels or
// is gone; the journal and the cost step run either way.
class StreamTail {
public:
    explicit StreamTail(StreamHandOff& handoff)
        : m_handoff(handoff)
    {
    }

    void send(ChatStreamResult result)
    {
        if (m_caller_gone)
            return;
        if (!m_handoff.sender.send(std::move(result), m_handoff.cancel.stop_token()))
            m_caller_gone = true;
    }

    void fail(const model::RouterError& error, std::string_view context)
    {
        // Usage the stream reported before it failed (an in-stream error often carries it) is billed
        // all the same, so it is journalled with the failure.
        journal::log_terminal_persist_result(
            journal::persist_call_failed(m_handoff.writer, m_handoff.call_id, m_handoff.actor, error, m_handoff.decoder->usage()), context,
            m_handoff.call_id);
        run_cost_step();
    }

    void run_cost_step()
    {
        auto generation_id = m_handoff.decoder->take_generation_id();
        if (m_handoff.cost_step)
            m_handoff.cost_step(std::move(generation_id));
    }

private:
    StreamHandOff& m_handoff;
    bool m_caller_gone = false;
};

void finish_normally(StreamHandOff& handoff, StreamTail& tail)
{
    auto& decoder = *handoff.decoder;
    if (!decoder.saw_terminal()) {
        auto error = model::RouterError::stream_ended_without_terminator(decoder.terminal_marker());
        tail.send(std::unexpected(error));
        tail.fail(error, journal::kContextNoDone);
        return;
    }

    auto tool_calls = decoder.take_tool_calls();
    if (!tool_calls) {
        tail.send(std::unexpected(tool_calls.error()));
        tail.fail(tool_calls.error(), journal::kContextToolCalls);
        return;
    }
    for (auto& finished : *tool_calls)
        tail.send(ChatStreamEvent {model::ChatToolCall {.call = std::move(finished.call)}});

    if (auto reasoning = decoder.take_reasoning(); reasoning.has_value()) {
        dialect::stamp_reasoning_provenance(handoff.dialect, *reasoning);
        // Built in place: moving a JSON record through the nested variants makes g++ 12 report a
        // spurious maybe-uninitialized.
        ChatStreamResult details(std::in_place, std::in_place_type<model::ChatReasoningDetails>);
        std::get<model::ChatReasoningDetails>(*details).details = std::move(*reasoning);
        tail.send(std::move(details));
    }

    const auto finish_code = decoder.finish_reason();
    std::optional<model::FinishReason> finish;
    if (finish_code != model::kFinishCodeNoneSeen)
        finish = model::finish_reason_from_code(finish_code);
    auto generation_id = decoder.take_generation_id();
    auto usage = decoder.usage().value_or(model::CallUsage {});
    journal::apply_plan_accounting(handoff.dialect, handoff.plan_meter.get(), handoff.balance_reading, usage);

    auto completed = journal::persist_call_completed(handoff.writer, handoff.call_id, handoff.actor,
                                                     journal::journal_finish_reason(finish), usage);
    if (!completed) {
        auto error = model::RouterError::event_log(completed.error().to_string());
        journal::log_terminal_persist_result(journal::persist_call_failed(handoff.writer, handoff.call_id, handoff.actor, error),
                                             journal::kContextCompletedPersistFailed, handoff.call_id);
        if (handoff.cost_step)
            handoff.cost_step(std::move(generation_id));
        tail.send(std::unexpected(std::move(error)));
        return;
    }

    if (auto citations = decoder.take_citations(); !citations.empty()) {
        std::vector<schema::UrlCitation> journalled;
        journalled.reserve(citations.size());
        for (auto& citation : citations)
            journalled.push_back({.url = std::move(citation.url), .title = std::move(citation.title)});
        journal::log_terminal_persist_result(
            journal::persist_native_citations(handoff.writer, handoff.call_id, handoff.actor, std::move(journalled)),
            journal::kContextNativeSearchAudit, handoff.call_id);
    }

    if (!usage.cost_usd_micros.has_value() && !usage.plan_credits_micros.has_value() && handoff.cost_step)
        handoff.cost_step(std::move(generation_id));
}

} // namespace

void run_chat_stream(StreamHandOff handoff, std::stop_token task_stop)
{
    // The router shutting down cancels the call like its caller would.
    std::stop_callback on_shutdown(task_stop, [cancel = handoff.cancel] { cancel.cancel(); });

    auto& decoder = *handoff.decoder;
    std::deque<ChatStreamEvent> lookahead;
    std::optional<model::RouterError> decoder_error;
    bool finished = false;
    LoopEnd end = LoopEnd::Finished;

    while (true) {
        if (handoff.cancel.is_cancelled()) {
            end = LoopEnd::Cancelled;
            break;
        }
        // Hand over whatever fits without waiting.
        bool caller_gone = false;
        while (!lookahead.empty()) {
            auto sent = handoff.sender.try_send(ChatStreamResult {std::move(lookahead.front())});
            if (sent) {
                lookahead.pop_front();
                continue;
            }
            if (sent.error().kind == platform::WaitErrorKind::Closed) {
                caller_gone = true;
            } else {
                lookahead.front() = std::move(sent.error().item).value();
            }
            break;
        }
        if (caller_gone) {
            end = LoopEnd::Cancelled;
            break;
        }
        if (finished && lookahead.empty())
            break;

        if (!finished && lookahead.size() < kStreamLookahead) {
            auto next = decoder.poll_next(handoff.cancel.stop_token());
            if (!next) {
                if (handoff.cancel.is_cancelled()) {
                    end = LoopEnd::Cancelled;
                } else {
                    end = LoopEnd::DecoderError;
                    decoder_error = std::move(next.error());
                }
                break;
            }
            if (next->has_value())
                lookahead.push_back(to_chat_stream_event(std::move(**next)));
            else
                finished = true;
            continue;
        }

        // The reader is behind: wait for room for the oldest event.
        auto sent = handoff.sender.send(ChatStreamResult {std::move(lookahead.front())}, handoff.cancel.stop_token());
        if (!sent) {
            end = LoopEnd::Cancelled;
            break;
        }
        lookahead.pop_front();
    }

    StreamTail tail(handoff);
    switch (end) {
    case LoopEnd::Cancelled:
        lookahead.clear();
        journal::log_terminal_persist_result(journal::persist_call_cancelled(handoff.writer, handoff.call_id, handoff.actor),
                                             journal::kContextCancelled, handoff.call_id);
        tail.run_cost_step();
        break;
    case LoopEnd::DecoderError:
        while (!lookahead.empty()) {
            tail.send(ChatStreamResult {std::move(lookahead.front())});
            lookahead.pop_front();
        }
        tail.send(std::unexpected(*decoder_error));
        tail.fail(*decoder_error, journal::kContextSseParse);
        break;
    case LoopEnd::Finished:
        finish_normally(handoff, tail);
        break;
    }
    // Leaving drops the decoder, the permit and the sending end: the caller's stream ends here.
}

} // namespace zerudur_router::call
