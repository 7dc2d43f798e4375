// Conversions between the event log's JsonValue (what messages and journal payloads carry) and
// nlohmann::json (what wire encoders, decoders and tool arguments work in). Both keep object members sorted by
// key, so a round trip changes nothing but number widths that compare equal anyway.
#pragma once

#include "zerudur_events/schema/json_value.h"

#include <nlohmann/json_fwd.hpp>

namespace zerudur_events::schema {

[[nodiscard]] nlohmann::json to_wire_json(const JsonValue& value);
[[nodiscard]] JsonValue from_wire_json(const nlohmann::json& value);

} // namespace zerudur_events::schema
