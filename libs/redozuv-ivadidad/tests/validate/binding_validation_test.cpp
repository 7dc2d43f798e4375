// Binding checks: the verdict table against endpoint lists and the models list, and the save's
// all-bindings check over catalogs fetched from a stand-in OpenRouter (bounded fan-out, slug order,
// failures that never let a binding pass).
#include "redozuv_ivadidad/validate/binding_validation.h"

#include "platform_test/http_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace redozuv_ivadidad::validate {
namespace {

using namespace std::chrono_literals;

ProviderEndpoint endpoint(std::string tag, bool tools, bool reasoning)
{
    return ProviderEndpoint {.tag = std::move(tag), .provider_name = "P", .context_length = 1000, .supports_tools = tools,
                             .supports_reasoning = reasoning};
}

TEST(BindingValidation, EndpointVerdicts)
{
    const std::vector<ProviderEndpoint> endpoints {endpoint("Novita/FP8", true, true), endpoint("bare", false, false),
                                                   endpoint("toolsonly", true, false)};
    struct Case {
        std::string_view name;
        std::string upstream;
        std::optional<std::string> expected_text; // none: passes
    };
    const Case cases[] = {
        {"other letter case finds the tag", "novita/fp8", std::nullopt},
        {"empty upstream", "", "upstream  not found for model a/b"},
        {"unknown upstream", "nobody", "upstream nobody not found for model a/b"},
        {"tools are checked before reasoning", "bare", "upstream bare does not support tools for model a/b"},
        {"no reasoning", "toolsonly",
         "upstream toolsonly does not support reasoning for model a/b (the zerudur runs reasoning on every agent turn — pick a "
         "reasoning-capable provider)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verdict = check_binding_against_endpoints(make_model_binding("a/b", c.upstream), endpoints);
        if (!c.expected_text) {
            ASSERT_TRUE(verdict.has_value());
            EXPECT_EQ(verdict->tag, "Novita/FP8");
        } else {
            ASSERT_FALSE(verdict.has_value());
            EXPECT_EQ(verdict.error().to_string(), *c.expected_text);
        }
    }
}

TEST(BindingValidation, EffortVerdicts)
{
    const std::vector<CatalogModel> catalog {
        CatalogModel {.id = "a/b", .reasoning_efforts = {"none", "low", "High"}},
        CatalogModel {.id = "a/only-none", .reasoning_efforts = {"none"}},
    };
    struct Case {
        std::string_view name;
        std::string model;
        std::string effort;
        std::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"capitals match, catalog spelling kept", "a/b", "HIGH", "High"},
        {"none never matches", "a/b", "none", std::unexpected("model a/b does not support reasoning effort \"none\" (supported: low, High)")},
        {"no selectable effort", "a/only-none", "low",
         std::unexpected("model a/only-none does not support reasoning effort \"low\" (this model has no selectable reasoning efforts — use "
                         "the model default)")},
        {"model missing", "a/zzz", "low",
         std::unexpected("model a/zzz was not found in the OpenRouter models catalog while validating its reasoning effort — retry in a moment")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verdict = check_binding_effort(c.model, c.effort, catalog);
        if (c.expected) {
            ASSERT_TRUE(verdict.has_value());
            EXPECT_EQ(*verdict, *c.expected);
        } else {
            ASSERT_FALSE(verdict.has_value());
            EXPECT_EQ(verdict.error().to_string(), c.expected.error());
        }
    }
}

struct FakeOpenRouter {
    platform_test::HttpTestServer server {platform_test::Transport::Tls};
    catalog_cache::ModelCatalogs catalogs {source()};

    catalog_cache::CatalogSource source() const
    {
        auto options = platform::general_client_options();
        options.ca_bundle_path = server.ca_bundle_path();
        return catalog_cache::CatalogSource {.api_base = server.url("/api/v1"), .client = platform::HttpClient(options)};
    }
};

std::string endpoints_body(std::string_view tag)
{
    return fmt::format(R"({{"data":{{"endpoints":[{{"tag":"{}","provider_name":"P","context_length":100,"supported_parameters":["tools","reasoning"]}}]}}}})",
                       tag);
}

TEST(BindingValidation, SaveCheckFetchesEachModelOnceAtMostEightAtATime)
{
    FakeOpenRouter fake;
    std::atomic<int> in_flight {0};
    std::atomic<int> most {0};
    RoleBindings bindings;
    const auto& roles = all_model_roles();
    for (int index = 0; index < 12; ++index) {
        auto slug = fmt::format("p/m{:02}", index);
        fake.server.handle("GET", fmt::format("/api/v1/models/{}/endpoints", slug), [&, slug](const platform_test::RecordedRequest&) {
            int now = ++in_flight;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) { }
            std::this_thread::sleep_for(30ms); // keep the requests overlapping
            --in_flight;
            return platform_test::Reply {.body = endpoints_body("up/" + slug)};
        });
        // Two roles per model: one request per distinct model.
        bindings[roles[2 * index]] = make_model_binding(slug, "UP/" + slug);
        bindings[roles[2 * index + 1]] = make_model_binding(slug, "up/" + slug);
    }
    auto catalogs = fetch_binding_catalogs(fake.catalogs, bindings, "sk-test");
    EXPECT_EQ(fake.server.requests().size(), 12u);
    EXPECT_LE(most.load(), 8);
    EXPECT_GT(most.load(), 1);
    EXPECT_FALSE(catalogs.models.has_value()) << "no effort, no models list";

    auto checked = validate_bindings_against_catalogs(bindings, catalogs);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(checked->at(roles[0]).upstream, "up/p/m00") << "the upstream as the catalog spells it";
}

TEST(BindingValidation, SaveCheckReportsTheFirstFailingRoleInRoleOrder)
{
    FakeOpenRouter fake;
    fake.server.answer("GET", "/api/v1/models/p/good/endpoints", {.body = endpoints_body("up")});
    fake.server.answer("GET", "/api/v1/models/p/down/endpoints", {.status = 503, .body = "busy"});
    fake.server.answer("GET", "/api/v1/models", {.body = R"({"data":[{"id":"p/good","name":"g","reasoning":{"supported_efforts":["low"]}}]})"});

    struct Case {
        std::string_view name;
        RoleBindings bindings;
        BindingIssue expected;
        SettingsIpcCode code;
    };
    auto with_effort = [](std::string model, std::string effort) {
        auto binding = make_model_binding(std::move(model), "up");
        binding.effort = std::move(effort);
        return binding;
    };
    auto plan_binding = make_model_binding("gpt-9", "chatgpt");
    plan_binding.kind = EndpointKind::OpenaiPlan;
    const Case cases[] = {
        {"catalog down",
         {{ModelRole::Planner, make_model_binding("p/down", "up")}, {ModelRole::Leader, make_model_binding("p/good", "nope")}},
         {.role = "leader", .message = "upstream nope not found for model p/good", .kind = BindingErrorKind::UpstreamNotFound},
         SettingsIpcCode::Validation},
        {"a later role's catalog failure",
         {{ModelRole::Planner, make_model_binding("p/down", "up")}},
         {.role = "planner", .message = "OpenRouter catalog temporarily unavailable.", .kind = BindingErrorKind::CatalogUnavailable},
         SettingsIpcCode::Catalog},
        {"an effort the model lacks",
         {{ModelRole::Tester, with_effort("p/good", "max")}},
         {.role = "tester", .message = "model p/good does not support reasoning effort \"max\" (supported: low)",
          .kind = BindingErrorKind::EffortNotSupported},
         SettingsIpcCode::Validation},
        {"a plan binding",
         {{ModelRole::Tav, plan_binding}},
         {.role = "tav", .message = "connect a ChatGPT account in Settings before binding gpt-9 to a role",
          .kind = BindingErrorKind::PlanNotConnected, .provider = "chatgpt"},
         SettingsIpcCode::Validation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto catalogs = fetch_binding_catalogs(fake.catalogs, c.bindings, "sk-test");
        auto checked = validate_bindings_against_catalogs(c.bindings, catalogs);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), c.expected);
        auto ipc = settings_error_from_issue(checked.error());
        EXPECT_EQ(ipc.code, c.code);
        EXPECT_EQ(ipc.role, c.expected.role);
        EXPECT_EQ(ipc.binding_code, std::string(binding_error_code(c.expected.kind)));
    }
}

