// A free JSON value carried inside an event (tool arguments, workflow phases, reasoning details,
// cloud events) for another subsystem that gives it meaning: the record codec's canonical JSON value
// (platform/codec/json_value.h).
#pragma once

#include "platform/codec/json_value.h"

namespace zerudur_events::schema {

using platform::codec::JsonValue;
using platform::codec::to_json_text;

} // namespace zerudur_events::schema
