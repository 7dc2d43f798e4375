#include "rovidar_urare/model/ledger.h"

#include "model/record_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using test::read_as;

using platform::codec::parse_json_value;
using platform::codec::to_json_text;

platform::Uuid id(std::string_view text) { return *platform::parse_uuid(text); }

// One sample: the canonical compact text and the same record rendered from its value tree.
struct Sample {
    std::string_view text;
    std::string_view tree_text;
};

// Reads the sample's text in all three ways, writes it back in both forms, and checks the writers
// agree with each other and with the sample.
template <typename Record>
void round_trip(const Sample& sample)
{
    SCOPED_TRACE(std::string(sample.text));
    auto from_text = CloudCodec<Record>::from_text(sample.text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
    EXPECT_EQ(CloudCodec<Record>::to_text(*from_text), sample.text);
    JsonValue tree = CloudCodec<Record>::to_value_tree(*from_text);
    EXPECT_EQ(to_json_text(tree), sample.tree_text);
    EXPECT_EQ(tree, *parse_json_value(sample.text));
    auto from_tree = CloudCodec<Record>::from_value_tree(tree);
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error().to_string();
    EXPECT_EQ(*from_tree, *from_text);
    auto from_content = CloudCodec<Record>::from_content(tree);
    ASSERT_TRUE(from_content.has_value()) << from_content.error().to_string();
    EXPECT_EQ(*from_content, *from_text);
}

struct Edge {
    std::string_view json;
    std::string_view expected;
};

TEST(CloudLedgerRecords, RoundTripInBothWriters)
{
    round_trip<Revision>({ R"({"logicalClock":7,"controllerDeviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})",
        R"({"controllerDeviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","logicalClock":7})" });
    round_trip<ProviderResourceRef>({ R"({"type":"droplet","id":1,"generation":2})", R"({"generation":2,"id":1,"type":"droplet"})" });
    round_trip<ProviderResourceRef>({ R"({"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})",
        R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","type":"volume"})" });
    round_trip<ProviderResourceRef>({ R"({"type":"dropletAction","dropletId":3,"actionId":18446744073709551615})",
        R"({"actionId":18446744073709551615,"dropletId":3,"type":"dropletAction"})" });
    round_trip<ProviderResourceRef>({ R"({"type":"volumeAction","volumeId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","actionId":9})",
        R"({"actionId":9,"type":"volumeAction","volumeId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})" });
    round_trip<ResizeReadinessRecorded>(
        { R"({"logicalBoxId":"11111111-2222-4333-8444-555555555555","operationId":"66666666-7777-4888-9999-aaaaaaaaaaaa","preQuiesceSeq":41,"expectedGeneration":2,"deadline":1734480300000,"controllerDeviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})",
            R"({"controllerDeviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","deadline":1734480300000,"expectedGeneration":2,"logicalBoxId":"11111111-2222-4333-8444-555555555555","operationId":"66666666-7777-4888-9999-aaaaaaaaaaaa","preQuiesceSeq":41})" });
    round_trip<ProviderFailureDetailV1>({ R"({"errorSlug":"too_many_requests","httpStatus":429,"requestId":"r-1","retryAt":1734480000})",
        R"({"errorSlug":"too_many_requests","httpStatus":429,"requestId":"r-1","retryAt":1734480000})" });
    round_trip<ProviderFailureDetailV1>(
        { R"({"errorSlug":null,"httpStatus":null,"requestId":null,"retryAt":null})", R"({"errorSlug":null,"httpStatus":null,"requestId":null,"retryAt":null})" });
    round_trip<ExportFileErrorV1>({ R"({"code":"notFound","redactedDetail":"export destination is not open"})",
        R"({"code":"notFound","redactedDetail":"export destination is not open"})" });
    // Escapes: line feed, tab, quotation mark, backslash, U+001F, slash and an accented letter.
    round_trip<ExportFileErrorV1>({ "{\"code\":\"writeFailed\",\"redactedDetail\":\"a\\nb\\tc\\\"d\\\\e\\u001f/\xc3\xa9\"}",
        "{\"code\":\"writeFailed\",\"redactedDetail\":\"a\\nb\\tc\\\"d\\\\e\\u001f/\xc3\xa9\"}" });
}

