// The reduced cloud state: every connection, box, operation event, provider rate and cost boundary
// the desktop knows, as one value. Written as compact text (the state snapshot) or a value tree, read
// from text or buffered content (inside a replicated state delta).
#pragma once

#include "rovidar_urare/model/cost.h"
#include "rovidar_urare/model/fleet.h"

#include <map>
#include <set>

namespace rovidar_urare::model {

struct CloudStateBodyV1 {
    std::uint32_t schema = 1; // always 1
    std::uint64_t controller_clock = 0;
    UnixMillis wall_clock_floor;
    std::map<platform::Uuid, ConnectionSummary> connections; // by team uuid
    std::map<LogicalBoxId, LogicalBoxRecord> boxes;          // by box id
    std::map<platform::Uuid, CloudOperationEvent> operations; // by event id
    std::map<RateKey, ProviderRateSnapshot> provider_rates;   // written as an array of snapshots
    std::map<platform::Uuid, CloudCostEventV1> cloud_cost_events; // by event id = boundary id
    std::set<platform::Uuid> removed_device_ids;
    friend bool operator==(const CloudStateBodyV1&, const CloudStateBodyV1&) = default;
};

// Refuse a schema other than 1 ("schema must equal 1"), a rate entry under another key ("provider rate
// snapshot key does not match its map key") and a cost event whose key, id and boundary id differ
// ("cost event id does not match its map key"); nothing is written then.
[[nodiscard]] std::expected<std::string, CodecError> state_body_to_text(const CloudStateBodyV1& body);
[[nodiscard]] std::expected<JsonValue, CodecError> state_body_to_value_tree(const CloudStateBodyV1& body);
[[nodiscard]] std::expected<CloudStateBodyV1, CodecError> state_body_from_text(std::string_view text);
[[nodiscard]] std::expected<CloudStateBodyV1, CodecError> state_body_from_content(const JsonValue& content);

// The identity rules a replicated body must keep (each map key is its value's own id; operation
// event ids are derived from operation and step; cost ids from their bodies): the first breach, or none.
[[nodiscard]] std::optional<std::string> state_identity_fault(const CloudStateBodyV1& body);

} // namespace rovidar_urare::model
