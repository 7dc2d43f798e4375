// The settings save over the host the production boot builds: `start_host` on a temporary data
// folder with the router pointed at the fake OpenRouter, then a save that rebinds the root
// assistant's role, whose canonical conversation is the one session that follows it.
#include "vudivir_iduz/catalogs/router_endpoint_catalog.h"
#include "vudivir_iduz/commands/settings_save.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/conversation_registry.h"

#include "../state/boot_fixture.h"

#include "redozuv_ivadidad/keyring/items.h"
#include "redozuv_ivadidad/keyring/memory_store.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::commands {
namespace {

using redozuv_ivadidad::make_model_binding;

TEST(SettingsSaveEndToEnd, RebindingTheRootAssistantAsksThenMovesItsConversation)
{
    // The key through the keychain layer's in-memory store (see settings_save_test.cpp).
    (void)redozuv_ivadidad::keyring::install_default_credential_store(std::make_shared<redozuv_ivadidad::keyring::MemoryCredentialStore>());
    ASSERT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-endtoendsettingskey00000000").has_value());
    zerudur_router::test::FakeOpenRouter fake;
    fake.server.answer("GET", "/api/v1/models/p/tav-next/endpoints",
                       {.body = R"({"data":{"endpoints":[{"tag":"fast/fp8","provider_name":"F","context_length":90000,"supported_parameters":["tools","reasoning"]}]}})"});
    fake.server.answer("GET", "/api/v1/models", {.body = R"({"data":[{"id":"p/tav-next","name":"n","reasoning":{"supported_efforts":["low","high"]}}]})"});

    state::test::BootFolder folder;
    auto options = folder.options();
    options.openrouter_base_url = fake.server.url("");
    options.http_client_options.ca_bundle_path = fake.server.ca_bundle_path();
    auto state = state::start_host(options);
    ASSERT_TRUE(state.has_value()) << state.error().error;
    ASSERT_TRUE(state->conversations);

    redozuv_ivadidad::catalog_cache::ModelCatalogs catalogs(redozuv_ivadidad::catalog_cache::CatalogSource {
        .api_base = catalogs::catalog_api_base_for_router(options.openrouter_base_url),
        .client = platform::HttpClient(options.http_client_options)});
    const SettingsSaveServices services {*state->settings, *state->router, *state->runtime.factory.registry, catalogs,
                                         state->conversations.get()};
    const auto canonical = zerudur_runtime::factory::tav_session_handle(state->canonical_tav);
    const auto before = state->settings->read_settings();
    auto edited = before;
    auto next = make_model_binding("p/tav-next", "FAST/fp8");
    next.effort = "HIGH";
    edited.bindings.insert_or_assign(ModelRole::Tav, next);

    auto asked = save_settings(services, edited, std::nullopt, "desktop");
    ASSERT_TRUE(asked.has_value()) << asked.error().message;
    const auto& decisions = std::get<DecisionNeeded>(*asked).decisions;
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions.front(), (RoleChangeDecision {.role = "tav", .current_model = before.bindings.at(ModelRole::Tav).model,
                                                      .new_model = "p/tav-next", .live_agents = 1, .parked_agents = 0}));

    auto saved = save_settings(services, edited, RoleChangeChoices {{ModelRole::Tav, RoleChangeChoice::MoveAll}}, "desktop");
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(std::get<SettingsSaved>(*saved), (SettingsSaved {1, 1}));
    auto checked = make_model_binding("p/tav-next", "fast/fp8");
    checked.effort = "high";
    EXPECT_EQ(state->router->role_binding(ModelRole::Tav), checked);
    auto stored = redozuv_ivadidad::Settings::load(folder.data);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->settings.bindings.at(ModelRole::Tav), checked);
    EXPECT_EQ(stored->settings.pending_wake_bindings.at(canonical),
              (redozuv_ivadidad::WakeBindingDirective {redozuv_ivadidad::WakeSet {.binding = checked, .outgoing = before.bindings.at(ModelRole::Tav)}}));
    EXPECT_EQ(state->settings->read_settings(), stored->settings);
}

} // namespace
} // namespace vudivir_iduz::commands