TEST(CloudLedgerRecords, ProviderResourceRefEdges)
{
    const Edge text_cases[] = {
        { R"({"type":"volume","id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})", R"(ok {"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})" },
        { R"({"type":"volume","id":"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"})", R"(ok {"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})" },
        { R"({"type":"volume","id":"urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})", R"(ok {"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})" },
        { R"({"type":"volume","id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})", R"(ok {"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})" },
        { R"({"type":"droplet","id":1,"generation":2,"name":"box"})", R"(ok {"type":"droplet","id":1,"generation":2})" },
        { R"({"id":1,"generation":2,"type":"droplet"})", R"(ok {"type":"droplet","id":1,"generation":2})" },
        { R"({"type":"droplet","id":1})", "missing field `generation`" },
        { R"({"type":"droplet"})", "missing field `id`" },
        { R"({"type":"dropletAction","dropletId":1,"actionId":-1})", "invalid value: integer `-1`, expected u64" },
        { R"({"type":"dropletAction","dropletId":1,"actionId":"5"})", R"(invalid type: string "5", expected u64)" },
        { R"({"type":"Droplet","id":1,"generation":2})", "unknown variant `Droplet`, expected one of `droplet`, `volume`, `dropletAction`, `volumeAction`" },
        { R"(["volume","0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"])", R"(ok {"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})" },
        { R"(["droplet",1])", "invalid length 1, expected struct variant ProviderResourceRef::Droplet with 2 elements" },
        { R"([])", "missing field `type`" },
        { R"({"id":1})", "missing field `type`" },
        { R"({"type":"droplet","type":"volume","id":1})", "duplicate field `type`" },
        { R"(null)", "invalid type: null, expected internally tagged enum ProviderResourceRef" },
        { R"({"type":1,"dropletId":1,"actionId":2})", "invalid type: integer `1`, expected variant identifier" },
    };
    for (const auto& [json, expected] : text_cases)
        EXPECT_EQ(read_as<ProviderResourceRef>(json, false), expected) << json;

    // Inside another union's variant the tag may be a position.
    const Edge content_cases[] = {
        { R"({"type":2,"dropletId":1,"actionId":2})", R"(ok {"type":"dropletAction","dropletId":1,"actionId":2})" },
        { R"([1,"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"])", R"(ok {"type":"volume","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})" },
        { R"({"type":4,"id":1})", "invalid value: integer `4`, expected variant index 0 <= i < 4" },
        { R"({"type":-1,"id":1})", "invalid type: integer `-1`, expected variant identifier" },
        { R"({"type":true,"id":1})", "invalid type: boolean `true`, expected variant identifier" },
        { R"(["droplet",1,2,3])", "invalid length 3, expected 2 elements in sequence" },
    };
    for (const auto& [json, expected] : content_cases)
        EXPECT_EQ(read_as<ProviderResourceRef>(json, true), expected) << json;

    // Lists compare in order.
    std::vector<ProviderResourceRef> one { DropletRef { 1, 1 }, VolumeRef { id("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") } };
    std::vector<ProviderResourceRef> other { one[1], one[0] };
    EXPECT_NE(one, other);
}

