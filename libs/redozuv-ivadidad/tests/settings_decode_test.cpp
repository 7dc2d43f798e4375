// The settings types decoded from parsed values by their field tables: the exact texts of each
// failure, the missing-key values, and where an argument is stricter than the file loader.
#include "redozuv_ivadidad/settings_decode.h"

#include <platform/codec/value_decode.h>
#include <platform_test/files.h>
#include <platform_test/temp_dir.h>

#include <gtest/gtest.h>

namespace redozuv_ivadidad::settings_decode {
namespace {

JsonValue parse(std::string_view text)
{
    auto value = platform::codec::parse_json_value(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

// "" when the text decodes, else the decoder's message.
template <typename Decode>
std::string failure_of(Decode decode, std::string_view text)
{
    auto decoded = decode(parse(text));
    return decoded ? std::string() : decoded.error().detail;
}

TEST(SettingsDecode, ModelBindingCases)
{
    struct Case {
        std::string_view name, input, error;
    };
    const Case cases[] = {
        {"two keys", R"({"model":"m","upstream":"u"})", ""},
        {"extra key and null effort", R"({"model":"m","upstream":"u","effort":null,"kind":"xai_plan","note":[1]})", ""},
        {"kind as a one-key map", R"({"model":"m","upstream":"u","kind":{"kimi_plan":null}})", ""},
        {"array of two", R"(["m","u"])", ""},
        {"array of four", R"(["m","u","high","minimax_plan"])", ""},
        {"missing both", R"({"upstream2":"u"})", "missing field `model`"},
        {"missing upstream", R"({"model":"m"})", "missing field `upstream`"},
        {"model not a string", R"({"model":1,"upstream":"u"})", "invalid type: integer `1`, expected a string"},
        {"empty array", R"([])", "invalid length 0, expected struct ModelBinding with 4 elements"},
        {"array of one", R"(["m"])", "invalid length 1, expected struct ModelBinding with 4 elements"},
        {"array of five", R"(["m","u",null,"openrouter",1])", "invalid length 5, expected 4 elements in sequence"},
        {"a string", R"("m")", "invalid type: string \"m\", expected struct ModelBinding"},
        {"null", R"(null)", "invalid type: null, expected struct ModelBinding"},
        {"kind in other case", R"({"model":"m","upstream":"u","kind":"Kimi_plan"})",
         "unknown variant `Kimi_plan`, expected one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, `minimax_plan`"},
        {"kind map with two keys", R"({"model":"m","upstream":"u","kind":{"kimi_plan":null,"xai_plan":null}})",
         "invalid value: map, expected map with a single key"},
        {"kind map with content", R"({"model":"m","upstream":"u","kind":{"kimi_plan":1}})", "invalid type: integer `1`, expected unit variant"},
        {"kind as a number", R"({"model":"m","upstream":"u","kind":3})", "invalid type: integer `3`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(decode_model_binding, c.input), c.error);
    }
    auto binding = decode_model_binding(parse(R"({"model":"m","upstream":"u","effort":null,"kind":"xai_plan","note":[1]})"));
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->kind, EndpointKind::XaiPlan);
    EXPECT_FALSE(binding->effort);
    // Written back by the same table: only the keys that carry something.
    EXPECT_EQ(encode_model_binding_text(*decode_model_binding(parse(R"({"model":"m","upstream":"u"})"))), R"({"model":"m","upstream":"u"})");
    EXPECT_EQ(encode_model_binding_text(*binding), R"({"model":"m","upstream":"u","kind":"xai_plan"})");
}

TEST(SettingsDecode, RepeatedKeyIsADuplicateInTextButKeepsTheLastInAValue)
{
    constexpr std::string_view text = R"({"model":"a","upstream":"u","model":"b"})";
    auto from_text = decode_model_binding_text(text);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().detail, "duplicate field `model`");
    auto from_value = decode_model_binding(parse(text));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->model, "b");
}

TEST(SettingsDecode, WakeDirectiveCases)
{
    struct Case {
        std::string_view name, input, error;
    };
    const Case cases[] = {
        {"tag after the field", R"({"outgoing":{"model":"m","upstream":"u"},"kind":"clear"})", ""},
        {"set", R"({"kind":"set","binding":["a","b"],"outgoing":["c","d"]})", ""},
        {"array form", R"(["pin",["a","b"]])", ""},
        {"capital tag", R"({"kind":"Set"})", "unknown variant `Set`, expected one of `clear`, `pin`, `set`"},
        {"missing tag", R"({"binding":["a","b"]})", "missing field `kind`"},
        {"empty array", R"([])", "missing field `kind`"},
        {"tag not a string", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {"clear with binding", R"({"kind":"clear","binding":["a","b"]})", "missing field `outgoing`"},
        {"set with outgoing only", R"({"kind":"set","outgoing":["a","b"]})", "missing field `binding`"},
        {"pin without upstream", R"({"kind":"pin","binding":{"model":"m"}})", "missing field `upstream`"},
        {"array too short", R"(["set",["a","b"]])", "invalid length 1, expected struct variant WakeBindingDirective::Set with 2 elements"},
        {"array too long", R"(["pin",["a","b"],["c","d"]])", "invalid length 2, expected 1 element in sequence"},
        {"a string", R"("set")", "invalid type: string \"set\", expected internally tagged enum WakeBindingDirective"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(decode_wake_directive, c.input), c.error);
    }
    auto set = decode_wake_directive(parse(R"({"kind":"set","binding":["a","b"],"outgoing":["c","d"]})"));
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, WakeBindingDirective(WakeSet {.binding = make_model_binding("a", "b"), .outgoing = make_model_binding("c", "d")}));
}

TEST(SettingsDecode, McpServerCases)
{
    struct Case {
        std::string_view name, input, error;
    };
    const Case cases[] = {
        {"stdio with a command only", R"({"name":"s","transport":{"kind":"stdio","command":"run"}})", ""},
        {"http without auth", R"({"name":"s","transport":{"kind":"http","url":"https://x"}})", ""},
        {"none auth with other keys", R"({"name":"s","transport":{"kind":"http","url":"u","auth":{"mode":"none","x":1}}})", ""},
        {"an array", R"(["s"])", "invalid type: sequence, expected struct McpServerSetting"},
        {"no name first", R"({"transport":{"kind":"stdio"}})", "missing field `command`"},
        {"no name", R"({"transport":{"kind":"stdio","command":"c"}})", "missing field `name`"},
        {"no transport", R"({"name":"s"})", "missing field `transport`"},
        {"enabled as text", R"({"name":"s","enabled":"yes","transport":{"kind":"stdio","command":"c"}})",
         "invalid type: string \"yes\", expected a boolean"},
        {"capital kind", R"({"name":"s","transport":{"kind":"HTTP","url":"u"}})", "unknown variant `HTTP`, expected `stdio` or `http`"},
        {"auth mode", R"({"name":"s","transport":{"kind":"http","url":"u","auth":{"mode":"basic"}}})",
         "unknown variant `basic`, expected one of `none`, `headers`, `oauth`"},
        {"stdio array without command", R"({"name":"s","transport":["stdio"]})",
         "invalid length 0, expected struct variant McpTransportSetting::Stdio with 4 elements"},
        {"env value not text", R"({"name":"s","transport":{"kind":"stdio","command":"c","env":{"A":1}}})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(decode_mcp_server, c.input), c.error);
    }
    auto server = decode_mcp_server(parse(R"({"note":{"b":1,"a":2},"name":"s","transport":{"kind":"http","url":"u"},"z":true})"));
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->enabled);
    EXPECT_TRUE(server->undeferred_roles.empty());
    EXPECT_EQ(std::get<HttpTransport>(server->transport).auth, HttpAuthSetting(AuthNone {}));
    const std::map<std::string, std::string> extra = {{"note", R"({"a":2,"b":1})"}, {"z", "true"}};
    EXPECT_EQ(server->extra, extra);
}

TEST(SettingsDecode, EmptyDocumentIsNotTheFirstStartDefaults)
{
    auto settings = decode_settings(parse("{}"));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->bindings.empty());
    EXPECT_TRUE(settings->permission_rules.empty());
    EXPECT_FALSE(settings->permission_rules_seeded);
    EXPECT_EQ(settings->permission_mode, PermissionMode::Auto);
    EXPECT_TRUE(settings->observer_enabled);
    EXPECT_FALSE(settings->allow_provider_fallback);
    EXPECT_FALSE(settings->kimi_device_id);
    EXPECT_FALSE(settings->applied_preset);
    EXPECT_NE(*settings, Settings::defaults());
}

TEST(SettingsDecode, DocumentCases)
{
    struct Case {
        std::string_view name, input, error;
    };
    const Case cases[] = {
        {"null", "null", "invalid type: null, expected struct Settings"},
        {"array", "[]", "invalid type: sequence, expected struct Settings"},
        {"nullable keys null", R"({"applied_preset":null,"kimi_device_id":null})", ""},
        {"accept_all", R"({"permission_mode":"accept_all"})", ""},
        {"capital Auto", R"({"permission_mode":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `rules_only`, `accept_all`"},
        {"null boolean", R"({"permission_rules_seeded":null})", "invalid type: null, expected a boolean"},
        {"first bad member in byte order", R"({"observer_enabled":null,"allow_provider_fallback":"x"})",
         "invalid type: string \"x\", expected a boolean"},
        {"unknown role", R"({"bindings":{"wizard":["m","u"]}})", "unknown variant `wizard`, expected one of `tav`, `orchestrator`, "
            "`leader`, `planner`, `designer`, `implementer`, `researcher`, `design_reviewer`, `plan_reviewer`, `auditor`, `inspector`, "
            "`tester`, `party_pooper`, `detective`, `documenter`, `ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, `plan_verifier`, "
            "`design_verifier`, `explorer`, `cheap_coder`, `audit_runner`, `adjudicator`, `workflow_reviewer`, `custom_agent`, `observer`, "
            "`consolidator`, `auto_mode_safety`"},
        {"bad rule", R"({"permission_rules":[{"mode":"allow"}]})", "unknown variant `allow`, expected `deny` or `ask`"},
        {"rule as short array", R"({"permission_rules":[["id","Bash"]]})", ""},
        {"bad saved setup", R"({"saved_setups":[{"name":"n"}]})", "missing field `bindings`"},
        {"setup as array", R"({"saved_setups":[["n",{}]]})", "invalid type: sequence, expected struct SavedSetup"},
        {"project server", R"({"project_mcp_servers":{"p":[{"name":"s"}]}})", "missing field `transport`"},
        {"preset without id", R"({"applied_preset":{"bindings":{}}})", "missing field `id`"},
        {"committed ids", R"({"committed_role_binding_transactions":{"tav":["a",1]}})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(decode_settings, c.input), c.error);
    }
    auto settings = decode_settings(parse(R"({"future_key":{"nested":[1,{"b":2}]},"bindings":{"tav":["m","u"]}})"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->extra.at("future_key"), R"({"nested":[1,{"b":2}]})");
    EXPECT_EQ(settings->bindings.at(ModelRole::Tav), make_model_binding("m", "u"));
    EXPECT_EQ(settings->bindings.size(), 1U);
}

// The file loader reads `bindings` by its tolerant rule and skips a role it does not know; the same
// document given to the strict decoder is refused.
TEST(SettingsDecode, UnknownRoleIsSkippedByTheLoaderButRefusedAsAValue)
{
    constexpr std::string_view document = R"({"bindings":{"wizard":{"model":"m","upstream":"u"}},"permission_rules_seeded":true})";
    platform_test::TempDir dir;
    platform_test::write_file(settings_file_path(dir.path()), document);
    auto loaded = Settings::load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_EQ(loaded->binding_notes.size(), 1U);
    EXPECT_EQ(loaded->binding_notes[0].subject, "wizard");
    EXPECT_FALSE(decode_settings(parse(document)));
}

TEST(SettingsDecode, SavedSetupAndRoleNames)
{
    auto setup = decode_saved_setup(parse(R"({"name":"n","bindings":{},"color":"red"})"));
    ASSERT_TRUE(setup);
    EXPECT_TRUE(setup->bindings.empty());
    EXPECT_EQ(setup->extra.at("color"), "\"red\"");
    // The role table here and the model's own slugs are the same thirty names.
    for (ModelRole role : all_model_roles())
        EXPECT_EQ(parse_model_role(role_slug(role)), role);
}

} // namespace
} // namespace redozuv_ivadidad::settings_decode

namespace redozuv_ivadidad::settings_decode {
namespace {

TEST(SettingsDecode, PermissionRuleCases)
{
    struct Case {
        std::string_view name, input, error;
    };
    const Case cases[] = {
        {"empty object", "{}", ""},
        {"null tool", R"({"tool":null,"note":1})", ""},
        {"null id", R"({"id":null})", "invalid type: null, expected a string"},
        {"capital Ask", R"({"mode":"Ask"})", "unknown variant `Ask`, expected `deny` or `ask`"},
        {"ask as a map", R"({"mode":{"ask":null}})", ""},
        {"approver number", R"({"approver":1})", "invalid type: integer `1`, expected string or map"},
        {"a string", R"("r1")", "invalid type: string \"r1\", expected struct PermissionRule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(decode_permission_rule, c.input), c.error);
    }
    auto rule = decode_permission_rule(parse(R"(["r1"])"));
    ASSERT_TRUE(rule);
    EXPECT_EQ(*rule, (PermissionRule {.id = "r1", .tool = std::nullopt, .specifier = std::nullopt, .enabled = true, .mode = RuleMode::Deny,
                         .approver = AskApprover::Operator, .reason = ""}));
    EXPECT_EQ(encode_permission_rule_text(*rule),
        R"({"id":"r1","tool":null,"specifier":null,"enabled":true,"mode":"deny","approver":"operator","reason":""})");
}

} // namespace
} // namespace redozuv_ivadidad::settings_decode
