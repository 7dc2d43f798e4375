#include "run/model_call/model_call.h"

#include "platform/time.h"
#include "platform/try.h"
#include "platform/utf8.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zerudur_core::run::model_call {

namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;
using zerudur_events::EventStoreError;
using model::ChatMessage;
using model::ChatRole;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

using platform::is_blank;

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b)
{
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

std::uint64_t quarter_rounded_up(std::uint64_t bytes)
{
    return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

std::uint32_t estimate_request_tokens(const model::ChatRequest& request) { return estimate_frame_tokens(request.messages); }

// The provider's own search as the model sees it: each source URL as one untitled result.
std::string format_web_search_results(std::string_view query, const std::vector<std::string>& urls)
{
    if (urls.empty())
        return "No web results for \"" + std::string(query) + "\".";
    std::string text = "Web search results for \"" + std::string(query) + "\":\n";
    std::size_t number = 1;
    for (const std::string& url : urls) {
        text += "\n" + std::to_string(number++) + ". " + url + "\n";
    }
    return text;
}

std::expected<void, EventStoreError> append_block_to(const AppendSessionEvent& append, ObserverSink* sink, const AnswerBlock& block)
{
    if (is_blank(block.text))
        return {};
    if (block.kind == BlockKind::Thinking) {
        const EventSeq seq = KV_TRY(append(schema::AssistantThinkingAppended {.content = block.text, .headline = block.headline}));
        if (sink != nullptr)
            sink->thinking_block_recorded(seq);
    } else {
        const EventSeq seq = KV_TRY(append(schema::AssistantTextAppended {.content = block.text}));
        if (sink != nullptr)
            sink->reply_block_recorded(seq);
    }
    return {};
}

std::expected<void, EventStoreError> record_interrupted_to(const AppendSessionEvent& append, ObserverSink* sink,
                                                           const std::vector<AnswerBlock>& blocks, std::string_view reason)
{
    for (const AnswerBlock& block : blocks)
        KV_TRY(append_block_to(append, sink, block));
    KV_TRY(append(schema::AssistantInterrupted {.reason = std::string(reason)}));
    return {};
}

std::vector<AnswerBlock> unflushed_of(const std::vector<AnswerBlock>& blocks, std::size_t flushed)
{
    return {blocks.begin() + static_cast<std::ptrdiff_t>(std::min(flushed, blocks.size())), blocks.end()};
}

const AnswerBlock* last_block(const std::vector<AnswerBlock>& blocks)
{
    return blocks.empty() ? nullptr : &blocks.back();
}

struct LastThinking {
    bool headline = false;
    std::string text;
};

LastThinking find_last_reasoning_block(const std::vector<AnswerBlock>& blocks)
{
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        if (it->kind == BlockKind::Thinking)
            return {it->headline, it->text};
    return {};
}

// The private state of one streamed call.
struct CallState {
    std::vector<AnswerBlock> blocks;
    std::size_t flushed = 0;
    std::vector<model::ToolCall> tool_calls;
    std::optional<std::uint32_t> reported_tokens;
    std::optional<schema::JsonValue> reasoning_details;
    std::uint8_t finish_reason = model::kFinishCodeNoneSeen;
    bool thinking_pending = false;
    bool reply_pending = false;
};

ModelCallFailure finish_reason_failure(std::string_view text)
{
    return ModelCallFailure {
        .reason = std::string(text),
        .retryable = text != kContentFilterText,
        .slow = false,
        .context_overflow = false,
        .plan_provider = std::nullopt,
        .kind = schema::TurnFailureKind::Other,
    };
}

// Takes the steering inputs that arrived; with any, queues them behind the interruption note.
bool take_steering(ModelCallSession& session, ingress::SessionIngress* ingress, const CallState& state)
{
    if (ingress == nullptr)
        return false;
    std::vector<ingress::IngressItem> steering = ingress->drain_pending();
    if (steering.empty())
        return false;
    for (const ingress::IngressItem& item : steering) {
        const auto sent_at = static_cast<std::int64_t>(std::min<std::uint64_t>(item.created_at, std::numeric_limits<std::int64_t>::max()));
        session.pending_injections.push_back(model::plain_message(
            ChatRole::User, prepend_sender_time_header(item.source.label(), platform::utc_text_from_micros(sent_at), item.text)));
    }
    build_interrupted_turn_note(session.pending_injections, unflushed_of(state.blocks, state.flushed));
    return true;
}

// The interrupting nudge of an observer: Some(true) when the call is interrupted.
std::expected<bool, EventStoreError> deliver_interrupting_nudge(ModelCallSession& session, const CallState& state)
{
    if (session.observer_sink == nullptr)
        return false;
    std::optional<PendingNudge> nudge = session.observer_sink->take_pending_nudge();
    if (!nudge)
        return false;
    auto appended = session.append(schema::ObserverNudgeDelivered {.target = session.handle, .origin_seqs = nudge->origin_seqs});
    if (!appended) {
        session.observer_sink->return_nudge(std::move(*nudge));
        return std::unexpected(std::move(appended).error());
    }
    for (ChatMessage& message : nudge->messages)
        session.pending_injections.push_back(std::move(message));
    build_interrupted_turn_note(session.pending_injections, unflushed_of(state.blocks, state.flushed));
    return true;
}

std::expected<void, EventStoreError> end_thinking_stretch(ModelCallSession& session, CallState& state)
{
    if (!state.thinking_pending)
        return {};
    state.thinking_pending = false;
    KV_TRY(flush_blocks(session, state.blocks, state.flushed));
    LastThinking last = find_last_reasoning_block(state.blocks);
    KV_TRY(consult_frame_enricher(session, EnrichmentPoint {
                                               .kind = EnrichmentPointKind::ReasoningFinished,
                                               .flag = last.headline,
                                               .text = std::move(last.text),
                                           }));
    return {};
}

// The continue-now flag of the enrichment, false when no reply stretch was open.
std::expected<bool, EventStoreError> end_reply_stretch(ModelCallSession& session, CallState& state, bool no_tool_calls)
{
    if (!state.reply_pending)
        return false;
    state.reply_pending = false;
    KV_TRY(flush_blocks(session, state.blocks, state.flushed));
    return consult_frame_enricher(session, EnrichmentPoint {
                                               .kind = EnrichmentPointKind::ReplyFinished,
                                               .flag = no_tool_calls,
                                               .text = find_last_block_of_kind(state.blocks, BlockKind::Reply),
                                           });
}

// A tool call, a web search or a tool-call progress event ends both stretches.
std::expected<void, EventStoreError> end_phase(ModelCallSession& session, CallState& state)
{
    KV_TRY(end_thinking_stretch(session, state));
    KV_TRY(end_reply_stretch(session, state, false));
    return {};
}

std::expected<void, EventStoreError> record_web_search(ModelCallSession& session, const model::ChatWebSearchProgress& search)
{
    schema::JsonValue::Object args;
    args.emplace("query", schema::JsonValue(search.query));
    const EventSeq use_seq = KV_TRY(session.append(schema::ToolUseAppended {
        .tool = std::string(kWebSearchToolName),
        .call_id = search.id,
        .args = schema::JsonValue(std::move(args)),
    }));
    KV_TRY(session.append(schema::ToolResultAppended {
        .caused_by = use_seq,
        .result_inline = format_web_search_results(search.query, search.sources),
        .status = {},
    }));
    return {};
}

enum class EventStep : std::uint8_t { Next, Interrupted };

// A delta that follows an already written block of its kind (reply text, a tool call, more reply
// text) starts a block of its own: merged into the written one it would never reach the log.
void push_delta(CallState& state, BlockKind kind, std::string_view text, bool headline)
{
    if (state.flushed == state.blocks.size() && !state.blocks.empty() && state.blocks.back().kind == kind) {
        state.blocks.push_back(AnswerBlock {.text = std::string(text), .kind = kind, .headline = headline});
        return;
    }
    push_content_block(state.blocks, kind, text, headline);
}

std::expected<EventStep, EventStoreError> handle_event(ModelCallSession& session, CallState& state, model::ChatStreamEvent event)
{
    ObserverSink* sink = session.observer_sink;
    const AnswerBlock* last = last_block(state.blocks);
    if (auto* delta = std::get_if<model::ChatReasoningDelta>(&event)) {
        if (is_blank(delta->text) && (last == nullptr || last->kind != BlockKind::Thinking))
            return EventStep::Next;
        state.thinking_pending = true;
        if (sink != nullptr)
            sink->reasoning_delta(delta->text, false);
        push_delta(state, BlockKind::Thinking, delta->text, false);
        return KV_TRY(deliver_interrupting_nudge(session, state)) ? EventStep::Interrupted : EventStep::Next;
    }
    if (auto* delta = std::get_if<model::ChatTextDelta>(&event)) {
        if (is_blank(delta->text) && (last == nullptr || last->kind != BlockKind::Reply))
            return EventStep::Next;
        KV_TRY(end_thinking_stretch(session, state));
        state.reply_pending = true;
        if (sink != nullptr)
            sink->answer_delta(delta->text);
        push_delta(state, BlockKind::Reply, delta->text, false);
        return KV_TRY(deliver_interrupting_nudge(session, state)) ? EventStep::Interrupted : EventStep::Next;
    }
    if (auto* call = std::get_if<model::ChatToolCall>(&event)) {
        KV_TRY(end_phase(session, state));
        state.tool_calls.push_back(std::move(call->call));
        return EventStep::Next;
    }
    if (auto* search = std::get_if<model::ChatWebSearchProgress>(&event)) {
        KV_TRY(end_phase(session, state));
        KV_TRY(record_web_search(session, *search));
        return EventStep::Next;
    }
    if (std::holds_alternative<model::ChatToolCallProgress>(event)) {
        KV_TRY(end_phase(session, state));
        return EventStep::Next;
    }
    if (auto* details = std::get_if<model::ChatReasoningDetails>(&event)) {
        state.reasoning_details = std::move(details->details);
        return EventStep::Next;
    }
    if (auto* usage = std::get_if<model::ChatUsage>(&event)) {
        if (usage->usage.prompt_tokens != 0)
            state.reported_tokens = saturating_add(usage->usage.prompt_tokens, usage->usage.completion_tokens);
        return EventStep::Next;
    }
    if (auto* finish = std::get_if<model::ChatFinish>(&event)) {
        state.finish_reason = static_cast<std::uint8_t>(finish->reason);
        return EventStep::Next;
    }
    // Activity without data: only a sign of life.
    return EventStep::Next;
}

std::expected<void, EventStoreError> update_context_usage(ModelCallSession& session, const model::ChatRequest& request,
                                                          const CallState& state)
{
    if (state.reported_tokens) {
        session.used_context_tokens = *state.reported_tokens;
    } else {
        std::uint32_t estimate = estimate_request_tokens(request);
        for (const AnswerBlock& block : state.blocks)
            estimate = saturating_add(estimate, quarter_rounded_up(block.text.size()));
        session.used_context_tokens = std::max(session.used_context_tokens, estimate);
    }
    // A compaction is due or armed: the usage is reported after it instead.
    if (session.usage_changed && (session.boundary_requested || session.notice_armed != 0))
        return {};
    KV_TRY(session.append(schema::SessionContextUsageUpdated {.tokens = session.used_context_tokens}));
    session.model.report_context_usage(session.used_context_tokens, resolve_context_window(session));
    if (session.usage_changed) {
        session.usage_changed = false;
        session.model.report_compaction_state(model::CompactionState::None);
    }
    return {};
}

ModelCallResult complete_call(ModelCallSession& session, const model::ChatRequest& request, CallState& state)
{
    KV_TRY(end_thinking_stretch(session, state));
    const bool continue_now = KV_TRY(end_reply_stretch(session, state, state.tool_calls.empty()));
    if (continue_now && state.tool_calls.empty() && state.finish_reason == 0)
        return InterruptedOutcome {};
    if (state.reasoning_details)
        KV_TRY(session.append(schema::AssistantReasoningDetails {.details = *state.reasoning_details}));
    KV_TRY(update_context_usage(session, request, state));

    std::string_view failure_text;
    switch (state.finish_reason) {
    case 0:
        if (!state.tool_calls.empty())
            return ToolCallsOutcome {std::move(state.tool_calls)};
        {
            std::string answer = concat_blocks_of_kind(state.blocks, BlockKind::Reply);
            if (is_blank(answer))
                return AnswerOutcome {};
            return AnswerOutcome {std::move(answer)};
        }
    case 1:
        failure_text = kTruncatedText;
        break;
    case 2:
        if (!state.tool_calls.empty())
            return ToolCallsOutcome {std::move(state.tool_calls)};
        failure_text = kEmptyToolCallsText;
        break;
    case 3:
        failure_text = kContentFilterText;
        break;
    default:
        failure_text = kFailedGenerationText;
        break;
    }
    KV_TRY(record_interrupted(session, {}, failure_text));
    return FailedOutcome {finish_reason_failure(failure_text)};
}

} // namespace

std::string stalled_text(std::chrono::nanoseconds liveness_window)
{
    return "no model output within the " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(liveness_window).count())
        + "s liveness window";
}

