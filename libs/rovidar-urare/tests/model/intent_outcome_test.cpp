#include "rovidar_urare/model/ledger.h"

#include "model/record_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using test::read_as;
using test::with;

using platform::codec::parse_json_value;
using platform::codec::to_json_text;

constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kBox = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Both writers of one record agree, and each reader gives the record back.
template <typename Record>
void check_writers(const Record& record)
{
    std::string text = CloudCodec<Record>::to_text(record);
    JsonValue tree = CloudCodec<Record>::to_value_tree(record);
    EXPECT_EQ(tree, *parse_json_value(text)) << text;
    EXPECT_EQ(CloudCodec<Record>::from_content(tree), record) << text;
    EXPECT_EQ(CloudCodec<Record>::from_value_tree(tree), record) << text;
}

TEST(CloudIntents, CreateRoundTripsInFieldOrder)
{
    auto host = zerudur_crypto::DeviceIdentity::generate();
    auto qr = vodedav_evudo_devede::wire::build_qr_payload(host, "wss://relay.example/ws", zerudur_crypto::AccountId { platform::new_uuid_v7() },
        platform::new_uuid_v7(), "pair-token");
    const std::string create = std::string(R"({"type":"create","operationId":")") + std::string(kOp) + R"(","logicalBoxId":")" + std::string(kBox)
        + R"(","name":"My box","teamUuid":"66666666-7777-4888-9999-aaaaaaaaaaaa","region":"nyc3","sizeSlug":"s-2vcpu-4gb",)"
        + R"("boxPackageVersion":"1.4.0-rc.1","vpcUuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","sshKeyIds":[3,5],"userTags":["a","b"],)"
        + R"("ipv6":true,"monitoring":false,"volumeGib":100,"pairingAuthorization":)" + vodedav_evudo_devede::wire::encode(qr) + "}";
    EXPECT_EQ(read_as<PersistedCloudIntentV1>(create, false), "ok " + create);
    auto intent = CloudCodec<PersistedCloudIntentV1>::from_text(create);
    ASSERT_TRUE(intent.has_value()) << intent.error().to_string();
    check_writers(*intent);
    EXPECT_EQ(std::get<intent::Create>(*intent).pairing_authorization, qr);

    const std::string bare = with(with(create, R"("vpcUuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",)", ""),
        R"(,"pairingAuthorization":)" + vodedav_evudo_devede::wire::encode(qr), "");
    const std::string nulls = with(with(create, R"("vpcUuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")", R"("vpcUuid":null)"),
        R"("pairingAuthorization":)" + vodedav_evudo_devede::wire::encode(qr), R"("pairingAuthorization":null)");
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        { bare, "ok " + nulls },
        { nulls, "ok " + nulls },
        { with(create, R"("sshKeyIds":[3,5],"userTags":["a","b"])", R"("sshKeyIds":[5,3,5],"userTags":["b","a","b"])"), "ok " + create },
        { with(create, R"(,"volumeGib":100)", ""), "missing field `volumeGib`" },
        { with(create, R"("volumeGib":100)", R"("volumeGib":4294967296)"), "invalid value: integer `4294967296`, expected u32" },
        { with(create, R"("volumeGib":100)", R"("volumeGib":-1)"), "invalid value: integer `-1`, expected u32" },
        { with(create, R"("sshKeyIds":[3,5])", R"("sshKeyIds":[3,-5])"), "invalid value: integer `-5`, expected u64" },
        { with(create, R"("ipv6":true)", R"("ipv6":"true")"), R"(invalid type: string "true", expected a boolean)" },
        { with(create, R"("name":"My box")", R"("name":"My box","version":"1.0.0")"),
            "unknown field `version`, expected one of `operationId`, `logicalBoxId`, `name`, `teamUuid`, `region`, `sizeSlug`, "
            "`boxPackageVersion`, `vpcUuid`, `sshKeyIds`, `userTags`, `ipv6`, `monitoring`, `volumeGib`, `pairingAuthorization`" },
        { with(create, R"("type":"create")", R"("type":"Create")"),
            "unknown variant `Create`, expected one of `disconnect`, `create`, `cancelCreate`, `resize`, `approveUpdate`, `destroy`, "
            "`recreate`, `export`, `cancelExport`" },
        { with(create, kOp, "11111111-2222-4333-8444-5555555555AA"), "UUID must be canonical lowercase hyphenated form" },
        { with(create, R"("region":"nyc3")", R"("region":"nyc 3")"), "ProviderSlug must not contain control or whitespace characters" },
        { with(create, R"("1.4.0-rc.1")", R"("v1.4.0")"), "version must not have a leading v or V" },
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(read_as<PersistedCloudIntentV1>(json, false), expected) << json;
        EXPECT_EQ(read_as<PersistedCloudIntentV1>(json, true), expected) << json;
    }
}

