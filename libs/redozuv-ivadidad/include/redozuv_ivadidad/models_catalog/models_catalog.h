// What OpenRouter says about models, decoded: the models list (`/models`), one model's provider
// endpoints (`/models/<slug>/endpoints`), and the alias target a model's web page names.
//
// These are pure decoders of texts that came from outside: they never trust a size or a shape, cap
// the number of entries they accept, and report every refusal as the `Parse` variant of
// `CatalogError`. Fetching and sharing the texts is the catalog cache's (catalog_cache.h). Any thread
// may call anything here.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/operator_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad::models_catalog {

using operator_error::CatalogError;

// Where OpenRouter's API lives; the web site (model pages) is this without "/api/v1".
inline constexpr std::string_view kOpenRouterApiBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::size_t kMaxCatalogModels = 4096;
inline constexpr std::size_t kMaxModelEndpoints = 256;

// One model of a catalog, as the interface and binding validation see it.
struct CatalogModel {
    std::string id {};
    std::string name {};
    std::optional<std::uint64_t> context_length {};
    std::optional<double> pricing_prompt {};
    std::optional<double> pricing_completion {};
    bool supports_tools = false;
    bool supports_reasoning = false;
    std::vector<std::string> reasoning_efforts {};
    std::optional<std::string> default_effort {};
    bool reasoning_mandatory = false;
    // The roles the default setup preset binds to exactly this model id, in the preset's row order.
    std::vector<ModelRole> recommended_for {};
    EndpointKind kind = EndpointKind::Openrouter;
    bool operator==(const CatalogModel&) const = default;
};

struct EndpointPricing {
    std::optional<double> prompt {};
    std::optional<double> completion {};
    bool operator==(const EndpointPricing&) const = default;
};

// One provider endpoint of an OpenRouter model; its `tag` is what a binding names as upstream.
struct ProviderEndpoint {
    std::optional<EndpointPricing> pricing {};
    std::optional<std::uint64_t> max_completion_tokens {};
    std::string tag {};
    std::string provider_name {};
    std::uint64_t context_length = 0;
    bool supports_tools = false;
    bool supports_reasoning = false;
    bool operator==(const ProviderEndpoint&) const = default;
};

// The body of `/models`: every model in the response's order, none dropped or merged; more than
// 4096 is refused ("catalog returned {} models, exceeding the {} cap").
[[nodiscard]] std::expected<std::vector<CatalogModel>, CatalogError> parse_models_catalog(std::string_view body);
// The body of `/models/<slug>/endpoints`; more than 256 is refused.
[[nodiscard]] std::expected<std::vector<ProviderEndpoint>, CatalogError> parse_endpoints_response(std::string_view body);

// Not empty and beginning with '~'.
[[nodiscard]] bool is_alias_slug(std::string_view slug);
// The base without a trailing "/api/v1".
[[nodiscard]] std::string openrouter_site_root(std::string_view api_base);
// The `targetSlug` of the first `"aliasTarget":` object in a model page (script-escaped quotes
// undone first); nothing when the page names none.
[[nodiscard]] std::optional<std::string> extract_alias_target(std::string_view page);

} // namespace redozuv_ivadidad::models_catalog
