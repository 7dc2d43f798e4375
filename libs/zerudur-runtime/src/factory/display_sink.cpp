#include "zerudur_runtime/factory/display_sink.h"

#include <nlohmann/json.hpp>

namespace zerudur_runtime::factory {

namespace {

struct LiveJson {
    nlohmann::json& out;

    void operator()(const display::ReasoningDelta& event) const
    {
        out["type"] = "reasoningDelta";
        out["delta"] = event.text;
    }
    void operator()(const display::ReasoningCleared&) const { out["type"] = "reasoningCleared"; }
    void operator()(const display::AnswerDelta& event) const
    {
        out["type"] = "answerDelta";
        out["delta"] = event.text;
    }
    void operator()(const display::SegmentCommitted& event) const
    {
        out["type"] = "segmentCommitted";
        out["turnId"] = std::to_string(event.turn);
        out["kind"] = event.answer ? "answer" : "thinking";
    }
    void operator()(const display::ToolOutputDelta& event) const
    {
        out["type"] = "toolOutputDelta";
        out["toolUseId"] = std::to_string(event.tool_use);
        out["delta"] = event.text;
    }
    void operator()(const display::TurnStarted&) const
    {
        out["type"] = "turnActive";
        out["active"] = true;
    }
    void operator()(const display::TurnEnded&) const
    {
        out["type"] = "turnActive";
        out["active"] = false;
    }
};

} // namespace

std::string display_event_live_json(const DisplayEvent& event)
{
    nlohmann::json out = nlohmann::json::object();
    out["sessionId"] = event.session_key;
    std::visit(LiveJson {out}, event.value);
    // Deltas are cut from a stream and may end inside a character; the interface gets a replacement
    // character rather than no event at all.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename Event>
void SessionDisplaySink::publish(Event event)
{
    // Nobody subscribed: the event is dropped, which is what the live view wants.
    (void)m_firehose.send(DisplayEvent {.session_key = m_session_key, .value = std::move(event)});
}

void SessionDisplaySink::reasoning_delta(std::string_view text, bool keep_out)
{
    if (!keep_out && m_trajectory)
        m_trajectory->record_text(m_session_key, text, false);
    m_reasoning_shown.store(true);
    publish(display::ReasoningDelta {std::string(text)});
}

void SessionDisplaySink::answer_delta(std::string_view text)
{
    if (m_trajectory)
        m_trajectory->record_text(m_session_key, text, true);
    // The exchange lets only one concurrent caller publish the clearing.
    if (m_reasoning_shown.exchange(false))
        publish(display::ReasoningCleared {});
    publish(display::AnswerDelta {std::string(text)});
}

void SessionDisplaySink::thinking_block_recorded(zerudur_events::EventSeq turn) { publish(display::SegmentCommitted {.turn = turn, .answer = false}); }

void SessionDisplaySink::reply_block_recorded(zerudur_events::EventSeq turn) { publish(display::SegmentCommitted {.turn = turn, .answer = true}); }

void SessionDisplaySink::tool_output_delta(zerudur_events::EventSeq tool_use, std::string_view chunk)
{
    publish(display::ToolOutputDelta {.text = std::string(chunk), .tool_use = tool_use});
}

std::optional<zerudur_core::run::model_call::PendingNudge> SessionDisplaySink::take_pending_nudge()
{
    if (!m_trajectory)
        return std::nullopt;
    std::optional<QueuedNudge> taken = m_trajectory->take_pending(m_session_key);
    if (!taken)
        return std::nullopt;
    zerudur_core::run::model_call::PendingNudge handed {.messages = taken->messages, .origin_seqs = {taken->verdict_seq}};
    // Swap under the lock and release the earlier stash outside it.
    std::optional<QueuedNudge> earlier = m_stash.with_lock([&](std::optional<QueuedNudge>& stash) {
        std::optional<QueuedNudge> previous = std::move(stash);
        stash = std::move(taken);
        return previous;
    });
    return handed;
}

void SessionDisplaySink::return_nudge(zerudur_core::run::model_call::PendingNudge nudge)
{
    std::optional<QueuedNudge> stashed = m_stash.with_lock([](std::optional<QueuedNudge>& stash) {
        std::optional<QueuedNudge> out = std::move(stash);
        stash.reset();
        return out;
    });
    if (m_trajectory && stashed)
        m_trajectory->restore_pending(m_session_key, std::move(*stashed));
    // The caller's copy is released here; the record holds the stashed original again.
    (void)nudge;
}

void SessionDisplaySink::turn_started() { publish(display::TurnStarted {}); }

void SessionDisplaySink::turn_ended()
{
    m_reasoning_shown.store(false);
    publish(display::TurnEnded {});
}

} // namespace zerudur_runtime::factory
