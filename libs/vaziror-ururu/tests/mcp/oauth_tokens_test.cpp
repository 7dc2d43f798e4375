#include "vaziror_ururu/mcp/oauth_tokens.h"

#include "platform/uuid.h"
#include "redozuv_ivadidad/keyring/items.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace vaziror_ururu::mcp {
namespace {

// A token store in memory, with a switch that makes writes fail.
class MemoryTokenStore final : public McpTokenStore {
public:
    std::expected<std::optional<std::string>, std::string> load(std::string_view server) const override
    {
        std::lock_guard lock(mutex);
        auto found = records.find(std::string(server));
        if (found == records.end())
            return std::optional<std::string> {};
        return std::optional<std::string>(found->second);
    }
    std::expected<void, std::string> save(std::string_view server, std::string_view record) const override
    {
        std::lock_guard lock(mutex);
        if (refuse_writes)
            return std::unexpected(std::string("keychain refused"));
        records[std::string(server)] = std::string(record);
        return {};
    }

    mutable std::mutex mutex;
    mutable std::map<std::string, std::string> records;
    bool refuse_writes = false;
};

TEST(StoredOAuthTokens, WritesTheFixedForm)
{
    StoredOAuthTokens record {.client_id = "c\"1", .token_response = R"({"token_type":"Bearer","access_token":"a"})"};
    EXPECT_EQ(write_stored_oauth_tokens(record),
        R"({"client_id":"c\"1","token_response":{"access_token":"a","token_type":"Bearer"},"token_received_at":null,"granted_scopes":[]})");
    record.token_received_at = 1700000000;
    record.granted_scopes = {"read", "write"};
    EXPECT_EQ(write_stored_oauth_tokens(record),
        R"({"client_id":"c\"1","token_response":{"access_token":"a","token_type":"Bearer"},"token_received_at":1700000000,"granted_scopes":["read","write"]})");
}

TEST(StoredOAuthTokens, ReadingRules)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<StoredOAuthTokens> expected; // nothing: unreadable
    };
    const Case cases[] = {
        {"members in any order, unknown skipped", R"({"granted_scopes":["s"],"extra":{"x":[1]},"token_response":{"a":1},"client_id":"c","token_received_at":5})",
            StoredOAuthTokens {.client_id = "c", .token_response = R"({"a":1})", .token_received_at = 5, .granted_scopes = {"s"}}},
        {"only the required members", R"({"client_id":"c","token_response":{}})", StoredOAuthTokens {.client_id = "c", .token_response = "{}"}},
        {"null time of receipt", R"({"client_id":"c","token_response":{},"token_received_at":null})",
            StoredOAuthTokens {.client_id = "c", .token_response = "{}"}},
        {"token response of any type", R"({"client_id":"c","token_response":"text"})",
            StoredOAuthTokens {.client_id = "c", .token_response = R"("text")"}},
        {"array form, four elements", R"(["c",{"k":"v"},null,["one"]])",
            StoredOAuthTokens {.client_id = "c", .token_response = R"({"k":"v"})", .granted_scopes = {"one"}}},
        {"array form, two elements", R"(["c",{}])", StoredOAuthTokens {.client_id = "c", .token_response = "{}"}},
        {"largest time of receipt", R"({"client_id":"c","token_response":{},"token_received_at":18446744073709551615})",
            StoredOAuthTokens {.client_id = "c", .token_response = "{}", .token_received_at = 18446744073709551615ULL}},
        {"duplicate member inside the token response is its own business", R"({"client_id":"c","token_response":{"a":1,"a":2}})",
            StoredOAuthTokens {.client_id = "c", .token_response = R"({"a":2})"}},
        {"not JSON", "not json", std::nullopt},
        {"missing client_id", R"({"token_response":{}})", std::nullopt},
        {"missing token_response", R"({"client_id":"c"})", std::nullopt},
        {"client_id twice", R"({"client_id":"c","client_id":"d","token_response":{}})", std::nullopt},
        {"client_id not a string", R"({"client_id":7,"token_response":{}})", std::nullopt},
        {"negative time of receipt", R"({"client_id":"c","token_response":{},"token_received_at":-1})", std::nullopt},
        {"fractional time of receipt", R"({"client_id":"c","token_response":{},"token_received_at":1.5})", std::nullopt},
        {"time of receipt past 64 bits", R"({"client_id":"c","token_response":{},"token_received_at":18446744073709551616})", std::nullopt},
        {"time of receipt as text", R"({"client_id":"c","token_response":{},"token_received_at":"5"})", std::nullopt},
        {"null granted scopes", R"({"client_id":"c","token_response":{},"granted_scopes":null})", std::nullopt},
        {"granted scope not a string", R"({"client_id":"c","token_response":{},"granted_scopes":[1]})", std::nullopt},
        {"array of one element", R"(["c"])", std::nullopt},
        {"array of five elements", R"(["c",{},null,[],1])", std::nullopt},
        {"a plain string", R"("c")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_stored_oauth_tokens(c.text);
        if (c.expected) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            EXPECT_FALSE(read.has_value());
        }
    }
}