TEST(CloudLedgerRecords, ResizeReadinessEdges)
{
    const std::string base = R"("operationId":"66666666-7777-4888-9999-aaaaaaaaaaaa","preQuiesceSeq":41,"expectedGeneration":2,)";
    const struct {
        std::string json;
        std::string_view expected;
    } cases[] = {
        { R"({"logicalBoxId":"11111111-2222-4333-8444-555555555555",)" + base + R"("deadline":0,"controllerDeviceId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","extra":[1]})",
            "ok" },
        { R"({"logicalBoxId":"AAAAAAAA-2222-4333-8444-555555555555",)" + base + R"("deadline":0,"controllerDeviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})",
            "UUID must be canonical lowercase hyphenated form" },
        { R"({"logicalBoxId":"11111111-2222-4333-8444-555555555555",)" + base + R"("deadline":-1,"controllerDeviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})",
            "UnixMillis must be nonnegative" },
        { R"({"logicalBoxId":"11111111-2222-4333-8444-555555555555","operationId":"66666666-7777-4888-9999-aaaaaaaaaaaa","preQuiesceSeq":null,"expectedGeneration":2,"deadline":0,"controllerDeviceId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})",
            "invalid type: null, expected u64" },
        { R"({"logicalBoxId":"11111111-2222-4333-8444-555555555555",)" + base + R"("deadline":0})", "missing field `controllerDeviceId`" },
        { R"(["11111111-2222-4333-8444-555555555555","66666666-7777-4888-9999-aaaaaaaaaaaa",41,2,0])",
            "invalid length 5, expected struct ResizeReadinessRecorded with 6 elements" },
    };
    for (const auto& [json, expected] : cases) {
        for (bool content : { false, true }) {
            std::string got = read_as<ResizeReadinessRecorded>(json, content);
            EXPECT_EQ(expected == "ok" ? got.substr(0, 2) : got, expected) << json;
        }
    }
    auto note = CloudCodec<ResizeReadinessRecorded>::from_text(
        R"({"logicalBoxId":"11111111-2222-4333-8444-555555555555",)" + base + R"("deadline":0,"controllerDeviceId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})");
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->controller_device_id.to_string(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

TEST(CloudLedgerRecords, ProviderFailureAndExportFileErrorEdges)
{
    const Edge detail_cases[] = {
        { R"({})", R"(ok {"errorSlug":null,"httpStatus":null,"requestId":null,"retryAt":null})" },
        { R"({"httpStatus":404,"extra":null})", "unknown field `extra`, expected one of `errorSlug`, `httpStatus`, `requestId`, `retryAt`" },
        { R"({"httpStatus":65535})", R"(ok {"errorSlug":null,"httpStatus":65535,"requestId":null,"retryAt":null})" },
        { R"({"httpStatus":65536})", "invalid value: integer `65536`, expected u16" },
        { R"({"httpStatus":-1})", "invalid value: integer `-1`, expected u16" },
        { R"({"httpStatus":1.5})", "invalid type: floating point `1.5`, expected u16" },
        { R"({"httpStatus":"404"})", R"(invalid type: string "404", expected u16)" },
        { R"({"retryAt":0})", R"(ok {"errorSlug":null,"httpStatus":null,"requestId":null,"retryAt":0})" },
        { R"({"retryAt":-1})", "UnixSeconds must be nonnegative" },
        { R"({"errorSlug":"Not-Found9"})", R"(ok {"errorSlug":"Not-Found9","httpStatus":null,"requestId":null,"retryAt":null})" },
        { R"([null,404,null,null])", R"(ok {"errorSlug":null,"httpStatus":404,"requestId":null,"retryAt":null})" },
        { R"([null,404,null])", "invalid length 3, expected struct ProviderFailureDetailV1 with 4 elements" },
        { R"([null,404,null,null,null])", "invalid length 5, expected 4 elements in sequence" },
    };
    for (const auto& [json, expected] : detail_cases) {
        EXPECT_EQ(read_as<ProviderFailureDetailV1>(json, true), expected) << json;
        EXPECT_EQ(read_as<ProviderFailureDetailV1>(json, false), expected) << json;
    }

    const Edge export_cases[] = {
        { R"({"code":"notFound","redactedDetail":"x","extra":1})", R"(ok {"code":"notFound","redactedDetail":"x"})" },
        { R"({"redactedDetail":"x"})", "missing field `code`" },
        { R"({})", "missing field `code`" },
        { R"({"code":"notFound"})", "missing field `redactedDetail`" },
        { R"({"code":{"notFound":null},"redactedDetail":"x"})", R"(ok {"code":"notFound","redactedDetail":"x"})" },
        { R"({"code":"NotFound","redactedDetail":"x"})",
            "unknown variant `NotFound`, expected one of `downloadsUnavailable`, `invalidPath`, `pathEscape`, `alreadyExists`, "
            "`collisionExhausted`, `registryFailed`, `createFailed`, `writeFailed`, `syncFailed`, `renameFailed`, `cleanupFailed`, "
            "`framingMismatch`, `notFound`" },
        { R"(["createFailed","export partial file could not be created"])",
            R"(ok {"code":"createFailed","redactedDetail":"export partial file could not be created"})" },
    };
    for (const auto& [json, expected] : export_cases)
        EXPECT_EQ(read_as<ExportFileErrorV1>(json, true), expected) << json;
    EXPECT_NE(read_as<ExportFileErrorV1>(R"({"code":12,"redactedDetail":"x"})", true).substr(0, 2), "ok");

    // Every code round-trips under its lower camel case name.
    for (std::size_t code = 0; code < 13; ++code) {
        ExportFileErrorV1 error { static_cast<ExportFileErrorCodeV1>(code), "d" };
        auto back = CloudCodec<ExportFileErrorV1>::from_content(CloudCodec<ExportFileErrorV1>::to_value_tree(error));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, error);
    }
    EXPECT_EQ(debug_text({ ExportFileErrorCodeV1::NotFound, "export destination is \"not\" open" }),
        R"(ExportFileErrorV1 { code: NotFound, redacted_detail: "export destination is \"not\" open" })");
}

} // namespace
} // namespace rovidar_urare::model
