// The settings and key commands through the real dispatcher over a host booted with its router and
// catalogs pointed at the fake OpenRouter (HTTPS on 127.0.0.1), against the session keychain the
// test wrapper unlocks: the settings document and presets, a save that asks about a role with a
// running agent and then moves it, and the OpenRouter key set, shown as set, probed, refused,
// replaced and deleted, with no key text in any captured log line.
#include "shell/dispatch_fixture.h"

#include <platform_test/http_server.h>
#include <platform_test/log_capture.h>
#include <redozuv_ivadidad/keyring/items.h>
#include <redozuv_ivadidad/settings.h>
#include <vudivir_iduz/settings_access/settings_access.h>
#include <zerudur_router/router/router.h>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;

struct FakeOpenRouterHost {
    platform_test::HttpTestServer server {platform_test::Transport::Tls};
    DispatchFixture fixture;

    FakeOpenRouterHost()
    {
        vudivir_iduz::state::HostBootOptions options;
        options.openrouter_base_url = server.url("");
        options.http_client_options.ca_bundle_path = server.ca_bundle_path();
        fixture.boot_with_host(std::move(options));
    }
};

bool keychain_reachable()
{
    auto present = redozuv_ivadidad::keyring::openrouter_key_present();
    return present.has_value();
}

CallOutcome settings_error(std::string_view code, std::string_view message)
{
    return CallOutcome {.ok = false, .json = "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}"};
}

