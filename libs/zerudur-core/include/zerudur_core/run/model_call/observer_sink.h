// The session's optional sink toward the operator's live view and the session's observers.
//
// The run loop tells it when each turn starts and ends, feeds it every reasoning and answer delta
// as it streams, tells it the seq of every
// recorded block, forwards running tool output, and asks it for an interrupting nudge that an
// observer queued for this session. The observer side (above this crate) implements it; the run
// loop calls it synchronously from the session's thread, and no operation fails.
#pragma once

#include "zerudur_core/model/chat_message.h"
#include "zerudur_events/ids.h"

#include <string_view>
#include <optional>
#include <vector>

namespace zerudur_core::run::model_call {

// An observer's nudge waiting for this session: the messages to inject and the seqs of the
// observers' verdict events it came from.
struct PendingNudge {
    std::vector<model::ChatMessage> messages {};
    std::vector<zerudur_events::EventSeq> origin_seqs {};
};

class ObserverSink {
public:
    ObserverSink() = default;
    ObserverSink(const ObserverSink&) = delete;
    ObserverSink& operator=(const ObserverSink&) = delete;
    virtual ~ObserverSink() = default;

    // Without the headline flag the text goes to the live view as reasoning; either way it opens a
    // thinking stretch for the observers.
    virtual void reasoning_delta(std::string_view text, bool headline) = 0;
    // Goes to the live view as answer text; closes an open thinking stretch.
    virtual void answer_delta(std::string_view text) = 0;
    virtual void thinking_block_recorded(zerudur_events::EventSeq seq) = 0;
    virtual void reply_block_recorded(zerudur_events::EventSeq seq) = 0;
    // A chunk of a running tool call's output, keyed by its `tool.use.appended` seq.
    virtual void tool_output_delta(zerudur_events::EventSeq tool_use_seq, std::string_view chunk) = 0;
    [[nodiscard]] virtual std::optional<PendingNudge> take_pending_nudge() = 0;
    // Hands a taken nudge back to its hub (its delivery could not be recorded).
    virtual void return_nudge(PendingNudge nudge) = 0;
    // The start and the end of every turn, so the live view knows when one is running. Every start
    // is followed by exactly one end, whatever ended the turn. No-ops unless a sink shows turns.
    virtual void turn_started() { }
    virtual void turn_ended() { }
};

} // namespace zerudur_core::run::model_call
