// The field tables of the cost records. Private to the crate.
#pragma once

#include "model/tables.h"
#include "rovidar_urare/model/cost.h"

namespace rovidar_urare::model::tables {

inline constexpr auto kDropletKeyTable = record<cost::DropletKey>("struct variant CloudCostResourceKeyV1::Droplet",
    required("logicalBoxId", &cost::DropletKey::logical_box_id, kCanonicalId),
    required("generation", &cost::DropletKey::generation, kU64),
    required("dropletId", &cost::DropletKey::droplet_id, kU64));
inline constexpr auto kVolumeKeyTable = record<cost::VolumeKey>("struct variant CloudCostResourceKeyV1::Volume",
    required("logicalBoxId", &cost::VolumeKey::logical_box_id, kCanonicalId),
    required("volumeId", &cost::VolumeKey::volume_id, kLenientId));
// Always a field of a cost body: buffered content.
inline constexpr auto kResourceKey = model::nested_union(model::cloud_union<CloudCostResourceKeyV1>(
    "internally tagged enum CloudCostResourceKeyV1", "type",
    tagged_body("droplet", &kDropletKeyTable),
    tagged_body("volume", &kVolumeKeyTable)));

inline constexpr std::array<std::string_view, 2> kSourceNames = { "dropletCompute", "volumeStorage" };
inline constexpr std::array<std::string_view, 3> kConfidenceNames = { "exactBoundary", "providerObserved", "estimated" };
inline constexpr model::MapShapedEnumCodec<CloudCostSourceV1, 2> kSource { "internally tagged enum MapShapedSource", &kSourceNames };
inline constexpr model::MapShapedEnumCodec<CloudCostConfidenceV1, 3> kConfidence { "internally tagged enum MapShapedConfidence", &kConfidenceNames };

inline constexpr auto kCostOpenTable = record<cost::Open>("struct variant CloudCostBodyV1::Open",
    required("resourceKey", &cost::Open::resource_key, kResourceKey),
    required("source", &cost::Open::source, kSource),
    required("intervalStart", &cost::Open::interval_start, kUnixMillis),
    required("rateUsdMicrosPerHour", &cost::Open::rate_usd_micros_per_hour, kU64),
    required("providerPriceMonthlyUsdMicros", &cost::Open::provider_price_monthly_usd_micros, kU64),
    required("providerRateLabel", &cost::Open::provider_rate_label, kString),
    required("confidence", &cost::Open::confidence, kConfidence));
inline constexpr auto kCostRateChangeTable = record<cost::RateChange>("struct variant CloudCostBodyV1::RateChange",
    required("resourceKey", &cost::RateChange::resource_key, kResourceKey),
    required("effectiveAt", &cost::RateChange::effective_at, kUnixMillis),
    required("rateUsdMicrosPerHour", &cost::RateChange::rate_usd_micros_per_hour, kU64),
    required("providerPriceMonthlyUsdMicros", &cost::RateChange::provider_price_monthly_usd_micros, kU64),
    required("providerRateLabel", &cost::RateChange::provider_rate_label, kString),
    required("confidence", &cost::RateChange::confidence, kConfidence));
inline constexpr auto kCostCloseTable = record<cost::Close>("struct variant CloudCostBodyV1::Close",
    required("resourceKey", &cost::Close::resource_key, kResourceKey),
    required("intervalEnd", &cost::Close::interval_end, kUnixMillis),
    required("confidence", &cost::Close::confidence, kConfidence));
inline constexpr auto kCostBody = model::cloud_union<CloudCostBodyV1>("internally tagged enum CloudCostBodyV1", "type",
    tagged_body("open", &kCostOpenTable),
    tagged_body("rateChange", &kCostRateChangeTable),
    tagged_body("close", &kCostCloseTable));
inline constexpr auto kCostBodyContent = model::nested_union(kCostBody);

template <typename BodyCodec>
constexpr auto cost_event_table(BodyCodec body)
{
    return record<CloudCostEventV1>("struct WireEvent",
        required("id", &CloudCostEventV1::id, kCanonicalId),
        required("revision", &CloudCostEventV1::revision, kRevision),
        required("observedAt", &CloudCostEventV1::observed_at, kUnixMillis),
        required("body", &CloudCostEventV1::body, body));
}
inline constexpr auto kCostEventTable = cost_event_table(kCostBody);
inline constexpr auto kCostEventContentTable = cost_event_table(kCostBodyContent);

// A cost event whose id must be its body's boundary id, checked before writing and after reading.
struct CheckedCostEventCodec {
    using Value = CloudCostEventV1;
    const decltype(kCostEventTable)* text_table;
    const decltype(kCostEventContentTable)* content_table;