// The session keychain is one for every test process the wrapper runs side by side, so everything
// that touches the OpenRouter key runs in this one test, in order.
void key_commands_from_set_to_delete()
{
    platform_test::LogCapture logs;
    FakeOpenRouterHost host;
    auto& fixture = host.fixture;
    auto& router = *fixture.state()->router;
    const std::string first = "sk-or-v1-firstsecretkey0000000000000000";
    const std::string second = "sk-or-v1-secondsecretkey000000000000000";
    const std::string long_key(513, 'k');
    const std::string padded_longest = "  " + std::string(512, 'm') + "  ";
    auto set = [](std::string_view key, std::string_view extra = {}) {
        return R"({"provider":"openrouter","key":")" + std::string(key) + "\"" + std::string(extra) + "}";
    };
    const std::string openrouter = R"({"provider":"openrouter"})";
    host.server.answer("GET", "/api/v1/key", {.status = 200, .body = R"({"data":{}})"});

    struct Case {
        std::string_view name;
        std::string command, arguments;
        CallOutcome expected;
    };
    const Case cases[] = {
        {"nothing stored to delete", "settings_secret_delete", openrouter, {true, "null"}},
        {"nothing stored", "settings_secret_status", openrouter, {true, "false"}},
        {"probe without a key", "settings_secret_probe", openrouter, {false, ""}},
        {"provider spelled otherwise", "settings_secret_set", R"({"provider":"OpenRouter","key":"k"})", settings_error("internal", "unsupported provider: OpenRouter")},
        {"provider with a blank", "settings_secret_status", R"({"provider":"openrouter "})", settings_error("internal", "unsupported provider: openrouter ")},
        {"blank key", "settings_secret_set", set("   "), settings_error("internal", "API key must not be empty")},
        {"513 bytes", "settings_secret_set", set(long_key), settings_error("internal", "API key must be at most 512 characters")},
        {"512 bytes with blanks around", "settings_secret_set", set(padded_longest), {true, "null"}},
        {"a stored key is not replaced unasked", "settings_secret_set", set(first),
            settings_error("internal", "OpenRouter API key already on file. Confirm overwrite before replacing it.")},
        {"replaced when confirmed", "settings_secret_set", set("  " + first + " ", R"(,"confirmOverwrite":true)"), {true, "null"}},
        {"stored", "settings_secret_status", openrouter, {true, "true"}},
        {"the key works", "settings_secret_probe", openrouter, {true, "null"}},
        {"no MCP servers", "mcp_status", "", {true, R"({"global":{},"projects":{}})"}},
        {"no MCP secret stored", "mcp_secret_status", R"({"server":"files","key":"TOKEN"})", {true, "false"}},
        {"an MCP project id that is no UUID", "mcp_secret_status", R"({"projectId":"x","server":"files","key":"TOKEN"})",
            settings_error("internal", "invalid project id `x`")},
        {"an MCP secret name with a bar", "mcp_secret_status", R"({"server":"files","key":"A|B"})",
            settings_error("keychain", "MCP secret key is invalid (empty, too long, or contains a forbidden character)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call(c.command, c.arguments);
        if (c.expected.json.empty()) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_TRUE(outcome.json.starts_with(R"({"code":"keychain",)")) << outcome.json;
        } else {
            EXPECT_EQ(outcome, c.expected);
        }
    }
    EXPECT_EQ(router.current_api_key()->view(), first);
    bool authorised = false;
    for (const auto& request : host.server.requests()) {
        for (const auto& [name, value] : request.headers)
            authorised = authorised || (request.path == "/api/v1/key" && name == "authorization" && value == "Bearer " + first);
    }
    EXPECT_TRUE(authorised);

    host.server.answer("GET", "/api/v1/key", {.status = 403, .body = "{\"error\":\"" + first + "\"}"});
    EXPECT_EQ(fixture.call("settings_secret_probe", openrouter),
        settings_error("internal", "OpenRouter rejected this key. Check that you pasted a normal API key — management keys cannot run model completions."));
    host.server.answer("GET", "/api/v1/key", {.status = 500, .body = "{}"});
    EXPECT_EQ(fixture.call("settings_secret_probe", openrouter),
        settings_error("internal", "OpenRouter answered the key check with HTTP 500. The key is saved and will be tried again in use."));
    EXPECT_EQ(fixture.call("settings_secret_set", set(second, R"(,"confirmOverwrite":true)")), (CallOutcome {true, "null"}));
    EXPECT_EQ(router.current_api_key()->view(), second);

    EXPECT_EQ(fixture.call("settings_secret_delete", openrouter), (CallOutcome {true, "null"}));
    EXPECT_EQ(fixture.call("settings_secret_status", openrouter), (CallOutcome {true, "false"}));
    EXPECT_TRUE(router.current_api_key()->empty());

    for (const auto& line : logs.lines()) {
        for (const auto& secret : {first, second, std::string(512, 'm')})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

void presets_and_a_save_with_a_decision_for_a_running_role()
{
    FakeOpenRouterHost host;
    auto& fixture = host.fixture;
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-settingssavekey000000000000").has_value());
    host.server.answer("GET", "/api/v1/models/p/tav-next/endpoints",
        {.body = R"({"data":{"endpoints":[{"tag":"fast/fp8","provider_name":"F","context_length":90000,"supported_parameters":["tools","reasoning"]}]}})"});
    host.server.answer("GET", "/api/v1/models", {.body = R"({"data":[{"id":"p/tav-next","name":"n","reasoning":{"supported_efforts":["low","high"]}}]})"});

    auto presets = fixture.call("settings_presets");
    ASSERT_TRUE(presets.ok) << presets.json;
    EXPECT_TRUE(presets.json.starts_with(R"([{"id":"minimum","name":)")) << presets.json;

    auto got = fixture.call("settings_get");
    ASSERT_TRUE(got.ok) << got.json;
    EXPECT_NE(got.json.find("\"permission_rules\""), std::string::npos);
    const auto before = fixture.state()->settings->read_settings();
    const std::string current_model = before.bindings.at(redozuv_ivadidad::ModelRole::Tav).model;

    // The document as read, saved back: nothing changed, nothing asked, no catalog consulted.
    auto endpoint_checks = [&] {
        std::size_t count = 0;
        for (const auto& request : host.server.requests())
            count += request.path == "/api/v1/models/p/tav-next/endpoints";
        return count;
    };
    EXPECT_EQ(fixture.call("settings_save", R"({"settings":)" + got.json + R"(,"choices":null})"),
        (CallOutcome {true, R"({"status":"saved","affectedChats":0,"deferredChats":0})"}));
    EXPECT_EQ(endpoint_checks(), 0u);

    // The root assistant's role moves to another model: its running conversation needs an answer.
    auto edited = before;
    edited.bindings.insert_or_assign(redozuv_ivadidad::ModelRole::Tav, redozuv_ivadidad::make_model_binding("p/tav-next", "fast/fp8"));
    auto document = redozuv_ivadidad::serialize_settings(edited);
    ASSERT_TRUE(document);
    EXPECT_EQ(fixture.call("settings_save", R"({"settings":)" + *document + "}"),
        (CallOutcome {true, R"({"status":"decisionNeeded","decisions":[{"role":"tav","currentModel":")" + current_model
                                + R"(","newModel":"p/tav-next","liveAgents":1,"parkedAgents":0}]})"}));
    EXPECT_EQ(fixture.state()->settings->read_settings(), before);
    EXPECT_EQ(fixture.call("settings_save", R"({"settings":)" + *document + R"(,"choices":{"tav":"moveAll"}})"),
        (CallOutcome {true, R"({"status":"saved","affectedChats":1,"deferredChats":1})"}));
    EXPECT_EQ(fixture.state()->settings->read_settings().bindings.at(redozuv_ivadidad::ModelRole::Tav).model, "p/tav-next");

    const struct {
        std::string_view name;
        std::string arguments, prefix;
    } refused[] = {
        {"no settings", "{}", "\"invalid args `settings` for command `settings_save`: command settings_save missing required key settings\""},
        {"an unknown role in the choices", R"({"settings":{},"choices":{"chef":"moveAll"}})", "\"invalid args `choices` for command `settings_save`: "},
        {"a choice that is no choice", R"({"settings":{},"choices":{"tav":"maybe"}})", "\"invalid args `choices` for command `settings_save`: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call("settings_save", c.arguments);
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.json.starts_with(c.prefix)) << outcome.json;
    }
    EXPECT_EQ(endpoint_checks(), 1u);

    // The catalogue commands over the same fake.
    const struct {
        std::string_view name;
        std::string command, arguments;
        CallOutcome expected;
    } catalogue[] = {
        {"endpoints", "settings_list_endpoints", R"({"model":"p/tav-next"})",
            {true, R"([{"tag":"fast/fp8","provider_name":"F","context_length":90000,"supports_tools":true,"supports_reasoning":true,"pricing_prompt":null,"pricing_completion":null,"max_completion_tokens":null,"data_policy":null}])"}},
        {"a slug that is no slug", "settings_list_endpoints", R"({"model":"no slug"})",
            settings_error("internal", "model slug must be 1–256 characters matching provider/model-id format, with at most one trailing :variant suffix")},
        {"a binding that resolves", "settings_validate_binding", R"({"role":"tav","binding":{"model":"p/tav-next","upstream":"FAST/fp8","effort":"HIGH"}})",
            {true, R"({"upstream":"fast/fp8","context_length":90000,"effort":"high"})"}},
        {"an upstream the model lacks", "settings_validate_binding", R"({"role":"tav","binding":{"model":"p/tav-next","upstream":"slow/x"}})",
            {false, R"({"code":"validation","message":"upstream slow/x not found for model p/tav-next","role":"tav","bindingCode":"upstream_not_found"})"}},
        {"an effort the model lacks", "settings_validate_binding", R"({"role":"tav","binding":{"model":"p/tav-next","upstream":"fast/fp8","effort":"max"}})",
            {false, R"x({"code":"validation","message":"model p/tav-next does not support reasoning effort \"max\" (supported: low, high)","role":"tav","bindingCode":"binding_rule"})x"}},
    };
    for (const auto& c : catalogue) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixture.call(c.command, c.arguments), c.expected);
    }
    auto models = fixture.call("settings_list_models");
    EXPECT_TRUE(models.ok && models.json.starts_with(R"([{"id":"p/tav-next","name":"n",)")) << models.json;

    static_cast<void>(redozuv_ivadidad::keyring::delete_openrouter_key());
    auto keyless = fixture.call("settings_list_endpoints", R"({"model":"p/tav-next"})");
    EXPECT_TRUE(keyless.json.starts_with(R"({"code":"keychain",)")) << keyless.json;
    EXPECT_TRUE(fixture.call("settings_list_models").ok);
}

TEST(SettingsCommands, KeysPresetsAndSavesAgainstTheKeychainAndTheFakeOpenRouter)
{
    if (!keychain_reachable())
        GTEST_SKIP() << "needs the test wrapper's session keychain";
    {
        SCOPED_TRACE("keys");
        key_commands_from_set_to_delete();
    }
    {
        SCOPED_TRACE("settings");
        presets_and_a_save_with_a_decision_for_a_running_role();
    }
}

} // namespace
} // namespace dovuzuz_uza::shell
