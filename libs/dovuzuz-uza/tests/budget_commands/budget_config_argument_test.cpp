#include "dovuzuz_uza/budget_commands/budget_config_argument.h"

#include <gtest/gtest.h>

namespace dovuzuz_uza::budget_commands {
namespace {

using args::CommandArguments;
using args::Road;
using platform::codec::JsonValue;

std::expected<vudivir_iduz::state::BudgetConfig, args::ArgumentError> read(std::string_view text)
{
    auto value = platform::codec::parse_json_value(text);
    EXPECT_TRUE(value) << text;
    return read_budget_config(CommandArguments(Road::Phone, "budget_save", *value));
}

TEST(BudgetConfigArgument, Cases)
{
    struct Case {
        std::string_view name, arguments, error;
    };
    const Case cases[] = {
        {"empty", R"({"config":{}})", ""},
        {"zero is left to the body", R"({"config":{"global_cap_usd_micros":0}})", ""},
        {"2^53 - 1", R"({"config":{"global_cap_usd_micros":9007199254740991}})", ""},
        {"2^53 is no bound here", R"({"config":{"global_cap_usd_micros":9007199254740992}})", ""},
        {"2^64 - 1", R"({"config":{"global_cap_usd_micros":18446744073709551615}})", ""},
        {"2^64", R"({"config":{"global_cap_usd_micros":18446744073709551616}})",
         "`budget_save`: argument `config`: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"negative", R"({"config":{"global_cap_usd_micros":-1}})", "`budget_save`: argument `config`: invalid value: integer `-1`, expected u64"},
        {"fraction", R"({"config":{"global_cap_usd_micros":1.5}})",
         "`budget_save`: argument `config`: invalid type: floating point `1.5`, expected u64"},
        {"null map", R"({"config":{"per_project_cap_usd_micros":null}})", "`budget_save`: argument `config`: invalid type: null, expected a map"},
        {"project name as key", R"({"config":{"per_project_cap_usd_micros":{"my project":5}}})",
         "`budget_save`: argument `config`: UUID parsing failed: "},
        {"null cap in a map", R"({"config":{"per_device_model_cap_usd_micros":{"0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b":null}}})",
         "`budget_save`: argument `config`: invalid type: null, expected u64"},
        {"array", R"({"config":[null,{},{}]})", "`budget_save`: argument `config`: invalid type: sequence, expected struct BudgetConfig"},
        {"missing", R"({})", "`budget_save`: missing required argument `config`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = read(c.arguments);
        std::string error = config ? std::string() : config.error().message();
        if (c.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        else
            EXPECT_EQ(error, c.error);
    }
}

TEST(BudgetConfigArgument, IdSpellingsAndOtherKeys)
{
    auto config = read(R"({"config":{"global_cap_usd_micros":null,"note":{"a":[1]},
        "per_project_cap_usd_micros":{"0190a4b27c3d7e4f8a1b2c3d4e5f6a7b":7},
        "per_device_model_cap_usd_micros":{"0190A4B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B":1,"0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b":2}}})");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_FALSE(config->global_cap_usd_micros);
    ASSERT_EQ(config->per_project_cap_usd_micros.size(), 1U);
    EXPECT_EQ(config->per_project_cap_usd_micros.begin()->first.to_string(), "0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");
    ASSERT_EQ(config->per_device_model_cap_usd_micros.size(), 1U);
    EXPECT_EQ(config->per_device_model_cap_usd_micros.begin()->second, 2U); // the lower-case spelling sorts later
    EXPECT_EQ(config->extra_fields.at("note"), JsonValue(JsonValue::Object {{"a", JsonValue(JsonValue::Array {JsonValue(1)})}}));
}

} // namespace
} // namespace dovuzuz_uza::budget_commands
