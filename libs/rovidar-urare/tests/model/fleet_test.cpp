#include "rovidar_urare/model/fleet.h"

#include "model/record_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using test::read_as;
using test::with;

using platform::codec::parse_json_value;
using platform::codec::to_json_text;

const std::string kDesired = R"({"region":"nyc3","sizeSlug":"s-2vcpu-4gb","imageIdOrSlug":"ubuntu-24-04-x64","vpcUuid":null,"sshKeyIds":[1,3],"tags":["a","b"],"ipv6":false,"monitoring":true,"volumeGib":100,"pairingAuthorization":null})";
const std::string kProvider = R"({"dropletId":77,"actionId":null,"observedStatus":"active","sizeSlug":"s-2vcpu-4gb","region":"nyc3","createdAt":1,"lastObservedAt":2})";
const std::string kVolume = R"({"volumeId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","region":"nyc3","sizeGib":100,"observedAttachment":77,"formatState":"luks2Ext4","keyVersion":2,"keyReplicas":{"11111111-2222-4333-8444-555555555555":{"keyVersion":2},"aaaaaaaa-2222-4333-8444-555555555555":{"keyVersion":1}},"lastObservedAt":3})";
const std::string kBox = R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"Work box","teamUuid":"66666666-7777-4888-9999-aaaaaaaaaaaa","desired":)" + kDesired
    + R"(,"lifecycle":"running","generation":1,"provider":)" + kProvider + R"(,"volume":)" + kVolume
    + R"(,"relayDeviceId":"11111111-2222-4333-8444-555555555555","lastSeenAt":5,"lastDurableSeq":9,"pendingOperation":null,"duplicateCandidates":[{"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},{"type":"droplet","id":1,"generation":1}],"revision":{"logicalClock":4,"controllerDeviceId":"11111111-2222-4333-8444-555555555555"}})";
const std::string kConnection = R"({"teamUuid":"66666666-7777-4888-9999-aaaaaaaaaaaa","teamName":"Ops","method":"oauth","state":"connected","requestedScopes":["droplet:create","droplet:read"],"grantedScope":null,"userVerifiedAt":10,"revision":{"logicalClock":1,"controllerDeviceId":"11111111-2222-4333-8444-555555555555"}})";

template <typename Record>
void round_trip(const std::string& text)
{
    SCOPED_TRACE(text);
    auto read = CloudCodec<Record>::from_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(CloudCodec<Record>::to_text(*read), text);
    JsonValue tree = CloudCodec<Record>::to_value_tree(*read);
    EXPECT_EQ(tree, *parse_json_value(text));
    EXPECT_EQ(CloudCodec<Record>::from_value_tree(tree), *read);
    EXPECT_EQ(CloudCodec<Record>::from_content(tree), *read);
}

TEST(CloudFleetRecords, RoundTripInBothWriters)
{
    round_trip<LogicalBoxDesiredV1>(kDesired);
    round_trip<LogicalBoxProviderV1>(kProvider);
    round_trip<LogicalBoxVolumeV1>(kVolume);
    round_trip<LogicalBoxRecord>(kBox);
    round_trip<ConnectionSummary>(kConnection);
}