TEST(StoredOAuthTokens, CredentialsNeedAnObjectTokenResponse)
{
    auto credentials = credentials_from_stored_tokens(
        R"({"client_id":"c","token_response":{"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r","scope":"x y"},"granted_scopes":["x"]})");
    ASSERT_TRUE(credentials.has_value()) << credentials.error();
    EXPECT_EQ(credentials->client_id, "c");
    EXPECT_EQ(credentials->token_received_at, 0u) << "an unknown time of receipt becomes 0";
    EXPECT_EQ(credentials->granted_scopes, std::vector<std::string> {"x"});
    EXPECT_EQ(credentials->token_response,
        (OAuthTokenResponse {.access_token = "a", .token_type = "Bearer", .expires_in = 60, .refresh_token = "r", .scope = "x y"}));

    for (std::string_view response : {"null", R"("text")", "[]", "{}", R"({"access_token":"a"})", R"({"access_token":1,"token_type":"Bearer"})"}) {
        SCOPED_TRACE(response);
        EXPECT_FALSE(credentials_from_stored_tokens(fmt::format(R"({{"client_id":"c","token_response":{}}})", response)).has_value());
    }
}

TEST(StoredOAuthTokens, ReadingErrorsNeverQuoteTheRecord)
{
    // The reading error is logged; a record cut off inside a token must not put the token there.
    for (std::string_view text : {R"({"client_id":"c","token_response":{"access_token":"secret-tok)", R"({"client_id":"c","token_response":{"access_token":"secret-tok","token_type":"B","expires_in":"secret-tok"}})"}) {
        SCOPED_TRACE(text);
        auto read = credentials_from_stored_tokens(text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().find("secret-tok"), std::string::npos) << read.error();
    }
}

McpOAuthCredentials sample_credentials(std::string access_token)
{
    return McpOAuthCredentials {.client_id = "client",
        .token_response = OAuthTokenResponse {.access_token = std::move(access_token), .token_type = "Bearer"},
        .granted_scopes = {"read"}};
}

TEST(McpCredentialStore, SavePersistsThenCachesAndClearKeepsTheRecord)
{
    auto tokens = std::make_shared<MemoryTokenStore>();
    McpCredentialStore store("files", tokens, sample_credentials("old"));
    EXPECT_EQ(store.load(), sample_credentials("old"));

    store.save(sample_credentials("new"));
    EXPECT_EQ(store.load(), sample_credentials("new"));
    EXPECT_EQ(tokens->records.at("files"),
        R"({"client_id":"client","token_response":{"access_token":"new","token_type":"Bearer"},"token_received_at":null,"granted_scopes":["read"]})");

    // A refused write still updates the session's credentials; the record keeps the older tokens.
    tokens->refuse_writes = true;
    store.save(sample_credentials("newer"));
    EXPECT_EQ(store.load(), sample_credentials("newer"));
    EXPECT_NE(tokens->records.at("files").find("\"new\""), std::string::npos);

    // Credentials without a token response are cached but never written.
    tokens->refuse_writes = false;
    store.save(McpOAuthCredentials {.client_id = "bare"});
    EXPECT_EQ(store.load()->client_id, "bare");
    EXPECT_NE(tokens->records.at("files").find("\"new\""), std::string::npos);

    store.clear();
    EXPECT_FALSE(store.load().has_value());
    EXPECT_TRUE(tokens->load("files").value().has_value()) << "clearing leaves the stored record alone";
}

// Against the real keychain (gnome-keyring, started by scripts/test around the tests).
class HostTokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs a session bus with gnome-keyring: run through scripts/test";
    }
};

TEST_F(HostTokenStoreTest, ScopesKeepDistinctItems)
{
    auto project = platform::parse_uuid("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9").value();
    const std::string name = "kv-oauth-test";
    const std::string project_key = "proj:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9:" + name;
    ASSERT_TRUE(redozuv_ivadidad::keyring::delete_mcp_oauth_tokens(name));
    ASSERT_TRUE(redozuv_ivadidad::keyring::delete_mcp_oauth_tokens(project_key));

    HostMcpTokenStore global(McpScopeGlobal {});
    HostMcpTokenStore scoped(McpScopeProject {.project_id = project});
    EXPECT_EQ(global.load(name).value(), std::nullopt);

    ASSERT_TRUE(scoped.save(name, R"({"client_id":"p"})"));
    ASSERT_TRUE(global.save(name, R"({"client_id":"g"})"));
    EXPECT_EQ(scoped.load(name).value(), R"({"client_id":"p"})");
    EXPECT_EQ(global.load(name).value(), R"({"client_id":"g"})");
    // The project record is the item "oauth|proj:<id>:<name>" of the MCP service.
    EXPECT_EQ(redozuv_ivadidad::keyring::read_mcp_oauth_tokens(project_key).value()->view(), R"({"client_id":"p"})");

    auto refused = global.save("bad|name", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MCP server name is invalid (empty, too long, or contains a forbidden character)");
    auto unreadable = global.load("bad|name");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "keychain read failed: MCP server name is invalid (empty, too long, or contains a forbidden character)");

    ASSERT_TRUE(redozuv_ivadidad::keyring::delete_mcp_oauth_tokens(name));
    ASSERT_TRUE(redozuv_ivadidad::keyring::delete_mcp_oauth_tokens(project_key));
}

} // namespace
} // namespace vaziror_ururu::mcp
