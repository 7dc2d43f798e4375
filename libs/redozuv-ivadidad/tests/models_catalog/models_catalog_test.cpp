// Decoding OpenRouter's answers: the models list, a model's endpoints and a model page's alias target.
#include "redozuv_ivadidad/models_catalog/models_catalog.h"

#include "redozuv_ivadidad/presets.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace redozuv_ivadidad::models_catalog {
namespace {

std::string models_body(const std::string& entries)
{
    return R"({"data":[)" + entries + "]}";
}

std::string parse_text(const CatalogError& error)
{
    const auto* parse = std::get_if<CatalogError::Parse>(&error.detail);
    return parse ? parse->text : std::string("not a Parse error");
}

TEST(ModelsCatalog, DecodesEachModelRecord)
{
    struct Case {
        std::string_view name;
        std::string record;
        std::optional<double> prompt;
        std::optional<double> completion;
        bool tools;
        bool reasoning;
        std::vector<std::string> efforts;
    };
    const Case cases[] = {
        {"no pricing", R"({"id":"a/b","name":"B"})", std::nullopt, std::nullopt, false, false, {}},
        {"prices as text and number", R"({"id":"a/b","name":"B","pricing":{"prompt":"0.000002","completion":0.5}})", 0.000002, 0.5, false,
         false, {}},
        {"price text without a number", R"({"id":"a/b","name":"B","pricing":{"prompt":"free","completion":null}})", std::nullopt,
         std::nullopt, false, false, {}},
        {"tools but not reasoning whatever reasoning says",
         R"({"id":"a/b","name":"B","supported_parameters":["tools"],"reasoning":{"supported_efforts":["low","high"],"mandatory":true}})",
         std::nullopt, std::nullopt, true, false, {"low", "high"}},
        {"capitalised parameters count for nothing", R"({"id":"a/b","name":"B","supported_parameters":["Tools","Reasoning"]})",
         std::nullopt, std::nullopt, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_models_catalog(models_body(c.record));
        ASSERT_TRUE(parsed.has_value()) << parse_text(parsed.error());
        ASSERT_EQ(parsed->size(), 1u);
        const auto& model = parsed->front();
        EXPECT_EQ(model.id, "a/b");
        EXPECT_EQ(model.pricing_prompt, c.prompt);
        EXPECT_EQ(model.pricing_completion, c.completion);
        EXPECT_EQ(model.supports_tools, c.tools);
        EXPECT_EQ(model.supports_reasoning, c.reasoning);
        EXPECT_EQ(model.reasoning_efforts, c.efforts);
        EXPECT_EQ(model.kind, EndpointKind::Openrouter);
    }
}

TEST(ModelsCatalog, RefusesWhatItCannotTrust)
{
    std::string many;
    for (int index = 0; index < 4097; ++index)
        many += fmt::format("{}{{\"id\":\"a/m{}\",\"name\":\"m\"}}", index ? "," : "", index);
    struct Case {
        std::string_view name;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"not JSON", "<html>", "expected a JSON value"},
        {"no data", "{}", "missing field `data`"},
        {"a price of the wrong kind", models_body(R"({"id":"a/b","name":"B","pricing":{"prompt":true}})"),
         "data did not match any variant of untagged enum StringOrNumber"},
        {"4097 models", models_body(many), "catalog returned 4097 models, exceeding the 4096 cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_models_catalog(c.body);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parse_text(parsed.error()), c.expected);
    }
    // The cap itself is accepted.
    auto at_cap = many.substr(0, many.rfind(",{"));
    auto parsed = parse_models_catalog(models_body(at_cap));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 4096u);
}

TEST(ModelsCatalog, RecommendsTheDefaultPresetsRoles)
{
    const auto preset = setup_preset_bindings(kDefaultPresetIndex);
    const auto& [role, binding] = *preset.begin();
    auto parsed = parse_models_catalog(models_body(fmt::format(R"({{"id":"{}","name":"x"}})", binding.model)));
    ASSERT_TRUE(parsed.has_value());
    std::vector<ModelRole> expected;
    for (const auto& [other_role, other] : preset) {
        if (other.model == binding.model)
            expected.push_back(other_role);
    }
    EXPECT_EQ(parsed->front().recommended_for, expected);
    EXPECT_EQ(parsed->front().recommended_for.front(), role);
}

TEST(ModelEndpoints, DecodesFlagsAndCapsTheList)
{
    auto parsed = parse_endpoints_response(
        R"({"data":{"endpoints":[{"tag":"novita/fp8","provider_name":"Novita","context_length":131072,"supported_parameters":["tools","reasoning"],"pricing":{"prompt":"0.1","completion":0.2},"max_completion_tokens":4096},{"tag":"x","provider_name":"X","context_length":8,"supported_parameters":[]}]}})");
    ASSERT_TRUE(parsed.has_value()) << parse_text(parsed.error());
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0], (ProviderEndpoint {.pricing = EndpointPricing {0.1, 0.2},
                                               .max_completion_tokens = 4096,
                                               .tag = "novita/fp8",
                                               .provider_name = "Novita",
                                               .context_length = 131072,
                                               .supports_tools = true,
                                               .supports_reasoning = true}));
    EXPECT_FALSE((*parsed)[1].supports_tools);

    std::string many;
    for (int index = 0; index < 257; ++index)
        many += fmt::format(R"({}{{"tag":"t{}","provider_name":"p","context_length":1,"supported_parameters":[]}})", index ? "," : "", index);
    auto too_many = parse_endpoints_response(R"({"data":{"endpoints":[)" + many + "]}}");
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(parse_text(too_many.error()), "catalog returned 257 endpoints, exceeding the 256 cap");
}

TEST(ModelPages, FindTheAliasTarget)
{
    struct Case {
        std::string_view name;
        std::string page;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", R"(<script>{"aliasTarget":{"targetSlug":"openai/gpt-9","note":"}"}}</script>)", "openai/gpt-9"},
        {"inside a script string", R"(<script>self.push("{\"aliasTarget\":{\"targetSlug\":\"openai/gpt-9\"}}")</script>)", "openai/gpt-9"},
        {"no closing brace", R"({"aliasTarget":{"targetSlug":"openai/gpt-9")", std::nullopt},
        {"no marker", "<html></html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_alias_target(c.page), c.expected);
    }
    EXPECT_EQ(openrouter_site_root("https://h/api/v1"), "https://h");
    EXPECT_EQ(openrouter_site_root("https://h/v2"), "https://h/v2");
}

} // namespace
} // namespace redozuv_ivadidad::models_catalog
