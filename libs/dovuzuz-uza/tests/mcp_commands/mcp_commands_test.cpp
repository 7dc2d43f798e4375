// The MCP server commands' shared functions against the real keychain (scripts/test starts
// gnome-keyring) and the MCP manager's own snapshots.
#include "dovuzuz_uza/mcp_commands/mcp_commands.h"

#include <platform/codec/json_value.h>
#include <platform_test/log_capture.h>
#include <redozuv_ivadidad/keyring/items.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace dovuzuz_uza::mcp_commands {
namespace {

using namespace redozuv_ivadidad;
namespace keyring = redozuv_ivadidad::keyring;

McpServerSetting stdio_server(std::string name, std::vector<std::string> secret_env = {}, bool enabled = true)
{
    return McpServerSetting { .name = std::move(name), .enabled = enabled,
        .transport = StdioTransport { .command = "run", .args = {}, .env = {}, .secret_env = std::move(secret_env) }, .undeferred_roles = {}, .extra = {} };
}

McpServerSetting http_server(std::string name, HttpAuthSetting auth)
{
    std::string url = "https://mcp.test/" + name;
    return McpServerSetting { .name = std::move(name), .enabled = true, .transport = HttpTransport { .url = std::move(url), .auth = std::move(auth) },
        .undeferred_roles = {}, .extra = {} };
}

constexpr std::string_view kProject = "0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";

TEST(McpCommands, ProjectIdsSelectTheirScope)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> text;
        std::string error; // empty: parses
    };
    const Case cases[] = {
        {"none", std::nullopt, ""},
        {"hyphenated", std::string(kProject), ""},
        {"upper case", "0190A4B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B", ""},
        {"braces", "{0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b}", ""},
        {"urn", "urn:uuid:0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b", ""},
        {"digits", "0190a4b27c3d7e4f8a1b2c3d4e5f6a7b", ""},
        {"empty", "", "invalid project id ``"},
        {"name", "my project", "invalid project id `my project`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scope = parse_optional_project_id(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(scope);
            EXPECT_EQ(scope.error(), (SettingsIpcError { .code = SettingsIpcCode::Internal, .message = c.error }));
            continue;
        }
        ASSERT_TRUE(scope);
        if (c.text) {
            EXPECT_EQ(project_key(std::get<vaziror_ururu::mcp::McpScopeProject>(*scope).project_id), kProject);
        }
    }

    Settings settings;
    auto project = *parse_optional_project_id(std::string(kProject));
    EXPECT_TRUE(project_mcp_servers_for(settings, project).empty());
    EXPECT_TRUE(validate_scope_mcp_servers(settings, project));
    project_mcp_servers_ref(settings, project).push_back(stdio_server("a"));
    project_mcp_servers_ref(settings, project).push_back(stdio_server("a"));
    EXPECT_EQ(settings.project_mcp_servers.at(std::string(kProject)).size(), 2U);
    auto checked = validate_scope_mcp_servers(settings, project);
    ASSERT_FALSE(checked);
    EXPECT_EQ(mcp_error_to_ipc(checked.error()), (SettingsIpcError { .code = SettingsIpcCode::Validation, .message = "duplicate MCP server name `a`" }));
}

TEST(McpCommands, OauthTargetIsTheFirstServerOfThatName)
{
    const std::vector<McpServerSetting> servers = {
        stdio_server("local"), http_server("remote", AuthOauth { .scopes = {"read"} }), http_server("remote", AuthNone {})};
    EXPECT_EQ(mcp_oauth_target(servers, "remote"), (McpOauthTarget { .url = "https://mcp.test/remote", .scopes = {"read"} }));
    EXPECT_EQ(mcp_oauth_target(servers, "local").error().message, "MCP server `local` is not configured for OAuth");
    EXPECT_EQ(mcp_oauth_target(servers, "missing").error().message, "no MCP server named `missing` is configured");
}

