// Command arguments on both roads: the unit-enumeration rule with its exact texts, the binding and
// role-change arguments, the settings document and its parts, and the two failure texts.
#include "dovuzuz_uza/args/binding_arguments.h"
#include "dovuzuz_uza/args/enumeration_arguments.h"
#include "dovuzuz_uza/args/settings_arguments.h"

#include <redozuv_ivadidad/settings.h>

#include <gtest/gtest.h>

namespace dovuzuz_uza::args {
namespace {

JsonValue parse(std::string_view text)
{
    auto value = platform::codec::parse_json_value(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

// Whether a read succeeded, whatever it read.
template <typename T>
std::expected<void, ArgumentError> outcome(const std::expected<T, ArgumentError>& result)
{
    if (!result)
        return std::unexpected(result.error());
    return {};
}

// "" when every argument read decodes, else the desktop road's text.
template <typename Read>
std::string desktop_failure(std::string_view command, std::string_view arguments, Read read)
{
    JsonValue value = parse(arguments);
    auto result = read(CommandArguments(Road::Desktop, command, value));
    return result ? std::string() : result.error().message();
}

TEST(CommandArguments, BothRoadsWordOneFailureTheirOwnWay)
{
    JsonValue bad = parse(R"({"settings":null})");
    JsonValue none = parse(R"({})");
    struct Case {
        std::string_view name;
        Road road;
        const JsonValue* arguments;
        std::string_view message;
    };
    const Case cases[] = {
        {"desktop invalid", Road::Desktop, &bad, "invalid args `settings` for command `settings_save`: invalid type: null, expected struct Settings"},
        {"desktop missing", Road::Desktop, &none, "invalid args `settings` for command `settings_save`: command settings_save missing required key settings"},
        {"phone invalid", Road::Phone, &bad, "`settings_save`: argument `settings`: invalid type: null, expected struct Settings"},
        {"phone missing", Road::Phone, &none, "`settings_save`: missing required argument `settings`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = read_settings_document(CommandArguments(c.road, "settings_save", *c.arguments));
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().message(), c.message);
    }
    EXPECT_EQ(ArgumentError::kPhoneCode, "invalid_args");
}

TEST(CommandArguments, UnitEnumerationRule)
{
    struct Case {
        std::string_view name, command, arguments, error;
    };
    auto read = [](const CommandArguments& arguments) -> std::expected<void, ArgumentError> {
        std::string_view command = arguments.command();
        if (command == "presence_set")
            return outcome(read_presence(arguments));
        if (command == "plan_status")
            return outcome(read_plan_provider(arguments));
        if (command == "submit_ruling")
            return outcome(read_operator_resolution(arguments));
        if (command == "permission_mode_set")
            return outcome(read_permission_mode(arguments));
        return outcome(read_session_permission_mode(arguments));
    };
    const Case cases[] = {
        {"string", "presence_set", R"({"presence":"present"})", ""},
        {"one-key map", "presence_set", R"({"presence":{"absent":null}})", ""},
        {"capital", "presence_set", R"({"presence":"Present"})",
         "invalid args `presence` for command `presence_set`: unknown variant `Present`, expected `present` or `absent`"},
        {"two keys", "presence_set", R"({"presence":{"present":null,"absent":null}})",
         "invalid args `presence` for command `presence_set`: invalid value: map, expected map with a single key"},
        {"empty map", "presence_set", R"({"presence":{}})",
         "invalid args `presence` for command `presence_set`: invalid value: map, expected map with a single key"},
        {"null required", "presence_set", R"({"presence":null})",
         "invalid args `presence` for command `presence_set`: invalid type: null, expected string or map"},
        {"endpoint name is no plan", "plan_status", R"({"provider":"openai_plan"})",
         "invalid args `provider` for command `plan_status`: unknown variant `openai_plan`, expected one of `openai`, `xai`, `kimi`, `minimax`"},
        {"ruling", "submit_ruling", R"({"resolution":{"Adjudication":"Proceed"}})", ""},
        {"ruling verdict as map", "submit_ruling", R"({"resolution":{"Adjudication":{"Abort":null}}})", ""},
        {"lower-case verdict", "submit_ruling", R"({"resolution":{"Adjudication":"proceed"}})",
         "invalid args `resolution` for command `submit_ruling`: unknown variant `proceed`, expected `Proceed` or `Abort`"},
        {"bare Adjudication", "submit_ruling", R"({"resolution":"Adjudication"})",
         "invalid args `resolution` for command `submit_ruling`: invalid type: unit variant, expected newtype variant"},
        {"other resolution", "submit_ruling", R"({"resolution":{"Override":"Proceed"}})",
         "invalid args `resolution` for command `submit_ruling`: unknown variant `Override`, expected `Adjudication`"},
        {"mode missing", "permission_mode_set", R"({})",
         "invalid args `mode` for command `permission_mode_set`: command permission_mode_set missing required key mode"},
        {"mode number", "permission_mode_set", R"({"mode":1})",
         "invalid args `mode` for command `permission_mode_set`: invalid type: integer `1`, expected string or map"},
        {"mode map with content", "permission_mode_set", R"({"mode":{"accept_all":1}})",
         "invalid args `mode` for command `permission_mode_set`: invalid type: integer `1`, expected unit variant"},
        {"session mode absent", "session_permission_mode_set", R"({})", ""},
        {"session mode null", "session_permission_mode_set", R"({"mode":null})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop_failure(c.command, c.arguments, read), c.error);
    }
    JsonValue value = parse(R"({"mode":{"accept_all":null}})");
    EXPECT_EQ(read_permission_mode(CommandArguments(Road::Phone, "permission_mode_set", value)), PermissionMode::AcceptAll);
    JsonValue cleared = parse(R"({"mode":null})");
    EXPECT_EQ(read_session_permission_mode(CommandArguments(Road::Phone, "session_permission_mode_set", cleared)), std::nullopt);
}

TEST(CommandArguments, BindingsAndRoleChanges)
{
    struct Case {
        std::string_view name, command;
        std::string arguments;
        std::string_view error;
    };
    auto read = [](const CommandArguments& arguments) -> std::expected<void, ArgumentError> {
        std::string_view command = arguments.command();
        if (command == "session_model_binding_set")
            return outcome(read_binding(arguments, BindingNeed::Optional));
        if (command == "session_role_binding_set")
            return outcome(read_binding(arguments, BindingNeed::Required));
        if (command == "settings_save")
            return outcome(read_role_choices(arguments));
        return outcome(read_role_answers(arguments));
    };
    const std::string answer = R"({"currentBinding":["a","b"],"newBinding":["c","d"],"choice":"moveAll")";
    const Case cases[] = {
        {"optional binding null", "session_model_binding_set", R"({"binding":null})", ""},
        {"optional binding absent", "session_model_binding_set", R"({})", ""},
        {"required binding absent", "session_role_binding_set", R"({})",
         "invalid args `binding` for command `session_role_binding_set`: command session_role_binding_set missing required key binding"},
        {"binding as text", "session_role_binding_set", R"({"binding":"m"})",
         "invalid args `binding` for command `session_role_binding_set`: invalid type: string \"m\", expected struct ModelBinding"},
        {"choices", "settings_save", R"({"choices":{"tav":"moveAll","leader":{"keepExisting":null}}})", ""},
        {"empty choices", "settings_save", R"({"choices":{}})", ""},
        {"choice case", "settings_save", R"({"choices":{"tav":"MoveAll"}})",
         "invalid args `choices` for command `settings_save`: unknown variant `MoveAll`, expected `moveAll` or `keepExisting`"},
        {"choices unknown role", "settings_save", R"({"choices":{"boss":"moveAll"}})",
         "invalid args `choices` for command `settings_save`: unknown variant `boss`, expected one of `tav`, `orchestrator`, `leader`, "
         "`planner`, `designer`, `implementer`, `researcher`, `design_reviewer`, `plan_reviewer`, `auditor`, `inspector`, `tester`, "
         "`party_pooper`, `detective`, `documenter`, `ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, `plan_verifier`, "
         "`design_verifier`, `explorer`, `cheap_coder`, `audit_runner`, `adjudicator`, `workflow_reviewer`, `custom_agent`, `observer`, "
         "`consolidator`, `auto_mode_safety`"},
        {"answer", "cloud_settings_transfer", R"({"decisions":{"tav":)" + answer + "}}}", ""},
        {"answer as array", "cloud_settings_transfer", R"({"decisions":{"tav":[["a","b"],["c","d"],"keepExisting"]}})", ""},
        {"answer with a fourth key", "cloud_settings_transfer", R"({"decisions":{"tav":)" + answer + R"(,"note":1}}})",
         "invalid args `decisions` for command `cloud_settings_transfer`: unknown field `note`, expected one of `currentBinding`, "
         "`newBinding`, `choice`"},
        {"answer without choice", "cloud_settings_transfer", R"({"decisions":{"tav":{"currentBinding":["a","b"],"newBinding":["c","d"]}}})",
         "invalid args `decisions` for command `cloud_settings_transfer`: missing field `choice`"},
        {"answer array too long", "cloud_settings_transfer", R"({"decisions":{"tav":[["a","b"],["c","d"],"moveAll",1]}})",
         "invalid args `decisions` for command `cloud_settings_transfer`: invalid length 4, expected 3 elements in sequence"},
        {"decisions null", "cloud_settings_transfer", R"({"decisions":null})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop_failure(c.command, c.arguments, read), c.error);
    }
    JsonValue value = parse(R"({"choices":{"tav":"moveAll","leader":{"keepExisting":null}}})");
    auto choices = read_role_choices(CommandArguments(Road::Phone, "settings_save", value));
    ASSERT_TRUE(choices && *choices);
    const RoleChoices expected = {{ModelRole::Tav, RoleChangeChoice::MoveAll}, {ModelRole::Leader, RoleChangeChoice::KeepExisting}};
    EXPECT_EQ(**choices, expected);
}

TEST(CommandArguments, SettingsDocumentAndItsParts)
{
    struct Case {
        std::string_view name, command, arguments, error;
    };
    auto read = [](const CommandArguments& arguments) -> std::expected<void, ArgumentError> {
        std::string_view command = arguments.command();
        if (command == "settings_save")
            return outcome(read_settings_document(arguments));
        if (command == "mcp_server_upsert")
            return outcome(read_mcp_server(arguments));
        return outcome(read_saved_setup(arguments));
    };
    const Case cases[] = {
        {"empty document", "settings_save", R"({"settings":{}})", ""},
        {"two null booleans", "settings_save", R"({"settings":{"observer_enabled":null,"allow_provider_fallback":null}})",
         "invalid args `settings` for command `settings_save`: invalid type: null, expected a boolean"},
        {"unknown role", "settings_save", R"({"settings":{"bindings":{"wizard":["m","u"]}}})",
         "invalid args `settings` for command `settings_save`: unknown variant `wizard`, expected one of `tav`, `orchestrator`, `leader`, "
         "`planner`, `designer`, `implementer`, `researcher`, `design_reviewer`, `plan_reviewer`, `auditor`, `inspector`, `tester`, "
         "`party_pooper`, `detective`, `documenter`, `ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, `plan_verifier`, "
         "`design_verifier`, `explorer`, `cheap_coder`, `audit_runner`, `adjudicator`, `workflow_reviewer`, `custom_agent`, `observer`, "
         "`consolidator`, `auto_mode_safety`"},
        {"server", "mcp_server_upsert", R"({"projectId":null,"server":{"name":"s","transport":{"kind":"stdio","command":"c"}}})", ""},
        {"server without name", "mcp_server_upsert", R"({"server":{"transport":{"kind":"stdio","command":"c"}}})",
         "invalid args `server` for command `mcp_server_upsert`: missing field `name`"},
        {"setup with empty bindings", "model_setup_upsert", R"({"setup":{"name":"n","bindings":{}}})", ""},
        {"setup without bindings", "model_setup_upsert", R"({"setup":{"name":"n"}})",
         "invalid args `setup` for command `model_setup_upsert`: missing field `bindings`"},
        {"setup as array", "model_setup_upsert", R"({"setup":["n",{}]})",
         "invalid args `setup` for command `model_setup_upsert`: invalid type: sequence, expected struct SavedSetup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop_failure(c.command, c.arguments, read), c.error);
    }
    JsonValue value = parse(R"({"settings":{}})");
    auto settings = read_settings_document(CommandArguments(Road::Desktop, "settings_save", value));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->bindings.empty());
    EXPECT_FALSE(settings->permission_rules_seeded);
    EXPECT_NE(*settings, redozuv_ivadidad::Settings::defaults());
}

} // namespace
} // namespace dovuzuz_uza::args
