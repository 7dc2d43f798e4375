#include "rovidar_urare/model/derived_ids.h"
#include "rovidar_urare/model/state.h"

#include "model/record_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using test::with;

using platform::codec::parse_json_value;
using platform::codec::to_json_text;

const platform::Uuid kBoxId = *platform::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const platform::Uuid kTeam = *platform::parse_uuid("66666666-7777-4888-9999-aaaaaaaaaaaa");
const platform::Uuid kDevice = *platform::parse_uuid("11111111-2222-4333-8444-555555555555");
const platform::Uuid kOperation = *platform::parse_uuid("22222222-2222-4333-8444-555555555555");

ProviderSlug slug(std::string text) { return *validate_provider_slug(std::move(text)); }

CloudStateBodyV1 sample_body()
{
    CloudStateBodyV1 body;
    body.controller_clock = 12;
    body.wall_clock_floor = UnixMillis { 1734480000000 };
    body.connections[kTeam] = ConnectionSummary { kTeam, "Ops", ConnectionMethodV1::Pat, ConnectionStateV1::Connected, { "droplet:read" },
        std::nullopt, UnixMillis { 3 }, Revision { 1, kDevice } };
    LogicalBoxRecord box;
    box.id = kBoxId;
    box.name = "Work box";
    box.team_uuid = kTeam;
    box.desired = LogicalBoxDesiredV1 { slug("nyc3"), slug("s-1vcpu-1gb"), "ubuntu-24-04-x64", std::nullopt, { 1 }, {}, false, true, 50, std::nullopt };
    box.lifecycle = LogicalBoxLifecycleV1::Creating;
    box.generation = 1;
    box.pending_operation = kOperation;
    box.revision = Revision { 2, kDevice };
    body.boxes[kBoxId] = box;
    CloudOperationEvent event { operation_event_id(kOperation, 1), kOperation, 1, Revision { 2, kDevice },
        step::IntentWritten { kBoxId, intent::Destroy { kOperation, kBoxId } } };
    body.operations[event.event_id] = event;
    RateKey key = rate::Droplet { slug("nyc3"), slug("s-1vcpu-1gb") };
    body.provider_rates[key] = ProviderRateSnapshot { key, 8928, 6000000, "$6/mo", UnixMillis { 4 }, Revision { 3, kDevice } };
    CloudCostBodyV1 open = cost::Open { cost::DropletKey { kBoxId, 1, 77 }, CloudCostSourceV1::DropletCompute, UnixMillis { 10 }, 8928, 6000000,
        "$6/mo", CloudCostConfidenceV1::ProviderObserved };
    CloudCostEventV1 cost_event { cost_boundary_id(open), Revision { 4, kDevice }, UnixMillis { 11 }, open };
    body.cloud_cost_events[cost_event.id] = cost_event;
    body.removed_device_ids = { kTeam, kDevice };
    return body;
}

TEST(CloudStateBody, RoundTripsInBothWriters)
{
    CloudStateBodyV1 empty;
    EXPECT_EQ(*state_body_to_text(empty),
        R"({"schema":1,"controllerClock":0,"wallClockFloor":0,"connections":{},"boxes":{},"operations":{},"providerRates":[],"cloudCostEvents":{},"removedDeviceIds":[]})");

    CloudStateBodyV1 body = sample_body();
    std::string text = *state_body_to_text(body);
    JsonValue tree = *state_body_to_value_tree(body);
    EXPECT_EQ(tree, *parse_json_value(text));
    EXPECT_TRUE(to_json_text(tree).starts_with(R"({"boxes":)"));
    EXPECT_EQ(state_body_from_text(text), body);
    EXPECT_EQ(state_body_from_content(tree), body);
    EXPECT_EQ(*state_body_to_text(*state_body_from_text(text)), text);
    EXPECT_FALSE(state_identity_fault(body).has_value());
}