TEST(CloudFleetRecords, BoxEdges)
{
    const std::string eleven = "expected one of `unconnected`, `creating`, `cancelled`, `running`, `restarting`, `resizing`, `updating`, "
                               "`destroyPending`, `destroyed`, `unavailable`, `unverified`";
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        { with(kBox, R"("name":"Work box",)", R"("name":"Work box","later":{"x":[1,{"y":null}]},)"), "ok " + kBox },
        { with(kBox, R"("lifecycle":"running")", R"("lifecycle":"Running")"), "unknown variant `Running`, " + eleven },
        { with(kBox, R"("id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")", R"("id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")"),
            "UUID must be canonical lowercase hyphenated form" },
        { with(kBox, R"("relayDeviceId":"11111111-2222-4333-8444-555555555555")", R"("relayDeviceId":"nope")"), "" },
        { with(kBox, R"("lastSeenAt":5)", R"("lastSeenAt":-5)"), "UnixMillis must be nonnegative" },
        { with(kBox, R"("generation":1)", R"("generation":null)"), "invalid type: null, expected u64" },
        { with(kBox, R"("generation":1,)", ""), "missing field `generation`" },
        { with(kBox, R"("name":"Work box")", R"("name":"Work box","name":"Other")"), "duplicate field `name`" },
        { with(kBox, R"("duplicateCandidates":[)", R"("duplicateCandidates":[{"type":"Droplet"},)"),
            "unknown variant `Droplet`, expected one of `droplet`, `volume`, `dropletAction`, `volumeAction`" },
        { R"(["0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","n"])", "invalid length 2, expected struct LogicalBoxRecord with 14 elements" },
        { "7", "invalid type: integer `7`, expected struct LogicalBoxRecord" },
        // The shape asked for, provider observation and Volume inside.
        { with(kBox, R"("sshKeyIds":[1,3],"tags":["a","b"])", R"("sshKeyIds":[3,1,3],"tags":["b","a"])"), "ok " + kBox },
        { with(kBox, R"("sshKeyIds":[1,3])", R"("sshKeyIds":[1,-3])"), "invalid value: integer `-3`, expected u64" },
        { with(kBox, R"("volumeGib":100)", R"("volumeGib":4294967296)"), "invalid value: integer `4294967296`, expected u32" },
        { with(kBox, R"("ipv6":false)", R"("ipv6":"false")"), R"(invalid type: string "false", expected a boolean)" },
        { with(kBox, R"("observedStatus":"active")", R"("observedStatus":"in-progress")"),
            "unknown variant `in-progress`, expected one of `new`, `active`, `off`, `archive`, `inProgress`, `completed`, `errored`, `absent`" },
        { with(kBox, R"("observedStatus":"active")", R"("observedStatus":{"active":null})"), "ok " + kBox },
        { with(kBox, R"("createdAt":1)", R"("createdAt":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64" },
        { with(kBox, R"("formatState":"luks2Ext4")", R"("formatState":"luks2ext4")"), "unknown variant `luks2ext4`, expected `raw` or `luks2Ext4`" },
        { with(kBox, R"("keyReplicas":{)", R"("keyReplicas":{"AAAAAAAA-2222-4333-8444-555555555555":{"keyVersion":7},)"), "ok " + kBox },
        { with(kBox, R"("keyReplicas":{)", R"("keyReplicas":{"bad":{"keyVersion":7},)"), "" },
        { with(kBox, R"("keyReplicas":{"11111111-2222-4333-8444-555555555555":{"keyVersion":2},"aaaaaaaa-2222-4333-8444-555555555555":{"keyVersion":1}})", R"("keyReplicas":null)"),
            "invalid type: null, expected a map" },
        { with(kBox, R"({"keyVersion":1})", R"([])"), "invalid length 0, expected struct KeyReplicaAckV1 with 1 element" },
    };
    for (const auto& [json, expected] : cases) {
        std::string got = read_as<LogicalBoxRecord>(json, false);
        if (expected.empty())
            EXPECT_TRUE(got.starts_with("UUID parsing failed: ")) << got;
        else
            EXPECT_EQ(got, expected) << json;
    }
    // A device id given twice in one text keeps the later value, under its canonical key.
    std::string twice = with(kBox, R"("keyReplicas":{)", R"("keyReplicas":{"AAAAAAAA-2222-4333-8444-555555555555":{"keyVersion":7},)");
    twice = with(twice, R"("aaaaaaaa-2222-4333-8444-555555555555":{"keyVersion":1})", R"("aaaaaaaa-2222-4333-8444-555555555555":{"keyVersion":1},"AAAAAAAA-2222-4333-8444-555555555555":{"keyVersion":8})");
    EXPECT_EQ(read_as<LogicalBoxRecord>(twice, false), "ok " + with(kBox, R"("aaaaaaaa-2222-4333-8444-555555555555":{"keyVersion":1})", R"("aaaaaaaa-2222-4333-8444-555555555555":{"keyVersion":8})"));
}

TEST(CloudFleetRecords, ConnectionEdges)
{
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        { with(kConnection, R"("requestedScopes":["droplet:create","droplet:read"])", R"("requestedScopes":["droplet:read","droplet:create","droplet:read"])"),
            "ok " + kConnection },
        { with(kConnection, R"("grantedScope":null,)", ""), "ok " + kConnection },
        { with(kConnection, R"("grantedScope":null)", R"("grantedScope":["b","a"])"), "ok " + with(kConnection, R"("grantedScope":null)", R"("grantedScope":["a","b"])") },
        { with(kConnection, R"("method":"oauth")", R"("method":"OAuth")"), "unknown variant `OAuth`, expected `oauth` or `pat`" },
        { with(kConnection, R"("state":"connected")", R"("state":"gone")"),
            "unknown variant `gone`, expected one of `pendingTeamConfirmation`, `pendingPatDisconnect`, `connected`, `unavailable`" },
        { with(kConnection, R"("userVerifiedAt":10)", R"("userVerifiedAt":-1)"), "UnixMillis must be nonnegative" },
        { with(kConnection, R"("revision":{"logicalClock":1,)", R"("revision":{)"), "missing field `logicalClock`" },
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(read_as<ConnectionSummary>(json, false), expected) << json;
        EXPECT_EQ(read_as<ConnectionSummary>(json, true), expected) << json;
    }
}

} // namespace
} // namespace rovidar_urare::model
