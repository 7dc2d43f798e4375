#include "rovidar_urare/model/derived_ids.h"
#include "rovidar_urare/model/scalars.h"

#include <gtest/gtest.h>

#include <string>

namespace rovidar_urare::model {
namespace {

using platform::codec::decode_value;
using platform::codec::decode_whole_text;
using platform::codec::encode_to_text;
using platform::codec::parse_json_value;

// Decodes one JSON text with a codec twice, from the text and from its parsed value (the form
// buffered content takes), and checks both agree; answers the error's text without position, or
// the value written back.
template <typename Codec>
std::string both_ways(std::string_view json, const Codec& codec)
{
    auto from_text = decode_whole_text(json, codec);
    auto tree = parse_json_value(json);
    EXPECT_TRUE(tree.has_value()) << json;
    auto from_value = decode_value(*tree, codec);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << json;
    if (!from_text) {
        if (!from_value.has_value()) {
            EXPECT_EQ(from_text.error().detail, from_value.error().detail) << json;
        }
        return "error: " + from_text.error().detail;
    }
    std::string written = encode_to_text(*from_text, codec);
    if (from_value) {
        EXPECT_EQ(written, encode_to_text(*from_value, codec)) << json;
    }
    return written;
}

struct Case {
    std::string_view json;
    std::string_view expected; // the text written back, or "error: " and the message
};

TEST(CloudScalars, CanonicalAgainstLenientUuids)
{
    constexpr std::string_view kCanonicalText = "error: UUID must be canonical lowercase hyphenated form";
    const Case canonical[] = {
        { R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")" },
        { R"("00000000-0000-0000-0000-000000000000")", R"("00000000-0000-0000-0000-000000000000")" },
        { R"("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")", kCanonicalText },
        { R"("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}")", kCanonicalText },
        { R"("0f1e2d3c4b5a69788796a5b4c3d2e1f0")", kCanonicalText },
        { R"("urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")", kCanonicalText },
        { R"(7)", "error: invalid type: integer `7`, expected a string" },
        { R"(null)", "error: invalid type: null, expected a string" },
    };
    for (const auto& [json, expected] : canonical)
        EXPECT_EQ(both_ways(json, kCanonicalId), expected) << json;

    const Case lenient[] = {
        { R"("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")" },
        { R"("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}")", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")" },
        { R"("0f1e2d3c4b5a69788796a5b4c3d2e1f0")", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")" },
        { R"("urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")", R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")" },
        { R"(7)", "error: invalid type: integer `7`, expected a formatted UUID string" },
    };
    for (const auto& [json, expected] : lenient)
        EXPECT_EQ(both_ways(json, kLenientId), expected) << json;

    // Text that is no UUID at all: the parser's own words as a canonical id, prefixed as a lenient one.
    for (std::string_view json : { R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg")", R"("0f1e2d3c-4b5a-6978-8796")",
             R"("0f1e2d3c-4b5a-69788796-a5b4c3d2e1f0")" }) {
        std::string strict = both_ways(json, kCanonicalId);
        std::string loose = both_ways(json, kLenientId);
        EXPECT_TRUE(strict.starts_with("error: ")) << json;
        EXPECT_EQ(strict.find("canonical"), std::string::npos) << json;
        EXPECT_EQ(strict.find("UUID parsing failed"), std::string::npos) << json;
        EXPECT_EQ(loose, "error: UUID parsing failed: " + strict.substr(7)) << json;
    }

    // Map keys take the same checks.
    EXPECT_EQ(deserialize_canonical_uuid_key("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0").error().detail, kCanonicalText.substr(7));
    EXPECT_TRUE(deserialize_lenient_uuid_key("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0").has_value());
}

TEST(CloudScalars, UnixTimes)
{
    const Case millis[] = {
        { "0", "0" },
        { "1734480000000", "1734480000000" },
        { "9223372036854775807", "9223372036854775807" },
        { "-1", "error: UnixMillis must be nonnegative" },
        { "-9223372036854775808", "error: UnixMillis must be nonnegative" },
        { "9223372036854775808", "error: invalid value: integer `9223372036854775808`, expected i64" },
        { "1.5", "error: invalid type: floating point `1.5`, expected i64" },
        { "1e3", "error: invalid type: floating point `1000.0`, expected i64" },
        { R"("5")", R"(error: invalid type: string "5", expected i64)" },
        { "true", "error: invalid type: boolean `true`, expected i64" },
        { "null", "error: invalid type: null, expected i64" },
    };
    for (const auto& [json, expected] : millis)
        EXPECT_EQ(both_ways(json, kUnixMillis), expected) << json;
    EXPECT_EQ(both_ways("-1", kUnixSeconds), "error: UnixSeconds must be nonnegative");
    EXPECT_EQ(both_ways("1734480000", kUnixSeconds), "1734480000");
}