TEST(CloudStateBody, ReadRefusals)
{
    const std::string text = *state_body_to_text(sample_body());
    const std::string cost_key = cost_boundary_id(sample_body().cloud_cost_events.begin()->second.body).to_string();
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        { with(text, R"("schema":1)", R"("schema":2)"), "schema must equal 1" },
        { with(text, R"("schema":1)", R"("schema":4294967296)"), "invalid value: integer `4294967296`, expected u32" },
        { with(text, R"("wallClockFloor":1734480000000)", R"("wallClockFloor":-1)"), "UnixMillis must be nonnegative" },
        { with(text, R"("boxes":{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")", R"("boxes":{"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")"),
            "UUID must be canonical lowercase hyphenated form" },
        { with(text, R"("cloudCostEvents":{")" + cost_key, R"("cloudCostEvents":{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0)"),
            "cost event id does not match its map key" },
        { R"({"schema":1,"controllerClock":0,"wallClockFloor":0,"connections":{},"boxes":{},"operations":{},"providerRates":[],"cloudCostEvents":[],"removedDeviceIds":[]})",
            "" },
        { with(text, R"("providerRates":[)", R"("providerRates":[{"key":{"type":"droplet","region":"nyc3","sizeSlug":"s-1vcpu-1gb"},"rateUsdMicrosPerHour":1,"providerPriceMonthlyUsdMicros":1,"providerRateLabel":"x","observedAt":1,"revision":{"logicalClock":1,"controllerDeviceId":"11111111-2222-4333-8444-555555555555"}},)"),
            "duplicate provider rate key" },
        { with(text, R"("removedDeviceIds":[)", R"("removedDeviceIds":["{11111111-2222-4333-8444-555555555555}",)"), "ok" },
        { with(text, R"("removedDeviceIds":[)", R"("removedDeviceIds":["nope",)"), "UUID parsing failed" },
        { with(text, R"(,"removedDeviceIds":[)", R"(,"unknown":{"a":[1]},"removedDeviceIds":[)"), "ok" },
        { with(text, R"("controllerClock":12,)", ""), "missing field `controllerClock`" },
        { "[1,0,0]", "invalid length 3, expected struct CloudStateBodyV1 with 9 elements" },
        { "true", "invalid type: boolean `true`, expected struct CloudStateBodyV1" },
    };
    for (const auto& [json, expected] : cases) {
        for (bool content : { false, true }) {
            auto tree = parse_json_value(json);
            ASSERT_TRUE(tree.has_value()) << tree.error().to_string() << "\n" << json.substr(0, 120);
            auto read = content ? state_body_from_content(*tree) : state_body_from_text(json);
            std::string got = read ? "ok" : read.error().detail;
            if (expected.empty())
                EXPECT_EQ(got, "invalid type: sequence, expected an object of body-validated cost events keyed by event id") << content;
            else
                EXPECT_TRUE(got.starts_with(expected)) << got << "\n" << json;
        }
    }
    // A duplicate cost event id in the text is refused, not merged.
    auto cost_entry_at = text.find(R"("cloudCostEvents":{)") + std::string_view(R"("cloudCostEvents":{)").size();
    auto cost_entry_end = text.find(R"(},"removedDeviceIds")");
    std::string entry = text.substr(cost_entry_at, cost_entry_end - cost_entry_at);
    std::string twice = text.substr(0, cost_entry_at) + entry + "," + entry + text.substr(cost_entry_end);
    EXPECT_EQ(state_body_from_text(twice).error().detail, "duplicate cost event id");
}

TEST(CloudStateBody, WriteRefusalsAndIdentity)
{
    CloudStateBodyV1 schema = sample_body();
    schema.schema = 2;
    EXPECT_EQ(state_body_to_text(schema).error().detail, "schema must equal 1");
    EXPECT_EQ(state_body_to_value_tree(schema).error().detail, "schema must equal 1");

    CloudStateBodyV1 rates = sample_body();
    auto snapshot = rates.provider_rates.begin()->second;
    rates.provider_rates[rate::Volume { slug("nyc3"), 1 }] = snapshot;
    EXPECT_EQ(state_body_to_text(rates).error().detail, "provider rate snapshot key does not match its map key");

    CloudStateBodyV1 costs = sample_body();
    auto event = costs.cloud_cost_events.begin()->second;
    costs.cloud_cost_events[kBoxId] = event;
    EXPECT_EQ(state_body_to_text(costs).error().detail, "cost event id does not match its map key");
    EXPECT_EQ(state_identity_fault(costs), "cost event identity is inconsistent");

    CloudStateBodyV1 boxes = sample_body();
    boxes.boxes[kTeam] = boxes.boxes.begin()->second;
    EXPECT_EQ(state_identity_fault(boxes), "replicated state identity is inconsistent");

    CloudStateBodyV1 operations = sample_body();
    auto op = operations.operations.begin()->second;
    op.step = 2; // the id no longer derives from operation and step
    operations.operations[op.event_id] = op;
    EXPECT_EQ(state_identity_fault(operations), "replicated state identity is inconsistent");
}

} // namespace
} // namespace rovidar_urare::model