TEST(McpCommands, StatusesFromTheManagersSnapshots)
{
    auto global = std::make_shared<vaziror_ururu::mcp::McpManager>();
    auto state = std::make_shared<vaziror_ururu::mcp::McpManagerState>();
    state->servers.emplace("up", vaziror_ururu::mcp::McpServerConnection {});
    state->failures = {{.server = "up", .error = "old failure", .needs_auth = false},
        {.server = "locked", .error = "authorization required", .needs_auth = true},
        {.server = "broken", .error = "spawn failed", .needs_auth = false},
        {.server = "off", .error = "spawn failed", .needs_auth = false}};
    global->publish(state);

    Settings settings;
    settings.mcp_servers = {stdio_server("up"), stdio_server("locked"), stdio_server("broken"), stdio_server("off", {}, false), stdio_server("new")};
    settings.project_mcp_servers["not-a-uuid"] = {stdio_server("p")};
    settings.project_mcp_servers[std::string(kProject)] = {stdio_server("q")};
    int lookups = 0;
    auto status = mcp_status(settings, global.get(), [&](const platform::Uuid&) {
        ++lookups;
        return std::shared_ptr<const vaziror_ururu::mcp::McpManager>();
    });
    EXPECT_EQ(lookups, 1);
    const McpServerStatuses expected_global = {
        {"up", {McpConnState::Connected, std::nullopt}}, {"locked", {McpConnState::NeedsAuth, "authorization required"}},
        {"broken", {McpConnState::Failed, "spawn failed"}}, {"off", {McpConnState::Disabled, std::nullopt}},
        {"new", {McpConnState::Connecting, std::nullopt}}};
    EXPECT_EQ(status.global, expected_global);
    EXPECT_EQ(status.projects.at("not-a-uuid").at("p").state, McpConnState::Connecting);

    McpStatus small { .global = {{"b", {McpConnState::Failed, "x"}}, {"a", {McpConnState::Connected, std::nullopt}}}, .projects = {} };
    EXPECT_EQ(encode_mcp_status_text(small),
        R"({"global":{"a":{"state":"connected"},"b":{"state":"failed","reason":"x"}},"projects":{}})");
    EXPECT_EQ(platform::codec::to_json_text(encode_mcp_status_value(small)),
        R"({"global":{"a":{"state":"connected"},"b":{"reason":"x","state":"failed"}},"projects":{}})");
    EXPECT_EQ(encode_mcp_status_text(mcp_status(Settings {}, nullptr, nullptr)), R"({"global":{},"projects":{}})");
}

class McpKeychain : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs a session bus with gnome-keyring: run through scripts/test";
    }
};

TEST_F(McpKeychain, SecretStatusReadsTheRealKeychain)
{
    const std::string project(kProject);
    const std::string server_key = "proj:" + project + ":args-status";
    ASSERT_TRUE(keyring::store_mcp_secret(server_key, "API_KEY", "s3cret"));
    EXPECT_EQ(mcp_secret_is_set(std::string("{" + project + "}"), "args-status", "API_KEY"), true);
    EXPECT_EQ(mcp_secret_is_set(project, "args-status", "OTHER"), false);
    EXPECT_EQ(mcp_secret_is_set(std::nullopt, "args-status", "API_KEY"), false); // the global server is another item
    EXPECT_EQ(mcp_secret_is_set(std::string("x"), "args-status", "API_KEY").error().message, "invalid project id `x`");
    auto bad_key = mcp_secret_is_set(std::nullopt, "args-status", "A|B");
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().code, SettingsIpcCode::Keychain);
    ASSERT_TRUE(keyring::delete_mcp_secret(server_key, "API_KEY"));
}

TEST_F(McpKeychain, RemovedServersLoseTheirItems)
{
    auto global = McpServerScope(vaziror_ururu::mcp::McpScopeGlobal {});
    ASSERT_TRUE(keyring::store_mcp_secret("args-headers", "X-One", "1"));
    ASSERT_TRUE(keyring::store_mcp_secret("args-headers", "X-Two", "2"));
    ASSERT_TRUE(keyring::persist_mcp_oauth_tokens("args-oauth", R"({"access_token":"t"})"));
    ASSERT_TRUE(keyring::store_mcp_secret("args-oauth", "X-One", "kept"));

    platform_test::LogCapture logs;
    delete_removed_mcp_server_secrets(global, http_server("args-headers", AuthHeaders { .headers = {}, .secret_headers = {"X-One", "X-Two"} }));
    delete_removed_mcp_server_secrets(global, http_server("args-oauth", AuthOauth {}));
    EXPECT_EQ(*keyring::read_mcp_secret("args-headers", "X-One"), std::nullopt);
    EXPECT_EQ(*keyring::read_mcp_secret("args-headers", "X-Two"), std::nullopt);
    EXPECT_EQ(*keyring::read_mcp_oauth_tokens("args-oauth"), std::nullopt);
    // An OAuth server has no secret names: its other items are not touched.
    auto kept = keyring::read_mcp_secret("args-oauth", "X-One");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->view(), "kept");
    ASSERT_TRUE(keyring::delete_mcp_secret("args-oauth", "X-One"));

    // A name the keychain refuses is logged and the loop goes on.
    delete_removed_mcp_server_secrets(global, stdio_server("args-stdio", {"BAD|NAME", "GOOD"}));
    EXPECT_EQ(logs.matching({"could not delete MCP secret on server removal", "args-stdio", "BAD|NAME"}).size(), 1U);
}

} // namespace
} // namespace dovuzuz_uza::mcp_commands
