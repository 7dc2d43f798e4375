// The router's view of the host's OpenRouter catalogs: the context window of every OpenRouter
// binding is read from the same endpoint lists the settings save and the binding checks fetch, so a
// model's endpoints are fetched once for all of them and a settings save's clear reaches the router
// too.
//
// The boot makes one `ModelCatalogs` for the host and hands the router this adapter over it
// (`RouterConfig::endpoint_catalog`). Any thread may call it; it keeps nothing of its own.
#pragma once

#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"
#include "zerudur_router/catalog/context_window.h"

#include <memory>

namespace vudivir_iduz::catalogs {

class RouterEndpointCatalog final : public zerudur_router::catalog::EndpointCatalog {
public:
    explicit RouterEndpointCatalog(std::shared_ptr<redozuv_ivadidad::catalog_cache::ModelCatalogs> catalogs);

    [[nodiscard]] std::optional<std::vector<zerudur_router::catalog::ModelEndpoint>> endpoints_cache_get(std::string_view model) override;
    // Served by the host's catalogs whatever base the router names: the catalogs are built for the
    // router's own OpenRouter base. A failure is the catalog error's operator text.
    [[nodiscard]] std::expected<std::vector<zerudur_router::catalog::ModelEndpoint>, std::string> fetch_endpoints_shared(
        std::string_view model, std::string_view api_key, std::string_view api_base, std::stop_token stop) override;

private:
    std::shared_ptr<redozuv_ivadidad::catalog_cache::ModelCatalogs> m_catalogs;
};

// The catalogs' API base for a router base ("https://openrouter.ai" → "https://openrouter.ai/api/v1").
[[nodiscard]] std::string catalog_api_base_for_router(std::string_view router_base_url);

} // namespace vudivir_iduz::catalogs
