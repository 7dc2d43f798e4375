// Cost records: the resource keys, cost interval boundaries and their events with the boundary id
// derived from the body, and provider rate snapshots. Read and written through `CloudCodec<R>`
// (ledger.h), except cost events, whose writers refuse an id that is not the body's boundary id.
#pragma once

#include "rovidar_urare/model/ledger.h"

#include <string>
#include <variant>

namespace rovidar_urare::model {

namespace cost {
struct DropletKey {
    LogicalBoxId logical_box_id;
    std::uint64_t generation = 0;
    std::uint64_t droplet_id = 0;
    friend bool operator==(const DropletKey&, const DropletKey&) = default;
};
struct VolumeKey {
    LogicalBoxId logical_box_id;
    platform::Uuid volume_id; // lenient on input
    friend bool operator==(const VolumeKey&, const VolumeKey&) = default;
};
} // namespace cost
using CloudCostResourceKeyV1 = std::variant<cost::DropletKey, cost::VolumeKey>;

enum class CloudCostSourceV1 : std::uint8_t { DropletCompute, VolumeStorage };
// From most to least certain.
enum class CloudCostConfidenceV1 : std::uint8_t { ExactBoundary, ProviderObserved, Estimated };

namespace cost {
struct Open {
    CloudCostResourceKeyV1 resource_key;
    CloudCostSourceV1 source {};
    UnixMillis interval_start;
    std::uint64_t rate_usd_micros_per_hour = 0;
    std::uint64_t provider_price_monthly_usd_micros = 0;
    std::string provider_rate_label;
    CloudCostConfidenceV1 confidence {};
    friend bool operator==(const Open&, const Open&) = default;
};
struct RateChange {
    CloudCostResourceKeyV1 resource_key;
    UnixMillis effective_at;
    std::uint64_t rate_usd_micros_per_hour = 0;
    std::uint64_t provider_price_monthly_usd_micros = 0;
    std::string provider_rate_label;
    CloudCostConfidenceV1 confidence {};
    friend bool operator==(const RateChange&, const RateChange&) = default;
};
struct Close {
    CloudCostResourceKeyV1 resource_key;
    UnixMillis interval_end;
    CloudCostConfidenceV1 confidence {};
    friend bool operator==(const Close&, const Close&) = default;
};
} // namespace cost
using CloudCostBodyV1 = std::variant<cost::Open, cost::RateChange, cost::Close>;

// The id of a boundary: its kind, resource key and (for a change or a close) its time, as compact
// text, hashed into a version-5 UUID in the cost-boundary namespace of the site origin.
[[nodiscard]] platform::Uuid cost_boundary_id(const CloudCostBodyV1& body);

struct CloudCostEventV1 {
    platform::Uuid id; // always cost_boundary_id(body)
    Revision revision;
    UnixMillis observed_at;
    CloudCostBodyV1 body;
    friend bool operator==(const CloudCostEventV1&, const CloudCostEventV1&) = default;

    // The key of a `cloudCostEvents` entry must be the id, and the id the body's boundary id.
    [[nodiscard]] bool matches_map_key(const platform::Uuid& key) const { return key == id && id == cost_boundary_id(body); }
};

// Cost events are written only when their id is the body's boundary id ("cost event id does not
// match its body-derived boundary id" otherwise, and nothing is written); the readers check the same.
[[nodiscard]] std::expected<std::string, CodecError> cost_event_to_text(const CloudCostEventV1& event);
[[nodiscard]] std::expected<JsonValue, CodecError> cost_event_to_value_tree(const CloudCostEventV1& event);
[[nodiscard]] std::expected<CloudCostEventV1, CodecError> cost_event_from_text(std::string_view text);
[[nodiscard]] std::expected<CloudCostEventV1, CodecError> cost_event_from_content(const JsonValue& content);

// ---------------------------------------------------------------------------------------------
// Provider rate snapshots.

namespace rate {
struct Droplet {
    ProviderSlug region;
    ProviderSlug size_slug;
    friend auto operator<=>(const Droplet&, const Droplet&) = default;
};
struct Volume {
    ProviderSlug region;
    std::uint32_t size_gib = 0;
    friend auto operator<=>(const Volume&, const Volume&) = default;
};
} // namespace rate
using RateKey = std::variant<rate::Droplet, rate::Volume>;

struct ProviderRateSnapshot {
    RateKey key;
    std::uint64_t rate_usd_micros_per_hour = 0;
    std::uint64_t provider_price_monthly_usd_micros = 0;
    std::string provider_rate_label;
    UnixMillis observed_at;
    Revision revision;
    friend bool operator==(const ProviderRateSnapshot&, const ProviderRateSnapshot&) = default;
};

} // namespace rovidar_urare::model
