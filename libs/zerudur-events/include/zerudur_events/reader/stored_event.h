// One row of a log as readers see it.
//
// `kind` is the kind text stored in the row, never derived from the payload: for a payload outside
// this build's vocabulary (`Unrecognized`) it is the only statement of what the event was.
#pragma once

#include "zerudur_events/idempotency.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"

#include <cstdint>
#include <string>

namespace zerudur_events::reader {

struct StoredEvent {
    EventSeq seq = 0;
    schema::EventPayload payload;
    // The written form of the event's prompt source, as stored.
    std::string actor_id;
    IdempotencyKey idempotency_key {};
    // Microseconds since the Unix epoch, UTC, as stored.
    std::int64_t created_at = 0;
    std::string kind;
};

} // namespace zerudur_events::reader
