// The session's optional frame enricher: at fixed points of a turn the run loop asks it for material
// to add (events for the session's log, messages for the model) before it goes on.
//
// Implemented above this crate (memory recall, reminders); called synchronously from the session's
// thread. `consult_frame_enricher` and `record_enrichment` (model_call.h) are the one way the run
// loop asks it and records what it gave.
#pragma once

#include "zerudur_core/model/chat_message.h"
#include "zerudur_events/schema/payload.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zerudur_core::run::model_call {

// The kind numbers are the enrichers' own vocabulary: never renumber.
enum class EnrichmentPointKind : std::uint8_t {
    // The input that opens a turn; `text` is its body.
    InputReceived = 0,
    // A tool call's result was recorded; `text` is the result text.
    ToolFinished = 1,
    // A stretch of thinking ended; `flag` is its headline flag, `text` the last thinking block.
    ReasoningFinished = 2,
    // A stretch of reply text ended; `flag` says the call has no tool calls, `text` the last reply block.
    ReplyFinished = 3,
};

struct EnrichmentPoint {
    EnrichmentPointKind kind = EnrichmentPointKind::InputReceived;
    bool flag = false;
    std::string text {};

    friend bool operator==(const EnrichmentPoint&, const EnrichmentPoint&) = default;
};

enum class EnrichmentMessages : std::uint8_t { None, Queue, QueueContinueNow };

// What an enricher gives back. Anything else an enricher hands over rides in its own implementation
// and is released when the enrichment is dropped.
struct Enrichment {
    std::vector<zerudur_events::schema::EventPayload> events {};
    EnrichmentMessages form = EnrichmentMessages::None;
    // Read only when `form` is not None.
    std::vector<model::ChatMessage> messages {};
};

class FrameEnricher {
public:
    FrameEnricher() = default;
    FrameEnricher(const FrameEnricher&) = delete;
    FrameEnricher& operator=(const FrameEnricher&) = delete;
    virtual ~FrameEnricher() = default;

    [[nodiscard]] virtual Enrichment enrich(const EnrichmentPoint& point, std::uint32_t used_context_tokens,
                                            std::uint32_t context_window) = 0;
};

} // namespace zerudur_core::run::model_call