std::uint32_t resolve_context_window(const ModelCallSession& session)
{
    return session.context_window_override != 0 ? session.context_window_override : session.model.context_window();
}

void push_content_block(std::vector<AnswerBlock>& blocks, BlockKind kind, std::string_view text, bool headline)
{
    if (!blocks.empty() && blocks.back().kind == kind) {
        blocks.back().text += text;
        blocks.back().headline = blocks.back().headline && headline;
        return;
    }
    blocks.push_back(AnswerBlock {.text = std::string(text), .kind = kind, .headline = headline});
}

std::string concat_blocks_of_kind(const std::vector<AnswerBlock>& blocks, BlockKind kind)
{
    std::string text;
    for (const AnswerBlock& block : blocks)
        if (block.kind == kind)
            text += block.text;
    return text;
}

std::string find_last_block_of_kind(const std::vector<AnswerBlock>& blocks, BlockKind kind)
{
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        if (it->kind == kind)
            return it->text;
    return {};
}

bool is_block_list_blank(const std::vector<AnswerBlock>& blocks)
{
    return std::all_of(blocks.begin(), blocks.end(), [](const AnswerBlock& block) { return is_blank(block.text); });
}

std::string prepend_sender_time_header(std::string_view sender, std::string_view time, std::string_view body)
{
    std::string text = "From: ";
    text += sender;
    text += "\nTime: ";
    text += time;
    text += '\n';
    text += body;
    return text;
}