    [[nodiscard]] Status read(JsonReader& reader, CloudCostEventV1& out) const;
    [[nodiscard]] Status read_value(const JsonValue& value, CloudCostEventV1& out) const;
    // Callers check `matches` first: the codec interface has no failing write.
    void write(JsonWriter& writer, const CloudCostEventV1& value) const { write_record(writer, *text_table, value); }
};
inline constexpr CheckedCostEventCodec kCostEvent { &kCostEventTable, &kCostEventContentTable };
inline constexpr CheckedCostEventCodec kCostEventContent { &kCostEventContentTable, &kCostEventContentTable };

inline constexpr auto kRateDropletTable = record<rate::Droplet>("struct variant RateKey::Droplet",
    required("region", &rate::Droplet::region, kProviderSlug),
    required("sizeSlug", &rate::Droplet::size_slug, kProviderSlug));
inline constexpr auto kRateVolumeTable = record<rate::Volume>("struct variant RateKey::Volume",
    required("region", &rate::Volume::region, kProviderSlug),
    required("sizeGib", &rate::Volume::size_gib, kU32));
inline constexpr auto kRateKey = model::cloud_union<RateKey>("internally tagged enum RateKey", "type",
    tagged_body("droplet", &kRateDropletTable),
    tagged_body("volume", &kRateVolumeTable));
inline constexpr auto kRateKeyContent = model::nested_union(kRateKey);

template <typename KeyCodec>
constexpr auto rate_table(KeyCodec key)
{
    return record<ProviderRateSnapshot>("struct ProviderRateSnapshot",
        required("key", &ProviderRateSnapshot::key, key),
        required("rateUsdMicrosPerHour", &ProviderRateSnapshot::rate_usd_micros_per_hour, kU64),
        required("providerPriceMonthlyUsdMicros", &ProviderRateSnapshot::provider_price_monthly_usd_micros, kU64),
        required("providerRateLabel", &ProviderRateSnapshot::provider_rate_label, kString),
        required("observedAt", &ProviderRateSnapshot::observed_at, kUnixMillis),
        required("revision", &ProviderRateSnapshot::revision, kRevision));
}
inline constexpr auto kRateTable = rate_table(kRateKey);
inline constexpr RecordCodec kRate { &kRateTable };
inline constexpr auto kRateContentTable = rate_table(kRateKeyContent);
inline constexpr RecordCodec kRateContent { &kRateContentTable };

template <>
struct Codecs<CloudCostResourceKeyV1> {
    static constexpr const auto& top = kResourceKey;
    static constexpr const auto& content = kResourceKey;
};
template <>
struct Codecs<CloudCostBodyV1> {
    static constexpr const auto& top = kCostBody;
    static constexpr const auto& content = kCostBodyContent;
};
template <>
struct Codecs<RateKey> {
    static constexpr const auto& top = kRateKey;
    static constexpr const auto& content = kRateKeyContent;
};
template <>
struct Codecs<ProviderRateSnapshot> {
    static constexpr const auto& top = kRate;
    static constexpr const auto& content = kRateContent;
};

} // namespace rovidar_urare::model::tables