TEST(CloudIntents, SmallVariantsAndForms)
{
    const std::string op = std::string(kOp);
    const std::string box = std::string(kBox);
    const struct {
        std::string json;
        bool content;
        std::string expected;
    } cases[] = {
        { R"({"type":"destroy","operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})", false,
            R"(ok {"type":"destroy","operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})" },
        { R"({"operationId":")" + op + R"(","logicalBoxId":")" + box + R"(","type":"destroy"})", false,
            R"(ok {"type":"destroy","operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})" },
        { R"({"type":"destroy","operationId":")" + op + R"(","logicalBoxId":")" + box + R"(","sizeSlug":"s"})", false,
            "unknown field `sizeSlug`, expected `operationId` or `logicalBoxId`" },
        { R"({"type":"resize","operationId":")" + op + R"(","logicalBoxId":")" + box + R"(","sizeSlug":"s-1"})", false,
            R"(ok {"type":"resize","operationId":")" + op + R"(","logicalBoxId":")" + box + R"(","sizeSlug":"s-1","volumeGib":null})" },
        { R"({"type":"disconnect","operationId":")" + op + R"(","teamUuid":")" + box + R"(","resourceChoice":"leaveRunning"})", false,
            R"(ok {"type":"disconnect","operationId":")" + op + R"(","teamUuid":")" + box + R"(","resourceChoice":"leaveRunning"})" },
        { R"({"type":"disconnect","operationId":")" + op + R"(","teamUuid":")" + box + R"(","resourceChoice":"LeaveRunning"})", false,
            "unknown variant `LeaveRunning`, expected one of `permanentlyDeleteAllBoxes`, `destroyMachinesOnly`, `leaveRunning`" },
        { R"({"type":"export","operationId":")" + op + R"(","exportId":")" + op + R"(","logicalBoxId":")" + box
                + R"(","desktopDeviceId":"0F1E2D3C4B5A69788796A5B4C3D2E1F0"})",
            false,
            R"(ok {"type":"export","operationId":")" + op + R"(","exportId":")" + op + R"(","logicalBoxId":")" + box + R"(","desktopDeviceId":")"
                + box + R"("})" },
        { R"(["destroy",")" + op + R"(",")" + box + R"("])", true, R"(ok {"type":"destroy","operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})" },
        { R"(["destroy",")" + op + R"("])", true, "invalid length 1, expected struct variant PersistedCloudIntentV1::Destroy with 2 elements" },
        { R"(["destroy",")" + op + R"(",")" + box + R"(",")" + box + R"("])", true, "invalid length 3, expected 2 elements in sequence" },
        { R"({"type":5,"operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})", true,
            R"(ok {"type":"destroy","operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})" },
        { R"({"type":9,"operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})", true,
            "invalid value: integer `9`, expected variant index 0 <= i < 9" },
        { R"({"type":5,"operationId":")" + op + R"(","logicalBoxId":")" + box + R"("})", false, "invalid type: integer `5`, expected variant identifier" },
        { "null", false, "invalid type: null, expected internally tagged enum PersistedCloudIntentV1" },
    };
    for (const auto& [json, content, expected] : cases)
        EXPECT_EQ(read_as<PersistedCloudIntentV1>(json, content), expected) << json;
}

