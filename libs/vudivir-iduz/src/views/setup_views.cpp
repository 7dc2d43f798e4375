#include "vudivir_iduz/views/setup_views.h"

namespace vudivir_iduz::views {

EndpointView endpoint_view(const redozuv_ivadidad::models_catalog::ProviderEndpoint& endpoint, std::optional<EndpointDataPolicy> data_policy)
{
    EndpointView view {
        .tag = endpoint.tag,
        .provider_name = endpoint.provider_name,
        .context_length = endpoint.context_length,
        .supports_tools = endpoint.supports_tools,
        .supports_reasoning = endpoint.supports_reasoning,
        .max_completion_tokens = endpoint.max_completion_tokens,
        .data_policy = data_policy,
    };
    if (endpoint.pricing) {
        view.pricing_prompt = endpoint.pricing->prompt;
        view.pricing_completion = endpoint.pricing->completion;
    }
    return view;
}

} // namespace vudivir_iduz::views