TEST(CloudScalars, ProviderSlugs)
{
    struct SlugCase {
        std::string text;
        std::string_view expected; // empty when accepted
    };
    const std::string two_byte = "\xc3\xa9";
    std::string two_byte_128;
    for (int i = 0; i < 128; ++i)
        two_byte_128 += two_byte;
    const SlugCase cases[] = {
        { "nyc3", "" },
        { "s-2vcpu-4gb-amd", "" },
        { "R\xc3\xa9gion", "" }, // non-ASCII letters and case are kept
        { std::string(255, 'a'), "" },
        { std::string(256, 'a'), "ProviderSlug must not exceed 255 UTF-8 bytes" },
        { two_byte_128, "ProviderSlug must not exceed 255 UTF-8 bytes" },
        { std::string(150, 'a') + " " + std::string(149, 'a'), "ProviderSlug must not exceed 255 UTF-8 bytes" },
        { "", "ProviderSlug must not be empty" },
        { "nyc 3", "ProviderSlug must not contain control or whitespace characters" },
        { "nyc3\n", "ProviderSlug must not contain control or whitespace characters" },
        { "nyc\xc2\xa0" "3", "ProviderSlug must not contain control or whitespace characters" },
        { "nyc\xc2\x85", "ProviderSlug must not contain control or whitespace characters" },
        { "nyc\x7f", "ProviderSlug must not contain control or whitespace characters" },
        { "nyc\xe3\x80\x80", "ProviderSlug must not contain control or whitespace characters" },
        { "nyc\xff", "ProviderSlug must not contain control or whitespace characters" },
    };
    for (const auto& [text, expected] : cases) {
        auto slug = validate_provider_slug(text);
        if (expected.empty()) {
            ASSERT_TRUE(slug.has_value()) << text;
            EXPECT_EQ(slug->text(), text);
        } else {
            ASSERT_FALSE(slug.has_value()) << text;
            EXPECT_EQ(display_text(slug.error()), expected) << text;
        }
    }
    // Through the decoders: the slug's text is the error's whole message.
    EXPECT_EQ(both_ways(R"("nyc3")", kProviderSlug), R"("nyc3")");
    EXPECT_EQ(both_ways(R"("")", kProviderSlug), "error: ProviderSlug must not be empty");
    EXPECT_EQ(both_ways(R"("a\tb")", kProviderSlug), "error: ProviderSlug must not contain control or whitespace characters");
    EXPECT_EQ(both_ways("3", kProviderSlug), "error: invalid type: integer `3`, expected a string");
}

TEST(CloudScalars, CanonicalVersions)
{
    const std::string sixty_four = "1.2.3-" + std::string(58, 'a');
    const std::string sixty_five = "v1.2.3 " + std::string(58, 'a');
    const struct {
        std::string text;
        std::string_view expected; // empty when accepted and written back unchanged; a prefix otherwise
    } cases[] = {
        { "1.2.5", "" },
        { "0.0.0", "" },
        { "1.2.3-beta.1", "" },
        { "1.2.3+build.7", "" },
        { "1.2.5-rc.1+build.5", "" },
        { "1.0.0-alpha-1+b-2", "" },
        { "18446744073709551615.0.0", "" },
        { sixty_four, "" },
        { sixty_five, "version exceeds 64 UTF-8 bytes" },
        { "", "version is empty" },
        { "v1.2.5", "version must not have a leading v or V" },
        { "V1.2.5", "version must not have a leading v or V" },
        { " 1.2.5", "version contains whitespace" },
        { "1.2.5 ", "version contains whitespace" },
        { "v 1", "version contains whitespace" },
        { "1.2.5\xe2\x80\xa8", "version contains whitespace" },
        { "1.2", "invalid semantic version: " },
        { "01.2.3", "invalid semantic version: " },
        { "1.2.3-01", "invalid semantic version: " },
        { "1.2.3-", "invalid semantic version: " },
        { "1.2.3+", "invalid semantic version: " },
        { "1.2.3.4", "invalid semantic version: " },
        { "1.2.3-a..b", "invalid semantic version: " },
        { "1.2.x", "invalid semantic version: " },
        { "18446744073709551616.0.0", "invalid semantic version: " },
    };
    for (const auto& [text, expected] : cases) {
        auto version = parse_canonical_version(text);
        if (expected.empty()) {
            ASSERT_TRUE(version.has_value()) << text << ": " << version.error().to_string();
            EXPECT_EQ(version->to_string(), text);
        } else {
            ASSERT_FALSE(version.has_value()) << text;
            EXPECT_TRUE(version.error().to_string().starts_with(expected)) << text << ": " << version.error().to_string();
            if (expected.ends_with(": ")) {
                EXPECT_GT(version.error().to_string().size(), expected.size()) << text;
            }
        }
    }
    EXPECT_EQ(both_ways(R"("1.2.3-rc.1")", kCanonicalVersion), R"("1.2.3-rc.1")");
    EXPECT_EQ(both_ways(R"("v1.2.3")", kCanonicalVersion), "error: version must not have a leading v or V");
    EXPECT_EQ(both_ways("1", kCanonicalVersion), "error: invalid type: integer `1`, expected a string");
}

TEST(CloudDerivedIds, OperationEventIdsArePinned)
{
    auto operation = *platform::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // The name the id is derived over, spelled out: any build with the same site derives these.
    std::string name = std::string(cloud_id_origin()) + "/cloud/operation-event/v1/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/step/3";
    EXPECT_EQ(operation_event_id(operation, 3), platform::uuid_v5(platform::kUuidNamespaceUrl, name));
    EXPECT_FALSE(cloud_id_origin().ends_with('/'));
    EXPECT_TRUE(cloud_id_origin().starts_with("https://"));
    if (cloud_id_origin() == "https://kestrovin.app") {
        EXPECT_EQ(operation_event_id(operation, 1).to_string(), "65d9c308-0a9a-5377-b255-a13ac5556d0e");
        EXPECT_EQ(operation_event_id(operation, 0).to_string(), "2cd43fff-0482-5e65-82c2-8dcd15241be4");
        EXPECT_EQ(operation_event_id(operation, 4294967295U).to_string(), "50840b3c-b733-569a-8506-a49d9123363d");
    }
    EXPECT_NE(operation_event_id(operation, 1), operation_event_id(operation, 2));
    EXPECT_EQ(operation_event_id(operation, 2), operation_event_id(operation, 2));
    EXPECT_EQ(operation_event_id(operation, 7).version(), 5);
}

} // namespace
} // namespace rovidar_urare::model
