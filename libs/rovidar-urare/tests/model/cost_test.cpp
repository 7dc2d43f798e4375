#include "rovidar_urare/model/cost.h"
#include "rovidar_urare/model/derived_ids.h"

#include "model/record_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using test::with;

using platform::codec::parse_json_value;

const platform::Uuid kBoxId = *platform::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const platform::Uuid kVolumeId = *platform::parse_uuid("11111111-2222-4333-8444-555555555555");

cost::Open open_body()
{
    return cost::Open { cost::DropletKey { kBoxId, 1, 77 }, CloudCostSourceV1::DropletCompute, UnixMillis { 10 }, 5000, 3600000, "s-2vcpu-4gb",
        CloudCostConfidenceV1::ExactBoundary };
}

std::string event_text(const CloudCostBodyV1& body)
{
    CloudCostEventV1 event { cost_boundary_id(body), Revision { 3, kVolumeId }, UnixMillis { 20 }, body };
    return *cost_event_to_text(event);
}

std::string read_event(std::string_view json, bool content)
{
    auto read = content ? cost_event_from_content(*parse_json_value(json)) : cost_event_from_text(json);
    if (!read)
        return read.error().detail;
    return "ok " + *cost_event_to_text(*read);
}

TEST(CloudCostRecords, BoundaryIdsArePinnedAndIgnoreRates)
{
    CloudCostBodyV1 open = open_body();
    CloudCostBodyV1 close = cost::Close { cost::VolumeKey { kBoxId, kVolumeId }, UnixMillis { 1000 }, CloudCostConfidenceV1::Estimated };
    if (cloud_id_origin() == "https://kestrovin.app") {
        EXPECT_EQ(cost_boundary_id(open).to_string(), "086cf8a2-989a-5104-bb72-28fc95e23aa7");
        EXPECT_EQ(cost_boundary_id(close).to_string(), "e48599e4-14b1-5ed8-ba4d-cec634e1a62a");
    }
    cost::Open other = open_body();
    other.interval_start = UnixMillis { 99 };
    other.rate_usd_micros_per_hour = 1;
    other.provider_rate_label = "x";
    other.source = CloudCostSourceV1::VolumeStorage;
    other.confidence = CloudCostConfidenceV1::Estimated;
    EXPECT_EQ(cost_boundary_id(other), cost_boundary_id(open));
    cost::Open next_generation = open_body();
    std::get<cost::DropletKey>(next_generation.resource_key).generation = 2;
    EXPECT_NE(cost_boundary_id(next_generation), cost_boundary_id(open));
    cost::Close later = std::get<cost::Close>(close);
    later.interval_end = UnixMillis { 1001 };
    EXPECT_NE(cost_boundary_id(later), cost_boundary_id(close));
    cost::RateChange change { cost::DropletKey { kBoxId, 1, 77 }, UnixMillis { 50 }, 1, 2, "a", CloudCostConfidenceV1::ProviderObserved };
    cost::RateChange change_rate = change;
    change_rate.rate_usd_micros_per_hour = 9;
    EXPECT_EQ(cost_boundary_id(change), cost_boundary_id(change_rate));

    // The writers refuse an event whose id is not its boundary id, and write nothing.
    CloudCostEventV1 wrong { kBoxId, Revision {}, UnixMillis {}, open };
    EXPECT_EQ(cost_event_to_text(wrong).error().detail, "cost event id does not match its body-derived boundary id");
    EXPECT_FALSE(cost_event_to_value_tree(wrong).has_value());
    EXPECT_FALSE(wrong.matches_map_key(kBoxId));
    CloudCostEventV1 right { cost_boundary_id(open), Revision {}, UnixMillis {}, open };
    EXPECT_TRUE(right.matches_map_key(right.id));
}

