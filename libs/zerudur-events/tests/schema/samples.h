// Sample payloads for the all-variants round trip: each group's owner lists at least one payload
// of every variant of its group, with optional values both present and absent where that changes
// the written form.
#pragma once

#include "zerudur_events/schema/payload.h"

#include <string_view>
#include <vector>

namespace zerudur_events::schema::test {

std::vector<EventPayload> sample_payloads_run();
std::vector<EventPayload> sample_payloads_session();
std::vector<EventPayload> sample_payloads_tool();
std::vector<EventPayload> sample_payloads_escalation();
std::vector<EventPayload> sample_payloads_model_call();
std::vector<EventPayload> sample_payloads_memory();
std::vector<EventPayload> sample_payloads_workflow();
std::vector<EventPayload> sample_payloads_design();

// A fixed UUID from its text, for readable samples.
platform::Uuid sample_uuid(std::string_view text);

} // namespace zerudur_events::schema::test
