// Connecting OAuth-protected MCP servers from stored tokens, against an authorization server and an
// MCP endpoint of the test's own on 127.0.0.1.
#include "vaziror_ururu/mcp/oauth.h"

#include "platform/time.h"
#include "platform_test/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace vaziror_ururu::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MemoryTokenStore final : public McpTokenStore {
public:
    std::expected<std::optional<std::string>, std::string> load(std::string_view server) const override
    {
        std::lock_guard lock(mutex);
        ++loads;
        if (load_error)
            return std::unexpected(*load_error);
        auto found = records.find(std::string(server));
        if (found == records.end())
            return std::optional<std::string> {};
        return std::optional<std::string>(found->second);
    }
    std::expected<void, std::string> save(std::string_view server, std::string_view record) const override
    {
        std::lock_guard lock(mutex);
        records[std::string(server)] = std::string(record);
        return {};
    }
    std::string record(const std::string& server) const
    {
        std::lock_guard lock(mutex);
        return records.at(server);
    }

    mutable std::mutex mutex;
    mutable std::map<std::string, std::string> records;
    mutable int loads = 0;
    std::optional<std::string> load_error;
};

// An OAuth-protected MCP endpoint at /mcp with its authorization server on the same origin. The
// endpoint accepts only the current access token; the token endpoint trades the refresh token "r1"
// for the access token "fresh".
class OAuthMcpServer {
public:
    OAuthMcpServer()
    {
        server.answer("GET", "/.well-known/oauth-protected-resource/mcp",
            json_reply({{"resource", server.url("/mcp")}, {"authorization_servers", {server.url("/auth")}}}));
        server.answer("GET", "/.well-known/oauth-authorization-server/auth",
            json_reply({{"issuer", server.url("/auth")}, {"token_endpoint", server.url("/auth/token")},
                {"authorization_endpoint", server.url("/auth/authorize")}}));
        server.handle("POST", "/auth/token", [this](const platform_test::RecordedRequest& request) {
            if (request.body.find("grant_type=refresh_token") == std::string::npos || request.body.find("refresh_token=r1") == std::string::npos
                || request.body.find("client_id=client-1") == std::string::npos)
                return json_reply({{"error", "invalid_grant"}}, 400);
            set_valid_token("fresh");
            return json_reply({{"access_token", "fresh"}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"scope", "tools  read"}});
        });
        server.handle("POST", "/mcp", [this](const platform_test::RecordedRequest& request) {
            if (request.header("authorization") != "Bearer " + valid_token())
                return platform_test::Reply {.status = 401, .headers = {{"www-authenticate", "Bearer"}}};
            auto message = json::parse(request.body);
            if (!message.contains("id"))
                return platform_test::Reply {.status = 202};
            json result;
            if (message["method"] == "initialize") {
                if (reject_handshake)
                    return json_reply({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", -32600}, {"message", "not today"}}}});
                result = {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", json::object()}}}, {"serverInfo", {{"name", "t"}, {"version", "1"}}}};
            } else if (message["method"] == "tools/list") {
                result = {{"tools", {{{"name", "whoami"}, {"inputSchema", {{"type", "object"}}}}}}};
            } else {
                result = {{"content", {{{"type", "text"}, {"text", "ok"}}}}};
            }
            return json_reply({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}});
        });
    }

    static platform_test::Reply json_reply(const json& body, int status = 200)
    {
        return platform_test::Reply {.status = status, .body = body.dump(), .content_type = "application/json"};
    }

    void set_valid_token(std::string token)
    {
        std::lock_guard lock(m_mutex);
        m_valid_token = std::move(token);
    }
    std::string valid_token() const
    {
        std::lock_guard lock(m_mutex);
        return m_valid_token;
    }

    std::size_t count(std::string_view method, std::string_view path) const
    {
        std::size_t found = 0;
        for (const auto& request : server.requests())
            found += request.method == method && request.path == path ? 1 : 0;
        return found;
    }

    platform_test::HttpTestServer server;
    bool reject_handshake = false;

private:
    mutable std::mutex m_mutex;
    std::string m_valid_token = "current";
};

std::string stored_record(std::string_view access_token, std::optional<std::uint64_t> received_at, std::string_view expires_in = "3600")
{
    return fmt::format(R"({{"client_id":"client-1","token_response":{{"access_token":"{}","token_type":"Bearer","expires_in":{},"refresh_token":"r1"}},"token_received_at":{},"granted_scopes":["tools"]}})",
        access_token, expires_in, received_at ? std::to_string(*received_at) : "null");
}

std::expected<std::unique_ptr<McpClient>, McpError> connect(const OAuthMcpServer& fixture, std::shared_ptr<MemoryTokenStore> tokens,
    std::string_view server = "remote")
{
    auto url = fixture.server.url("/mcp");
    auto policy = egress::EgressPolicy::desktop().allow_url_host(url);
    auto http = build_mcp_http_client(policy, std::nullopt);
    if (!http)
        return std::unexpected(http.error());
    return connect_mcp_oauth_http(url, server, std::move(tokens), std::move(*http), {}, platform::Deadline::after(30s));
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(platform::now_epoch_seconds()); }

TEST(ConnectMcpOAuthHttp, ValidStoredTokensConnectWithoutRefreshing)
{
    OAuthMcpServer fixture;
    auto tokens = std::make_shared<MemoryTokenStore>();
    const auto original = stored_record("current", now_seconds());
    tokens->records["remote"] = original;
    auto client = connect(fixture, tokens);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    auto listed = (*client)->list_all_tools({}, platform::Deadline::after(30s));
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_EQ((*listed)[0]["name"], "whoami");
    EXPECT_EQ(fixture.count("POST", "/auth/token"), 0u);
    EXPECT_EQ(tokens->record("remote"), original) << "nothing is written when nothing was refreshed";

    // Discovery asked for the protected-resource document with the protocol version header.
    auto requests = fixture.server.requests();
    auto discovery = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/.well-known/oauth-protected-resource/mcp"; });
    ASSERT_NE(discovery, requests.end());
    EXPECT_EQ(discovery->header("mcp-protocol-version"), "2024-11-05");
}

TEST(ConnectMcpOAuthHttp, ExpiredAndRejectedTokensAreRefreshedAndPersisted)
{
    struct Case {
        std::string_view name;
        std::string record;
    };
    const Case cases[] = {
        // Known to have expired: refreshed before the first request.
        {"expired by the clock", stored_record("stale", now_seconds() - 7200)},
        // No time of receipt: used until the server refuses it, then refreshed and retried once.
        {"refused by the server", stored_record("stale", std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthMcpServer fixture;
        auto tokens = std::make_shared<MemoryTokenStore>();
        tokens->records["remote"] = c.record;
        auto client = connect(fixture, tokens);
        ASSERT_TRUE(client.has_value()) << client.error().to_string();
        EXPECT_EQ(fixture.count("POST", "/auth/token"), 1u);

        auto saved = read_stored_oauth_tokens(tokens->record("remote"));
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(saved->client_id, "client-1");
        EXPECT_EQ(saved->granted_scopes, (std::vector<std::string> {"tools", "read"})) << "split at every run of white space";
        ASSERT_TRUE(saved->token_received_at.has_value());
        EXPECT_GE(*saved->token_received_at, now_seconds() - 60);
        auto response = read_token_response(saved->token_response);
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->access_token, "fresh");
        EXPECT_EQ(response->refresh_token, "r1") << "a response without a refresh token keeps the old one";

        // Later requests use the refreshed token without another refresh.
        auto listed = (*client)->list_all_tools({}, platform::Deadline::after(30s));
        EXPECT_TRUE(listed.has_value());
        EXPECT_EQ(fixture.count("POST", "/auth/token"), 1u);
    }
}

TEST(ConnectMcpOAuthHttp, FailuresAndTheirErrors)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> record;
        std::optional<std::string> load_error;
        bool reject_handshake = false;
        bool without_metadata = false;
        std::string expected;
        bool expect_network = true;
    };
    const Case cases[] = {
        {"no stored record", std::nullopt, std::nullopt, false, false, "MCP server `remote` requires authorization", false},
        {"record is not JSON", "not json", std::nullopt, false, false, "MCP server `remote` requires authorization", false},
        {"token response null", R"({"client_id":"c","token_response":null})", std::nullopt, false, false,
            "MCP server `remote` requires authorization", false},
        {"token response without access token", R"({"client_id":"c","token_response":{"token_type":"Bearer"}})", std::nullopt, false, false,
            "MCP server `remote` requires authorization", false},
        {"token store fails", std::nullopt, "keychain read failed: locked", false, false,
            "MCP client failed to initialize: reading stored MCP OAuth tokens for `remote` failed: keychain read failed: locked", false},
        {"no authorization server metadata", stored_record("current", now_seconds()), std::nullopt, false, true,
            "MCP client failed to initialize: seeding MCP OAuth for `remote` failed: ", true},
        {"handshake rejected", stored_record("current", now_seconds()), std::nullopt, true, false,
            "MCP client failed to initialize: server error -32600: not today", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthMcpServer fixture;
        fixture.reject_handshake = c.reject_handshake;
        if (c.without_metadata)
            fixture.server.answer("GET", "/.well-known/oauth-authorization-server/auth", platform_test::Reply {.status = 404});
        auto tokens = std::make_shared<MemoryTokenStore>();
        if (c.record)
            tokens->records["remote"] = *c.record;
        tokens->load_error = c.load_error;
        auto client = connect(fixture, tokens);
        ASSERT_FALSE(client.has_value());
        auto text = client.error().to_string();
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
        EXPECT_EQ(client.error().kind == McpErrorKind::RequiresAuthorization, c.expected.starts_with("MCP server `remote` requires"));
        EXPECT_EQ(!fixture.server.requests().empty(), c.expect_network);
        if (c.record) {
            EXPECT_EQ(tokens->record("remote"), *c.record) << "a failed set-up leaves the record as it was";
        }
    }
}

TEST(ConnectMcpServerOAuth, NeedsATokenStoreBeforeAnyNetworkUse)
{
    OAuthMcpServer fixture;
    McpManagerState state;
    McpServerSpec spec {.name = "remote", .transport = McpHttpSpec {.url = fixture.server.url("/mcp"), .oauth = true}};
    auto connected = connect_mcp_server(spec, McpConnectContext {}, state, {}, platform::Deadline::after(30s));
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().to_string(), "MCP client failed to initialize: MCP server `remote` uses OAuth but no token store is configured");
    EXPECT_TRUE(fixture.server.requests().empty());

    // With a store, the server connects and its tools are recorded like any other server's.
    auto tokens = std::make_shared<MemoryTokenStore>();
    tokens->records["remote"] = stored_record("current", now_seconds());
    connected = connect_mcp_server(spec, McpConnectContext {.token_store = tokens}, state, {}, platform::Deadline::after(30s));
    ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
    EXPECT_TRUE(state.tools.contains("mcp__remote__whoami"));

    // Without tokens the failure is marked as needing authorization.
    McpManagerState other;
    auto empty = std::make_shared<MemoryTokenStore>();
    connected = connect_mcp_server(spec, McpConnectContext {.token_store = empty}, other, {}, platform::Deadline::after(30s));
    ASSERT_FALSE(connected.has_value());
    EXPECT_TRUE(failure_from_error("remote", connected.error()).needs_auth);
    EXPECT_TRUE(other.servers.empty());
}

} // namespace
} // namespace vaziror_ururu::mcp
