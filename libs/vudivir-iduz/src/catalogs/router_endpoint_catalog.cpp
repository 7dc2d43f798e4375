#include "vudivir_iduz/catalogs/router_endpoint_catalog.h"

#include "redozuv_ivadidad/operator_error.h"

namespace vudivir_iduz::catalogs {
namespace {

std::vector<zerudur_router::catalog::ModelEndpoint> for_router(const std::vector<redozuv_ivadidad::models_catalog::ProviderEndpoint>& endpoints)
{
    std::vector<zerudur_router::catalog::ModelEndpoint> converted;
    converted.reserve(endpoints.size());
    for (const auto& endpoint : endpoints)
        converted.push_back({.tag = endpoint.tag, .provider_name = endpoint.provider_name, .context_length = endpoint.context_length});
    return converted;
}

} // namespace

RouterEndpointCatalog::RouterEndpointCatalog(std::shared_ptr<redozuv_ivadidad::catalog_cache::ModelCatalogs> catalogs)
    : m_catalogs(std::move(catalogs))
{
}

std::optional<std::vector<zerudur_router::catalog::ModelEndpoint>> RouterEndpointCatalog::endpoints_cache_get(std::string_view model)
{
    auto cached = m_catalogs->cached_endpoints(model);
    if (!cached)
        return std::nullopt;
    return for_router(*cached);
}

std::expected<std::vector<zerudur_router::catalog::ModelEndpoint>, std::string> RouterEndpointCatalog::fetch_endpoints_shared(
    std::string_view model, std::string_view api_key, std::string_view /*api_base*/, std::stop_token stop)
{
    auto fetched = m_catalogs->list_endpoints(model, api_key, std::move(stop));
    if (!fetched)
        return std::unexpected(redozuv_ivadidad::operator_error::catalog_error_operator_message(fetched.error()));
    return for_router(*fetched);
}

std::string catalog_api_base_for_router(std::string_view router_base_url)
{
    while (router_base_url.ends_with('/'))
        router_base_url.remove_suffix(1);
    return std::string(router_base_url) + "/api/v1";
}

} // namespace vudivir_iduz::catalogs
