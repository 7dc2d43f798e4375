#include "rovidar_urare/model/derived_ids.h"
#include "rovidar_urare/model/history.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using platform::codec::parse_json_value;
using platform::codec::to_json_text;

const std::string kBox = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kDevice = "11111111-2222-4333-8444-555555555555";
const std::string kRevision = R"("revision":{"logicalClock":3,"controllerDeviceId":"11111111-2222-4333-8444-555555555555"})";

std::string read_row(std::string_view json, bool tree)
{
    auto row = tree ? history_row_from_value_tree(*parse_json_value(json)) : history_row_from_text(json);
    if (!row)
        return row.error().detail;
    return "ok " + *history_row_to_text(*row);
}

TEST(CloudHistoryRows, EveryKindRoundTrips)
{
    const platform::Uuid operation = *platform::parse_uuid(kDevice);
    CloudCostBodyV1 close = cost::Close { cost::DropletKey { *platform::parse_uuid(kBox), 1, 7 }, UnixMillis { 9 }, CloudCostConfidenceV1::Estimated };
    const std::string cost_id = cost_boundary_id(close).to_string();
    const std::string rows[] = {
        R"({"kind":"operation","eventId":")" + operation_event_id(operation, 1).to_string() + R"(","operationId":")" + kDevice + R"(","step":1,)" + kRevision
            + R"(,"body":{"type":"provisioned","logicalBoxId":")" + kBox + R"(","provisionedAt":3}})",
        R"({"kind":"cost","id":")" + cost_id + R"(",)" + kRevision
            + R"(,"observedAt":4,"body":{"type":"close","resourceKey":{"type":"droplet","logicalBoxId":")" + kBox
            + R"(","generation":1,"dropletId":7},"intervalEnd":9,"confidence":{"type":"estimated"}}})",
        R"({"kind":"connection","teamUuid":")" + kBox + R"(","teamName":"Ops","method":"pat","state":"connected","requestedScopes":[],"grantedScope":null,"userVerifiedAt":null,)"
            + kRevision + "}",
        R"({"kind":"providerRate","key":{"type":"volume","region":"nyc3","sizeGib":100},"rateUsdMicrosPerHour":1,"providerPriceMonthlyUsdMicros":2,"providerRateLabel":"v","observedAt":5,)"
            + kRevision + "}",
        R"({"kind":"stateDelta","senderDeviceId":")" + kDevice
            + R"(","body":{"schema":1,"controllerClock":0,"wallClockFloor":0,"connections":{},"boxes":{},"operations":{},"providerRates":[],"cloudCostEvents":{},"removedDeviceIds":[]}})",
        R"({"kind":"relayDeviceBound","logicalBoxId":")" + kBox + R"(","deviceId":")" + kDevice + R"(",)" + kRevision + "}",
        R"({"kind":"volumeKeyStored","logicalBoxId":")" + kBox + R"(","storingDeviceId":")" + kDevice + R"(","keyVersion":4294967295,)" + kRevision + "}",
        R"({"kind":"deviceRemoved","deviceId":")" + kDevice + R"(",)" + kRevision + "}",
        R"({"kind":"boxHealthRecorded","logicalBoxId":")" + kBox + R"(","generation":1,"lastDurableSeq":42,"lastSeenAt":0,)" + kRevision + "}",
        R"({"kind":"resizeReadiness","logicalBoxId":")" + kBox + R"(","operationId":")" + kDevice
            + R"(","preQuiesceSeq":1,"expectedGeneration":1,"deadline":300000,"controllerDeviceId":")" + kDevice + R"("})",
    };
    for (const auto& row : rows) {
        EXPECT_EQ(read_row(row, false), "ok " + row);
        EXPECT_EQ(read_row(row, true), "ok " + row);
        auto read = history_row_from_text(row);
        ASSERT_TRUE(read.has_value()) << row;
        JsonValue tree = *history_row_to_value_tree(*read);
        EXPECT_EQ(tree, *parse_json_value(row));
        // The history store reads the tag from the tree.
        EXPECT_TRUE(std::get<JsonValue::Object>(tree.value).contains("kind"));
    }

    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        { R"({"kind":"Operation"})",
            "unknown variant `Operation`, expected one of `operation`, `cost`, `connection`, `providerRate`, `stateDelta`, `relayDeviceBound`, "
            "`volumeKeyStored`, `deviceRemoved`, `boxHealthRecorded`, `resizeReadiness`" },
        { R"({"deviceId":"x"})", "missing field `kind`" },
        { R"({"kind":"deviceRemoved","kind":"deviceRemoved"})", "duplicate field `kind`" },
        { "[]", "missing field `kind`" },
        { "7", "invalid type: integer `7`, expected internally tagged enum CloudHistoryEventV1" },
        { R"({"kind":7})", "invalid type: integer `7`, expected variant identifier" },
        { R"(["deviceRemoved",")" + kDevice + R"(",{"logicalClock":3,"controllerDeviceId":")" + kDevice + R"("}])",
            R"(ok {"kind":"deviceRemoved","deviceId":")" + kDevice + R"(",)" + kRevision + "}" },
        { R"({"kind":"boxHealthRecorded","logicalBoxId":")" + kBox + R"(","generation":1,"lastDurableSeq":42,"lastSeenAt":-1,)" + kRevision + "}",
            "UnixMillis must be nonnegative" },
        { R"(["boxHealthRecorded",")" + kBox + R"(",1,42,0])", "invalid length 4, expected struct BoxHealthRecordedV1 with 5 elements" },
        { R"({"kind":"relayDeviceBound","logicalBoxId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","deviceId":")" + kDevice + R"(",)" + kRevision + "}",
            "UUID must be canonical lowercase hyphenated form" },
        // Payload unions are buffered content: the step body may name its kind by position.
        { R"({"kind":"operation","eventId":")" + operation_event_id(operation, 1).to_string() + R"(","operationId":")" + kDevice + R"(","step":1,)"
                + kRevision + R"(,"body":{"type":3,"logicalBoxId":")" + kBox + R"(","provisionedAt":3}})",
            "ok " + rows[0] },
        { std::string(rows[1]).replace(rows[1].find(R"("intervalEnd":9)"), 15, R"("intervalEnd":8)"),
            "cost event id does not match its body-derived boundary id" },
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(read_row(json, false), expected) << json;
        // A parsed tree holds each key once: the repeated tag cannot reach it.
        if (!expected.starts_with("duplicate")) {
            EXPECT_EQ(read_row(json, true), expected) << json;
        }
    }
    CloudCostEventV1 wrong { operation, Revision {}, UnixMillis {}, close };
    EXPECT_EQ(history_row_to_text(wrong).error().detail, "cost event id does not match its body-derived boundary id");
}

} // namespace
} // namespace rovidar_urare::model

