#include "dovuzuz_uza/args/settings_transfer.h"

#include <gtest/gtest.h>

namespace dovuzuz_uza::args {
namespace {

TEST(SettingsTransferResult, Cases)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view error;
    };
    const std::string id = R"("transferId":"0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b")";
    const std::string decision = R"({"role":"tav","currentBinding":["a","b"],"newBinding":["c","d"],"liveAgents":2,"parkedAgents":0,"extra":1})";
    const std::string omitted = R"("omittedSecretBearingMcpServers":[{"scope":{"type":"project","projectId":"p"},"name":"s"}])";
    const Case cases[] = {
        {"applied", R"({"type":"applied",)" + id + "," + omitted + "}", ""},
        {"decision needed", R"({"type":"decisionNeeded",)" + id + R"(,"decisions":[)" + decision + "]," + omitted + "}", ""},
        {"upper-case id", R"({"type":"applied","transferId":"0190A4B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B",)" + omitted + "}",
         "UUID must be canonical lowercase hyphenated form"},
        {"applied with decisions", R"({"type":"applied",)" + id + R"(,"decisions":[],)" + omitted + "}",
         "unknown field `decisions`, expected `transferId` or `omittedSecretBearingMcpServers`"},
        {"missing type", R"({)" + id + "}", "missing field `type`"},
        {"other type", R"({"type":"done"})", "unknown variant `done`, expected `decisionNeeded` or `applied`"},
        {"not an object", R"("applied")", "invalid type: string \"applied\", expected internally tagged enum SettingsTransferResultV1"},
        {"negative live agents", R"({"type":"decisionNeeded",)" + id + R"(,"decisions":[{"role":"tav","currentBinding":["a","b"],)"
             R"("newBinding":["c","d"],"liveAgents":-1,"parkedAgents":0}],"omittedSecretBearingMcpServers":[]})",
         "invalid value: integer `-1`, expected usize"},
        {"fractional parked agents", R"({"type":"decisionNeeded",)" + id + R"(,"decisions":[{"role":"tav","currentBinding":["a","b"],)"
             R"("newBinding":["c","d"],"liveAgents":1,"parkedAgents":1.5}],"omittedSecretBearingMcpServers":[]})",
         "invalid type: floating point `1.5`, expected usize"},
        {"global scope with another key", R"({"type":"applied",)" + id + R"(,"omittedSecretBearingMcpServers":[{"scope":{"type":"global","x":1},"name":"s"}]})",
         ""},
        {"project scope with another key", R"({"type":"applied",)" + id + R"(,"omittedSecretBearingMcpServers":[{"scope":{"type":"project","projectId":"p","x":1},"name":"s"}]})",
         "unknown field `x`, expected `projectId`"},
        {"project scope without id", R"({"type":"applied",)" + id + R"(,"omittedSecretBearingMcpServers":[{"scope":{"type":"project"},"name":"s"}]})",
         "missing field `projectId`"},
        {"applied as a short array", R"(["applied"])", "invalid length 0, expected struct variant SettingsTransferResultV1::Applied with 2 elements"},
        {"omitted server with another key", R"({"type":"applied",)" + id + R"(,"omittedSecretBearingMcpServers":[{"scope":{"type":"global"},"name":"s","why":1}]})",
         "unknown field `why`, expected `scope` or `name`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = platform::codec::parse_json_value(c.text);
        ASSERT_TRUE(value) << c.text;
        auto result = decode_settings_transfer_result(*value);
        EXPECT_EQ(result ? std::string() : result.error().detail, c.error);
    }
}

} // namespace
} // namespace dovuzuz_uza::args