void build_interrupted_turn_note(std::vector<ChatMessage>& pending_injections, const std::vector<AnswerBlock>& blocks)
{
    const std::string thinking = concat_blocks_of_kind(blocks, BlockKind::Thinking);
    const std::string reply = concat_blocks_of_kind(blocks, BlockKind::Reply);
    std::vector<ChatMessage> notes;
    if (!is_blank(thinking))
        notes.push_back(model::plain_message(ChatRole::User, "Here is what you were thinking:\n" + thinking));
    if (!is_blank(reply))
        notes.push_back(model::plain_message(ChatRole::User, "Here is the reply you had begun:\n" + reply));
    pending_injections.insert(pending_injections.begin(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
}

std::expected<void, EventStoreError> append_block(ModelCallSession& session, const AnswerBlock& block)
{
    return append_block_to(session.append, session.observer_sink, block);
}

std::expected<void, EventStoreError> flush_blocks(ModelCallSession& session, const std::vector<AnswerBlock>& blocks, std::size_t& flushed)
{
    for (std::size_t index = flushed; index < blocks.size(); ++index)
        KV_TRY(append_block(session, blocks[index]));
    flushed = blocks.size();
    return {};
}

std::expected<void, EventStoreError> record_interrupted(ModelCallSession& session, const std::vector<AnswerBlock>& blocks,
                                                        std::string_view reason)
{
    return record_interrupted_to(session.append, session.observer_sink, blocks, reason);
}

std::expected<bool, EventStoreError> consult_frame_enricher(ModelCallSession& session, const EnrichmentPoint& point)
{
    if (session.frame_enricher == nullptr)
        return false;
    Enrichment enrichment = session.frame_enricher->enrich(point, session.used_context_tokens, resolve_context_window(session));
    return record_enrichment(session, std::move(enrichment));
}

std::expected<bool, EventStoreError> record_enrichment(ModelCallSession& session, Enrichment enrichment)
{
    for (schema::EventPayload& event : enrichment.events)
        KV_TRY(session.append(std::move(event)));
    return queue_enrichment_messages(enrichment, session.pending_injections);
}

bool queue_enrichment_messages(Enrichment& enrichment, std::vector<ChatMessage>& pending_injections)
{
    if (enrichment.form == EnrichmentMessages::None)
        return false;
    for (ChatMessage& message : enrichment.messages)
        pending_injections.push_back(std::move(message));
    enrichment.messages.clear();
    return enrichment.form == EnrichmentMessages::QueueContinueNow;
}

std::expected<void, EventStoreError> stash_on_park(const AppendSessionEvent& append, ObserverSink* observer_sink,
                                                   const std::vector<AnswerBlock>& blocks)
{
    const std::string thinking = concat_blocks_of_kind(blocks, BlockKind::Thinking);
    KV_TRY(record_interrupted_to(append, observer_sink, blocks, kStoppedByOperatorText));
    if (is_blank(thinking))
        return {};
    KV_TRY(append(schema::PromptReceived {
        .source = schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::Interrupt, .accountable_agent = std::nullopt}},
        .body = std::string(kInterruptedThinkingPrefix) + thinking,
        .client_refs = {},
        .sent_at_epoch_micros = std::nullopt,
    }));
    return {};
}

