// The model settings' lists: the five built-in presets as `settings_presets` answers them (the
// settings store's `SetupPreset`, under the reply's name `PresetView`) and one model's provider
// endpoints as `settings_list_endpoints` answers them (`EndpointView`, with the provider's data
// policy when it is known). Keys are lower case with underscores like the settings file; every key
// is always written, an absent or non-finite value as null; a preset's `bindings` lists its roles in
// role order in the text and by name in the value form. Encoded through views/view_codec.h.
#pragma once

#include "redozuv_ivadidad/models_catalog/models_catalog.h"
#include "redozuv_ivadidad/presets.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vudivir_iduz::views {

using PresetView = redozuv_ivadidad::SetupPreset;

// What a provider does with prompts.
struct EndpointDataPolicy {
    bool training = false;        // may train on prompts
    bool retains_prompts = false; // keeps prompts
    friend bool operator==(const EndpointDataPolicy&, const EndpointDataPolicy&) = default;
};

struct EndpointView {
    std::string tag {};
    std::string provider_name {};
    std::uint64_t context_length = 0;
    bool supports_tools = false;
    bool supports_reasoning = false;
    std::optional<double> pricing_prompt {};
    std::optional<double> pricing_completion {};
    std::optional<std::uint64_t> max_completion_tokens {};
    std::optional<EndpointDataPolicy> data_policy {}; // null when the provider's policy is unknown
    friend bool operator==(const EndpointView&, const EndpointView&) = default;
};

// The catalog's endpoint with the data policy the listing found for its provider (none: unknown).
[[nodiscard]] EndpointView endpoint_view(const redozuv_ivadidad::models_catalog::ProviderEndpoint& endpoint,
                                         std::optional<EndpointDataPolicy> data_policy);

} // namespace vudivir_iduz::views
