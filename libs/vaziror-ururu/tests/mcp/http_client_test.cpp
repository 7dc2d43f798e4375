#include "vaziror_ururu/mcp/http_client.h"

#include "platform_test/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vaziror_ururu::mcp {
namespace {

TEST(ValidateMcpServerUrl, RefusesUnparsableAndBlockedLiterals)
{
    auto widened = egress::EgressPolicy::desktop().allow_url_host("http://192.168.1.20:3000/mcp");
    EXPECT_TRUE(validate_mcp_server_url("http://192.168.1.20:3000/mcp", widened).has_value());

    auto blocked = validate_mcp_server_url("http://192.168.1.20:3000/mcp", egress::EgressPolicy::desktop());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().to_string(),
        "MCP client failed to initialize: egress to `192.168.1.20` (192.168.1.20) is blocked: the SSRF guard refuses "
        "non-public addresses (private/LAN, link-local, and cloud-metadata ranges — and loopback on the Cloud box, where "
        "the strict policy runs)");

    auto invalid = validate_mcp_server_url("definitely not a url", egress::EgressPolicy::desktop());
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(invalid.error().to_string().starts_with("MCP client failed to initialize: invalid MCP server URL `definitely not a url`: "))
        << invalid.error().to_string();
}

TEST(BuildMcpHttpClient, ChecksHeaderNamesAndValues)
{
    using Headers = std::map<std::string, std::string>;
    struct Case {
        std::string_view name;
        Headers headers;
        std::optional<std::string_view> error;
        std::vector<platform::HttpHeader> sent;
    };
    const Case cases[] = {
        {"line feed in a value", {{"X-Key", "a\nb"}}, "MCP client failed to initialize: invalid MCP header value for `X-Key`", {}},
        {"delete byte", {{"X-Key", "a\x7f"}}, "MCP client failed to initialize: invalid MCP header value for `X-Key`", {}},
        {"space in a name", {{"X Key", "v"}}, "MCP client failed to initialize: invalid MCP header name `X Key`: invalid HTTP header name", {}},
        {"tab and non-ASCII are fine", {{"X-Key", "a\tb é"}}, std::nullopt, {{"x-key", "a\tb é"}}},
        {"names equal but for case: later key wins", {{"X-Token", "upper"}, {"x-token", "lower"}}, std::nullopt, {{"x-token", "lower"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = build_mcp_http_client(egress::EgressPolicy::desktop(), c.headers);
        if (c.error) {
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error().to_string(), *c.error);
        } else {
            ASSERT_TRUE(client.has_value());
            EXPECT_EQ(client->default_headers(), c.sent);
        }
    }
    auto bare = build_mcp_http_client(egress::EgressPolicy::desktop(), std::nullopt);
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->default_headers().empty());
}

TEST(McpHttpClient, RedirectsAreCheckedAndBounded)
{
    platform_test::HttpTestServer server;
    for (int hop = 0; hop < 12; ++hop)
        server.answer("POST", fmt::format("/hop{}", hop), {.status = 307, .headers = {{"Location", fmt::format("/hop{}", hop + 1)}}});
    server.answer("POST", "/to-metadata", {.status = 302, .headers = {{"Location", "http://169.254.169.254/latest"}}});
    server.answer("POST", "/short", {.status = 308, .headers = {{"Location", "/end"}}});
    server.answer("POST", "/end", {.status = 200, .body = "{}", .content_type = "application/json"});

    auto client = build_mcp_http_client(egress::EgressPolicy::desktop(), std::map<std::string, std::string> {{"X-Key", "v"}});
    ASSERT_TRUE(client.has_value());
    auto post = [&](std::string_view path) {
        return client->open(platform::HttpRequest {.method = platform::HttpMethod::Post, .url = server.url(path), .body = "{}"}, {});
    };

    auto chain = post("/hop0");
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error(), "too many redirects");
    EXPECT_EQ(server.requests().size(), 10u) << "nine redirects followed, the tenth refused";

    auto metadata = post("/to-metadata");
    ASSERT_FALSE(metadata.has_value());
    EXPECT_NE(metadata.error().find("egress to `169.254.169.254`"), std::string::npos) << metadata.error();

    auto followed = post("/short");
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(followed->status(), 200);
    auto last = server.requests().back();
    EXPECT_EQ(last.path, "/end");
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.header("x-key"), "v");

    // A host name goes out pinned to what the guard resolved it to, and still arrives.
    auto named = client->open(
        platform::HttpRequest {.method = platform::HttpMethod::Post, .url = fmt::format("http://LocalHost:{}/short", server.port()), .body = "{}"}, {});
    ASSERT_TRUE(named.has_value()) << named.error();
    EXPECT_EQ(named->status(), 200);
    EXPECT_EQ(server.requests().back().header("host"), fmt::format("localhost:{}", server.port()));
}

} // namespace
} // namespace vaziror_ururu::mcp
