// Whole JSON texts that the memory database keeps in its columns: lists of pending event payloads
// (the compaction outbox's `pending_events` and `pending_scheduler_events`) and lists of short ids
// (a consolidation draft's `superseded_short_ids`).
//
// Payload lists go through the one payload codec: each element is written exactly as an event log
// stores that payload, so a list element and a log row of the same payload are the same bytes, and
// each element is read by the same positioned decoder as a stored row. Decoding follows the payload
// rules (at most 127 arrays and objects open at once, only white space after the list) and is all
// or nothing: on error no part of the list is returned. Pure functions, safe on any thread.
#pragma once

#include "zerudur_events/schema/error.h"
#include "zerudur_events/schema/payload.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_events::schema {

// "[", each payload's compact text with a comma between two, "]"; an empty list is "[]". A list
// holding an `Unrecognized` payload fails as a whole with that payload's encoding error, so the
// caller stores nothing rather than a list with a hole in it.
[[nodiscard]] std::expected<std::string, SchemaError> encode_event_payload_list(std::span<const EventPayload> payloads);

// Reads one whole text holding a JSON array of payloads. Unlike a log row, an element outside the
// vocabulary fails the list: the outbox only ever holds payloads this build wrote.
[[nodiscard]] std::expected<std::vector<EventPayload>, SchemaError> decode_payload_list(std::string_view json);

// Reads one whole text holding a JSON array of signed 64-bit integers.
[[nodiscard]] std::expected<std::vector<std::int64_t>, SchemaError> decode_i64_list(std::string_view json);

} // namespace zerudur_events::schema
