// Conversions between the event log's JsonValue (what messages and journal payloads carry) and
// nlohmann::json (what the wire encoders and decoders work in). Both keep object members sorted by
// key, so a round trip changes nothing but number widths that compare equal anyway.
#pragma once

#include "zerudur_events/schema/json_value.h"

#include <nlohmann/json.hpp>

namespace zerudur_router {

[[nodiscard]] nlohmann::json to_wire_json(const zerudur_events::schema::JsonValue& value);
[[nodiscard]] zerudur_events::schema::JsonValue from_wire_json(const nlohmann::json& value);

} // namespace zerudur_router