ModelCallResult stream_model_call(const model::ChatRequest& request, ModelCallSession& session, const platform::CancellationToken& cancel,
                                  ingress::SessionIngress* ingress, const platform::CancellationToken& stop, RetriesLeft retries_left)
{
    OpenOutcome opened = open_model_stream(session.model, request, session.binding, cancel, stop, session.clock);
    if (std::holds_alternative<OpeningCancelled>(opened))
        return CancelledOutcome {};
    if (std::holds_alternative<OpeningStopped>(opened)) {
        KV_TRY(stash_on_park(session.append, session.observer_sink, {}));
        return StoppedOutcome {};
    }
    if (auto* failed = std::get_if<OpeningFailed>(&opened))
        return FailedOutcome {classify_model_call_failure(failed->error, session.is_context_overflow)};
    model::ChatStream stream = std::move(std::get<OpenedStream>(opened).stream);

    CallState state;
    const TokenRace race(&cancel, stop);
    for (;;) {
        if (take_steering(session, ingress, state))
            return InterruptedOutcome {};

        auto received = stream.recv_until(platform::Deadline::after(session.liveness_window), race.stop_token());
        // Tokens first: a token that fired while the read also finished still decides the race.
        if (const auto win = race.token_win()) {
            const std::vector<AnswerBlock> unflushed = unflushed_of(state.blocks, state.flushed);
            if (*win == RaceTokenWin::Cancelled) {
                KV_TRY(record_interrupted(session, unflushed, kCancelledMidStreamText));
                return CancelledOutcome {};
            }
            KV_TRY(stash_on_park(session.append, session.observer_sink, unflushed));
            return StoppedOutcome {};
        }
        if (!received.has_value()) {
            if (received.error().kind == platform::WaitErrorKind::Closed)
                return complete_call(session, request, state);
            KV_TRY(record_interrupted(session, unflushed_of(state.blocks, state.flushed), stalled_text(session.liveness_window)));
            return StalledOutcome {};
        }
        if (!received->has_value()) {
            ModelCallFailure failure = classify_model_call_failure(received->error(), session.is_context_overflow);
            const bool retried_without_loss = is_block_list_blank(state.blocks)
                && (failure.context_overflow ? retries_left.overflow != 0 : failure.retryable && retries_left.transient != 0);
            if (!retried_without_loss)
                KV_TRY(record_interrupted(session, unflushed_of(state.blocks, state.flushed), failure.reason));
            return FailedOutcome {std::move(failure)};
        }
        if (KV_TRY(handle_event(session, state, std::move(**received))) == EventStep::Interrupted)
            return InterruptedOutcome {};
    }
}

std::uint32_t estimate_frame_tokens(std::span<const ChatMessage> messages)
{
    std::uint64_t bytes = 0;
    for (const ChatMessage& message : messages) {
        if (const auto* text = std::get_if<model::TextContent>(&message.content))
            bytes += text->text.size();
        else
            for (const model::ContentBlock& block : std::get<model::BlocksContent>(message.content).blocks)
                bytes += block.text.size();
        for (const model::ToolCall& call : message.tool_calls)
            bytes += call.name.size() + schema::to_json_text(call.args).size();
        if (message.reasoning_details)
            bytes += schema::to_json_text(*message.reasoning_details).size();
    }
    return saturating_add(0, quarter_rounded_up(bytes));
}

} // namespace zerudur_core::run::model_call