namespace rovidar_urare::model {
namespace {

TEST(CloudStateSnapshot, RoundTripAndRefusals)
{
    const std::string empty_body
        = R"({"schema":1,"controllerClock":0,"wallClockFloor":0,"connections":{},"boxes":{},"operations":{},"providerRates":[],"cloudCostEvents":{},"removedDeviceIds":[]})";
    const std::string text = R"({"schema":1,"lastSeq":0,"checkpoint":{"checkpointEventIds":[],"body":)" + empty_body
        + R"(},"retainedHistory":[{"kind":"deviceRemoved","deviceId":"11111111-2222-4333-8444-555555555555",)" + kRevision
        + R"(}],"quarantine":{"quarantinedBoxes":["0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"],"unattributedRows":2}})";
    auto snapshot = snapshot_from_text(text);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
    EXPECT_EQ(*snapshot_to_text(*snapshot), text);

    auto negative = snapshot_from_text(std::string(text).replace(text.find(R"("lastSeq":0)"), 11, R"("lastSeq":-4)"));
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->last_seq, -4);
    auto schema2 = snapshot_from_text(std::string(text).replace(0, 11, R"({"schema":2)"));
    ASSERT_TRUE(schema2.has_value());
    EXPECT_EQ(schema2->schema, 2U);
    EXPECT_TRUE(snapshot_to_text(*schema2)->starts_with(R"({"schema":1,)"));
    auto upper = snapshot_from_text(std::string(text).replace(text.find("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), 8, "0F1E2D3C"));
    EXPECT_EQ(upper.error().detail, "UUID must be canonical lowercase hyphenated form");
    EXPECT_EQ(snapshot_from_text(R"([1,0])").error().detail, "invalid length 2, expected struct CloudStateSnapshotV1 with 5 elements");

    CloudStateSnapshotV1 bad = *snapshot;
    bad.checkpoint.body.schema = 3;
    EXPECT_EQ(snapshot_to_text(bad).error().detail, "schema must equal 1");
}

} // namespace
} // namespace rovidar_urare::model