TEST(CloudOutcomes, EveryKindAndItsEdges)
{
    const std::string box = std::string(kBox);
    const std::string samples[] = {
        R"({"type":"disconnected","teamUuid":")" + box + R"("})",
        R"({"type":"created","logicalBoxId":")" + box + R"(","generation":1})",
        R"({"type":"resized","logicalBoxId":")" + box + R"(","sizeSlug":"s-4vcpu-8gb"})",
        R"({"type":"resumed","logicalBoxId":")" + box + R"("})",
        R"({"type":"updated","logicalBoxId":")" + box + R"(","version":"1.2.3+build.7"})",
        R"({"type":"destroyed","logicalBoxId":")" + box + R"(","generation":18446744073709551615})",
        R"({"type":"recreated","logicalBoxId":")" + box + R"(","generation":2})",
        R"({"type":"createCancelled","logicalBoxId":")" + box + R"("})",
        R"({"type":"exported","logicalBoxId":")" + box + R"(","exportId":")" + std::string(kOp) + R"(","desktopDeviceId":")" + box + R"("})",
        R"({"type":"exportCancelled","logicalBoxId":")" + box + R"(","exportId":")" + std::string(kOp) + R"("})",
    };
    for (const auto& sample : samples) {
        EXPECT_EQ(read_as<CloudOperationOutcomeV1>(sample, true), "ok " + sample);
        auto outcome = CloudCodec<CloudOperationOutcomeV1>::from_content(*parse_json_value(sample));
        ASSERT_TRUE(outcome.has_value()) << sample;
        check_writers(*outcome);
    }
    EXPECT_EQ(to_json_text(CloudCodec<CloudOperationOutcomeV1>::to_value_tree(outcome::Created { *platform::parse_uuid(kBox), 1 })),
        R"({"generation":1,"logicalBoxId":")" + box + R"(","type":"created"})");

    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        { R"({"generation":1,"extra":[-1,"x"],"logicalBoxId":")" + box + R"(","type":"created"})", "ok " + samples[1] },
        { R"({"type":"created","logicalBoxId":")" + box + R"(","generation":-1})", "invalid value: integer `-1`, expected u64" },
        { R"({"type":"created","logicalBoxId":")" + box + R"(","generation":1.5})", "invalid type: floating point `1.5`, expected u64" },
        { R"({"type":"Created"})",
            "unknown variant `Created`, expected one of `disconnected`, `created`, `resized`, `resumed`, `updated`, `destroyed`, `recreated`, "
            "`createCancelled`, `exported`, `exportCancelled`" },
        { R"({"type":1,"logicalBoxId":")" + box + R"(","generation":1})", "ok " + samples[1] },
        { R"({"type":10})", "invalid value: integer `10`, expected variant index 0 <= i < 10" },
        { R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier" },
        { R"(["created",")" + box + R"(",2])", R"(ok {"type":"created","logicalBoxId":")" + box + R"(","generation":2})" },
        { R"(["created",")" + box + R"("])", "invalid length 1, expected struct variant CloudOperationOutcomeV1::Created with 2 elements" },
        { R"(["resumed",")" + box + R"(",")" + box + R"("])", "invalid length 2, expected 1 element in sequence" },
        { R"([])", "missing field `type`" },
        { R"({"type":"created"})", "missing field `logicalBoxId`" },
        { R"({"type":"exported","logicalBoxId":")" + box + R"(","exportId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","desktopDeviceId":")" + box + R"("})",
            "UUID must be canonical lowercase hyphenated form" },
        { R"({"type":"exported","logicalBoxId":")" + box + R"(","exportId":")" + box + R"(","desktopDeviceId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})",
            R"(ok {"type":"exported","logicalBoxId":")" + box + R"(","exportId":")" + box + R"(","desktopDeviceId":")" + box + R"("})" },
        { R"({"type":"resized","logicalBoxId":")" + box + R"(","sizeSlug":"s 1"})", "ProviderSlug must not contain control or whitespace characters" },
        { R"({"type":"updated","logicalBoxId":")" + box + R"(","version":"v1.2.3"})", "version must not have a leading v or V" },
        { "null", "invalid type: null, expected internally tagged enum CloudOperationOutcomeV1" },
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(read_as<CloudOperationOutcomeV1>(json, true), expected) << json;
}

} // namespace
} // namespace rovidar_urare::model