TEST(CloudCostRecords, EventsReadBothWays)
{
    const std::string open = event_text(open_body());
    const std::string change = event_text(cost::RateChange { cost::DropletKey { kBoxId, 1, 77 }, UnixMillis { 50 }, 18446744073709551615ULL, 2, "a",
        CloudCostConfidenceV1::ProviderObserved });
    const std::string close = event_text(cost::Close { cost::VolumeKey { kBoxId, kVolumeId }, UnixMillis { 0 }, CloudCostConfidenceV1::Estimated });
    EXPECT_EQ(open.substr(open.find("\"body\"")),
        R"("body":{"type":"open","resourceKey":{"type":"droplet","logicalBoxId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","generation":1,"dropletId":77},"source":{"type":"dropletCompute"},"intervalStart":10,"rateUsdMicrosPerHour":5000,"providerPriceMonthlyUsdMicros":3600000,"providerRateLabel":"s-2vcpu-4gb","confidence":{"type":"exactBoundary"}}})");
    for (const auto& sample : { open, change, close }) {
        EXPECT_EQ(read_event(sample, false), "ok " + sample);
        EXPECT_EQ(read_event(sample, true), "ok " + sample);
        auto event = cost_event_from_text(sample);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(*cost_event_to_value_tree(*event), *parse_json_value(sample));
    }
    const struct {
        std::string json;
        bool content;
        std::string expected;
    } cases[] = {
        { with(change, R"("rateUsdMicrosPerHour":18446744073709551615)", R"("rateUsdMicrosPerHour":7)"), false,
            "ok " + with(change, R"("rateUsdMicrosPerHour":18446744073709551615)", R"("rateUsdMicrosPerHour":7)") },
        { with(change, R"("effectiveAt":50)", R"("effectiveAt":51)"), false, "cost event id does not match its body-derived boundary id" },
        { with(change, R"("rateUsdMicrosPerHour":18446744073709551615)", R"("rateUsdMicrosPerHour":18446744073709551616)"), false,
            "invalid type: floating point `1.8446744073709552e19`, expected u64" },
        { with(change, R"("rateUsdMicrosPerHour":18446744073709551615)", R"("rateUsdMicrosPerHour":-1)"), false,
            "invalid value: integer `-1`, expected u64" },
        { with(close, R"("intervalEnd":0)", R"("intervalEnd":-1)"), false, "UnixMillis must be nonnegative" },
        { with(close, R"(,"confidence":{"type":"estimated"})", ""), false, "missing field `confidence`" },
        { with(open, R"("source":{"type":"dropletCompute"})", R"("source":"dropletCompute")"), false,
            R"(invalid type: string "dropletCompute", expected internally tagged enum MapShapedSource)" },
        { with(open, R"("source":{"type":"dropletCompute"})", R"("source":{"extra":1,"type":"dropletCompute"})"), false, "ok " + open },
        { with(open, R"("source":{"type":"dropletCompute"})", R"("source":{"type":0})"), false, "ok " + open },
        { with(open, R"("source":{"type":"dropletCompute"})", R"("source":{"type":2})"), false, "invalid value: integer `2`, expected variant index 0 <= i < 2" },
        { with(open, R"("body":{"type":"open",)", R"("body":{"type":"opened",)"), false, "unknown variant `opened`, expected one of `open`, `rateChange`, `close`" },
        { with(open, R"("body":{"type":"open",)", R"("body":{"type":0,)"), false, "invalid type: integer `0`, expected variant identifier" },
        { with(open, R"("body":{"type":"open",)", R"("body":{"type":0,)"), true, "ok " + open },
        { with(open, R"({"type":"droplet","logicalBoxId")", R"({"type":1,"logicalBoxId")"), false, "missing field `volumeId`" },
        { with(open, R"({"type":"droplet","logicalBoxId")", R"({"type":2,"logicalBoxId")"), false, "invalid value: integer `2`, expected variant index 0 <= i < 2" },
        { with(open, R"("dropletId":77)", R"("dropletId":77,"volumeId":"x")"), false, "ok " + open },
        { with(close, R"("volumeId":"11111111-2222-4333-8444-555555555555")", R"("volumeId":"{11111111-2222-4333-8444-555555555555}")"), false, "ok " + close },
        { with(close, R"("logicalBoxId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")", R"("logicalBoxId":"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}")"), false,
            "UUID must be canonical lowercase hyphenated form" },
    };
    for (const auto& [json, content, expected] : cases)
        EXPECT_EQ(read_event(json, content), expected) << json;
}

TEST(CloudCostRecords, RateSnapshots)
{
    const std::string droplet = R"({"key":{"type":"droplet","region":"nyc3","sizeSlug":"s-1vcpu-1gb"},"rateUsdMicrosPerHour":8928,"providerPriceMonthlyUsdMicros":6000000,"providerRateLabel":"$6/mo","observedAt":5,"revision":{"logicalClock":2,"controllerDeviceId":"11111111-2222-4333-8444-555555555555"}})";
    auto read = CloudCodec<ProviderRateSnapshot>::from_text(droplet);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(CloudCodec<ProviderRateSnapshot>::to_text(*read), droplet);
    JsonValue tree = CloudCodec<ProviderRateSnapshot>::to_value_tree(*read);
    EXPECT_EQ(CloudCodec<ProviderRateSnapshot>::from_content(tree), *read);
    EXPECT_EQ(CloudCodec<ProviderRateSnapshot>::from_value_tree(tree), *read);
    EXPECT_FALSE(CloudCodec<ProviderRateSnapshot>::from_text(with(droplet, R"("type":"droplet")", R"("type":0)")).has_value());
    EXPECT_TRUE(CloudCodec<ProviderRateSnapshot>::from_content(*parse_json_value(with(droplet, R"("type":"droplet")", R"("type":0)"))).has_value());
    EXPECT_EQ(CloudCodec<ProviderRateSnapshot>::from_text(with(droplet, R"("region":"nyc3")", R"("region":"")")).error().detail,
        "ProviderSlug must not be empty");
    RateKey volume = rate::Volume { *validate_provider_slug("nyc3"), 100 };
    EXPECT_EQ(CloudCodec<RateKey>::to_text(volume), R"({"type":"volume","region":"nyc3","sizeGib":100})");
    EXPECT_NE(RateKey(rate::Droplet { *validate_provider_slug("nyc3"), *validate_provider_slug("s") }), volume);
}

} // namespace
} // namespace rovidar_urare::model