// The window knows six issue codes and no other.
TEST(BindingValidation, IssueCodesAreTheInterfacesSix)
{
    struct Case {
        BindingErrorKind kind;
        bool key_accepted;
        std::string_view code;
    };
    const Case cases[] = {
        {BindingErrorKind::UpstreamLacksTools, true, "binding_rule"},
        {BindingErrorKind::UpstreamLacksReasoning, true, "binding_rule"},
        {BindingErrorKind::UpstreamNotFound, true, "upstream_not_found"},
        {BindingErrorKind::EffortNotSupported, true, "binding_rule"},
        {BindingErrorKind::ModelNotServedByPlan, true, "plan_model_not_found"},
        {BindingErrorKind::NoContextWindow, true, "binding_rule"},
        {BindingErrorKind::PlanNotConnected, true, "plan_not_connected"},
        {BindingErrorKind::CatalogUnavailable, true, "catalog_fetch_failed"},
        {BindingErrorKind::CatalogUnavailable, false, "catalog_unauthorized"},
        {BindingErrorKind::ModelMissing, true, "binding_rule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const BindingIssue issue {.role = "tav", .message = "m", .kind = c.kind, .key_accepted = c.key_accepted};
        EXPECT_EQ(settings_error_from_issue(issue).binding_code, std::string(c.code));
    }
}

} // namespace
} // namespace redozuv_ivadidad::validate
