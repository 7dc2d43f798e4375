// The router reads its context windows from the host's catalogs: one fetch serves the router and
// every later caller, and a clear of the catalogs reaches the router too.
#include "vudivir_iduz/catalogs/router_endpoint_catalog.h"

#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::catalogs {
namespace {

TEST(RouterEndpointCatalog, TheRouterAndTheSaveShareOneEndpointList)
{
    zerudur_router::test::FakeOpenRouter fake;
    fake.server.answer("GET", "/api/v1/models/p/m/endpoints",
                       {.body = R"({"data":{"endpoints":[{"tag":"a/fp8","provider_name":"A","context_length":64000,"supported_parameters":["tools","reasoning"]},{"tag":"b","provider_name":"B","context_length":200000,"supported_parameters":[]}]}})"});
    auto options = platform::general_client_options();
    options.ca_bundle_path = fake.server.ca_bundle_path();
    EXPECT_EQ(catalog_api_base_for_router(fake.server.url("/")), fake.server.url("/api/v1"));
    auto catalogs = std::make_shared<redozuv_ivadidad::catalog_cache::ModelCatalogs>(
        redozuv_ivadidad::catalog_cache::CatalogSource {.api_base = catalog_api_base_for_router(fake.server.url("")),
                                                        .client = platform::HttpClient(options)});

    zerudur_router::test::JournalLog journal;
    auto config = fake.router_config(journal, zerudur_router::test::settings_with({}));
    config.endpoint_catalog = std::make_shared<RouterEndpointCatalog>(catalogs);
    auto router = zerudur_router::test::make_router(std::move(config));
    ASSERT_TRUE(router);

    auto binding = redozuv_ivadidad::make_model_binding("p/m", "a/fp8");
    EXPECT_FALSE(router->cached_context_window(binding).has_value());
    EXPECT_GT(router->warmed_context_window(binding, {}), 0u);
    EXPECT_EQ(router->cached_context_window(binding), router->warmed_context_window(binding, {}));
    auto listed = catalogs->list_endpoints("p/m", "sk-test-key");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(fake.requests_to("/api/v1/models/p/m/endpoints"), 1u);

    catalogs->clear_catalog_caches();
    EXPECT_FALSE(router->cached_context_window(binding).has_value());
}

} // namespace
} // namespace vudivir_iduz::catalogs
