// Every argument reader fed valid arguments with seeded random mutations: each gives a value or an
// error with a message, never a crash (the sanitizer build runs this too).
#include "dovuzuz_uza/args/binding_arguments.h"
#include "dovuzuz_uza/args/enumeration_arguments.h"
#include "dovuzuz_uza/args/settings_arguments.h"
#include "dovuzuz_uza/budget_commands/budget_config_argument.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace dovuzuz_uza::args {
namespace {

using Read = std::function<std::expected<void, ArgumentError>(const CommandArguments&)>;

template <typename T>
std::expected<void, ArgumentError> outcome(const std::expected<T, ArgumentError>& result)
{
    if (!result)
        return std::unexpected(result.error());
    return {};
}

struct Reader {
    std::string_view command;
    std::string_view valid_arguments;
    Read read;
};

JsonValue random_leaf(std::mt19937& random)
{
    switch (random() % 12) {
    case 0: return JsonValue(nullptr);
    case 1: return JsonValue(random() % 2 == 0);
    case 2: return JsonValue(static_cast<std::uint64_t>(random()));
    case 3: return JsonValue(std::int64_t {-1});
    case 4: return JsonValue(1.5);
    case 5: return JsonValue(std::uint64_t {18446744073709551615ULL});
    case 6: return JsonValue("");
    case 7: return JsonValue("tav");
    case 8: return JsonValue(JsonValue::Array {});
    case 9: return JsonValue(JsonValue::Object {});
    case 10: return JsonValue(JsonValue::Object {{"moveAll", JsonValue(nullptr)}});
    default: return JsonValue("\xff\x00x");
    }
}

// Changes one node somewhere in the tree: replaces it, removes or adds a member, or nests it.
void mutate(JsonValue& value, std::mt19937& random, int depth = 0)
{
    auto* object = std::get_if<JsonValue::Object>(&value.value);
    auto* array = std::get_if<JsonValue::Array>(&value.value);
    bool descend = depth < 8 && random() % 3 != 0 && ((object != nullptr && !object->empty()) || (array != nullptr && !array->empty()));
    if (descend) {
        if (object != nullptr) {
            auto member = std::next(object->begin(), static_cast<std::ptrdiff_t>(random() % object->size()));
            mutate(member->second, random, depth + 1);
        } else {
            mutate((*array)[random() % array->size()], random, depth + 1);
        }
        return;
    }
    switch (random() % 5) {
    case 0:
        value = random_leaf(random);
        break;
    case 1:
        if (object != nullptr && !object->empty())
            object->erase(std::next(object->begin(), static_cast<std::ptrdiff_t>(random() % object->size())));
        else if (array != nullptr && !array->empty())
            array->pop_back();
        else
            value = random_leaf(random);
        break;
    case 2:
        if (object != nullptr)
            object->insert_or_assign(std::string(1, static_cast<char>('a' + random() % 26)), random_leaf(random));
        else if (array != nullptr)
            array->push_back(random_leaf(random));
        else
            value = random_leaf(random);
        break;
    case 3:
        value = JsonValue(JsonValue::Array {value});
        break;
    default:
        value = JsonValue(JsonValue::Object {{"x", value}});
        break;
    }
}

TEST(MutatedArguments, EveryReaderGivesAValueOrAnError)
{
    const Reader readers[] = {
        {"presence_set", R"({"presence":"present"})", [](const auto& a) { return outcome(read_presence(a)); }},
        {"plan_status", R"({"provider":{"kimi":null}})", [](const auto& a) { return outcome(read_plan_provider(a)); }},
        {"submit_ruling", R"({"resolution":{"Adjudication":"Proceed"}})", [](const auto& a) { return outcome(read_operator_resolution(a)); }},
        {"permission_mode_set", R"({"mode":"rules_only"})", [](const auto& a) { return outcome(read_permission_mode(a)); }},
        {"session_permission_mode_set", R"({"mode":"auto"})", [](const auto& a) { return outcome(read_session_permission_mode(a)); }},
        {"session_role_binding_set", R"({"binding":{"model":"m","upstream":"u","effort":"high","kind":"xai_plan"}})",
         [](const auto& a) { return outcome(read_binding(a, BindingNeed::Required)); }},
        {"session_model_binding_set", R"({"binding":["m","u"]})", [](const auto& a) { return outcome(read_binding(a, BindingNeed::Optional)); }},
        {"settings_save", R"({"choices":{"tav":"moveAll","observer":{"keepExisting":null}}})",
         [](const auto& a) { return outcome(read_role_choices(a)); }},
        {"cloud_settings_transfer", R"({"decisions":{"tav":{"currentBinding":["a","b"],"newBinding":{"model":"c","upstream":"d"},"choice":"moveAll"}}})",
         [](const auto& a) { return outcome(read_role_answers(a)); }},
        {"settings_save", R"({"settings":{"bindings":{"tav":["m","u"]},"pending_wake_bindings":{"tav":{"kind":"set","binding":["a","b"],
            "outgoing":["c","d"]}},"committed_role_binding_transactions":{"leader":["t"]},"applied_preset":{"id":"cheaper","bindings":{},
            "dismissed":null},"saved_setups":[{"name":"n","bindings":{"tav":["m","u"]}}],"mcp_servers":[{"name":"s","transport":{"kind":
            "http","url":"u","auth":{"mode":"headers","headers":{"a":"b"},"secret_headers":["c"]}}}],"project_mcp_servers":{"p":[{"name":
            "t","transport":{"kind":"stdio","command":"c","args":["x"],"env":{"A":"1"},"secret_env":["B"]}}]},"permission_rules":[{"tool":
            "Bash","specifier":"rm","mode":"ask","approver":"leader","reason":"r"}],"permission_rules_seeded":true,"permission_mode":"auto",
            "allow_provider_fallback":false,"observer_enabled":true,"kimi_device_id":"k","other":{"x":[1]}}})",
         [](const auto& a) { return outcome(read_settings_document(a)); }},
        {"mcp_server_upsert", R"({"server":{"name":"s","enabled":false,"transport":{"kind":"http","url":"u","auth":{"mode":"oauth","scopes":["a"]}},"undeferred_roles":["tav"]}})",
         [](const auto& a) { return outcome(read_mcp_server(a)); }},
        {"permission_rule_upsert", R"({"rule":{"id":"r","tool":"Bash","specifier":"git commit:*","enabled":true,"mode":"ask","approver":"leader","reason":"x"}})",
         [](const auto& a) { return outcome(read_permission_rule(a)); }},
        {"model_setup_upsert", R"({"setup":{"name":"n","bindings":{"tav":["m","u"]}}})", [](const auto& a) { return outcome(read_saved_setup(a)); }},
        {"budget_save", R"({"config":{"global_cap_usd_micros":5,"per_project_cap_usd_micros":{"0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b":3},"per_device_model_cap_usd_micros":{}}})",
         [](const auto& a) { return outcome(budget_commands::read_budget_config(a)); }},
    };
    std::mt19937 random(20261217);
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.command);
        auto valid = platform::codec::parse_json_value(reader.valid_arguments);
        ASSERT_TRUE(valid) << valid.error().to_string();
        ASSERT_TRUE(reader.read(CommandArguments(Road::Desktop, reader.command, *valid))) << "the unmutated arguments decode";
        int refused = 0;
        for (int round = 0; round < 3000; ++round) {
            JsonValue mutated = *valid;
            for (unsigned count = 1 + random() % 3; count > 0; --count)
                mutate(mutated, random);
            for (Road road : {Road::Desktop, Road::Phone}) {
                auto result = reader.read(CommandArguments(road, reader.command, mutated));
                if (!result) {
                    ++refused;
                    EXPECT_FALSE(result.error().message().empty());
                }
            }
        }
        EXPECT_GT(refused, 0);
    }
}

} // namespace
} // namespace dovuzuz_uza::args
