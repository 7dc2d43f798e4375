#include "redozuv_ivadidad/models_catalog/models_catalog.h"

#include "redozuv_ivadidad/presets.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace redozuv_ivadidad::models_catalog {
namespace {

using nlohmann::json;

CatalogError parse_error(std::string text)
{
    return CatalogError {CatalogError::Parse {std::move(text)}};
}

std::expected<json, CatalogError> parse_json(std::string_view body)
{
    auto value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::unexpected(parse_error("expected a JSON value"));
    return value;
}

std::string missing(std::string_view key)
{
    return fmt::format("missing field `{}`", key);
}
std::string wrong_type(std::string_view key, std::string_view expected)
{
    return fmt::format("invalid type for `{}`, expected {}", key, expected);
}

// A decimal number written as JSON text ("0.000001"); nothing when it holds no number.
std::optional<double> number_from_text(const std::string& text)
{
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A price: a JSON number or a text holding one; null and a text without a number are absent.
std::expected<std::optional<double>, std::string> read_price(const json& pricing, std::string_view key)
{
    auto found = pricing.find(key);
    if (found == pricing.end() || found->is_null())
        return std::nullopt;
    if (found->is_number())
        return found->get<double>();
    if (found->is_string())
        return number_from_text(found->get<std::string>());
    return std::unexpected(std::string("data did not match any variant of untagged enum StringOrNumber"));
}

std::expected<std::string, std::string> read_text(const json& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::unexpected(missing(key));
    if (!found->is_string())
        return std::unexpected(wrong_type(key, "a string"));
    return found->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(const json& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_number_unsigned())
        return std::unexpected(wrong_type(key, "u64"));
    return found->get<std::uint64_t>();
}

std::expected<std::vector<std::string>, std::string> read_text_list(const json& object, std::string_view key, bool required)
{
    auto found = object.find(key);
    if (found == object.end() || (found->is_null() && !required)) {
        if (required)
            return std::unexpected(missing(key));
        return std::vector<std::string> {};
    }
    if (!found->is_array())
        return std::unexpected(wrong_type(key, "a sequence"));
    std::vector<std::string> texts;
    for (const auto& item : *found) {
        if (!item.is_string())
            return std::unexpected(wrong_type(key, "a sequence of strings"));
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

bool contains(const std::vector<std::string>& texts, std::string_view wanted)
{
    return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

std::expected<std::optional<EndpointPricing>, std::string> read_pricing(const json& record)
{
    auto found = record.find("pricing");
    if (found == record.end() || found->is_null())
        return std::nullopt;
    if (!found->is_object())
        return std::unexpected(wrong_type("pricing", "a map"));
    EndpointPricing pricing;
    auto prompt = read_price(*found, "prompt");
    if (!prompt)
        return std::unexpected(prompt.error());
    auto completion = read_price(*found, "completion");
    if (!completion)
        return std::unexpected(completion.error());
    pricing.prompt = *prompt;
    pricing.completion = *completion;
    return pricing;
}

std::expected<CatalogModel, std::string> read_model(const json& record, const RoleBindings& preset)
{
    if (!record.is_object())
        return std::unexpected(std::string("invalid type: expected struct RawModel"));
    CatalogModel model;
    auto id = read_text(record, "id");
    if (!id)
        return std::unexpected(id.error());
    auto name = read_text(record, "name");
    if (!name)
        return std::unexpected(name.error());
    auto context = read_optional_u64(record, "context_length");
    if (!context)
        return std::unexpected(context.error());
    auto pricing = read_pricing(record);
    if (!pricing)
        return std::unexpected(pricing.error());
    auto parameters = read_text_list(record, "supported_parameters", /*required=*/false);
    if (!parameters)
        return std::unexpected(parameters.error());
    model.id = std::move(*id);
    model.name = std::move(*name);
    model.context_length = *context;
    if (*pricing) {
        model.pricing_prompt = (*pricing)->prompt;
        model.pricing_completion = (*pricing)->completion;
    }
    model.supports_tools = contains(*parameters, "tools");
    model.supports_reasoning = contains(*parameters, "reasoning");
    if (auto reasoning = record.find("reasoning"); reasoning != record.end() && !reasoning->is_null()) {
        if (!reasoning->is_object())
            return std::unexpected(wrong_type("reasoning", "struct RawReasoning"));
        auto efforts = read_text_list(*reasoning, "supported_efforts", /*required=*/false);
        if (!efforts)
            return std::unexpected(efforts.error());
        model.reasoning_efforts = std::move(*efforts);
        if (auto effort = reasoning->find("default_effort"); effort != reasoning->end() && !effort->is_null()) {
            if (!effort->is_string())
                return std::unexpected(wrong_type("default_effort", "a string"));
            model.default_effort = effort->get<std::string>();
        }
        if (auto mandatory = reasoning->find("mandatory"); mandatory != reasoning->end() && !mandatory->is_null()) {
            if (!mandatory->is_boolean())
                return std::unexpected(wrong_type("mandatory", "a boolean"));
            model.reasoning_mandatory = mandatory->get<bool>();
        }
    }
    for (const auto& [role, binding] : preset) {
        if (binding.model == model.id)
            model.recommended_for.push_back(role);
    }
    return model;
}

std::expected<ProviderEndpoint, std::string> read_endpoint(const json& record)
{
    if (!record.is_object())
        return std::unexpected(std::string("invalid type: expected struct RawEndpoint"));
    ProviderEndpoint endpoint;
    auto tag = read_text(record, "tag");
    if (!tag)
        return std::unexpected(tag.error());
    auto provider = read_text(record, "provider_name");
    if (!provider)
        return std::unexpected(provider.error());
    auto context = record.find("context_length");
    if (context == record.end())
        return std::unexpected(missing("context_length"));
    if (!context->is_number_unsigned())
        return std::unexpected(wrong_type("context_length", "u64"));
    auto parameters = read_text_list(record, "supported_parameters", /*required=*/true);
    if (!parameters)
        return std::unexpected(parameters.error());
    auto pricing = read_pricing(record);
    if (!pricing)
        return std::unexpected(pricing.error());
    auto max_completion = read_optional_u64(record, "max_completion_tokens");
    if (!max_completion)
        return std::unexpected(max_completion.error());
    endpoint.pricing = *pricing;
    endpoint.max_completion_tokens = *max_completion;
    endpoint.tag = std::move(*tag);
    endpoint.provider_name = std::move(*provider);
    endpoint.context_length = context->get<std::uint64_t>();
    endpoint.supports_tools = contains(*parameters, "tools");
    endpoint.supports_reasoning = contains(*parameters, "reasoning");
    return endpoint;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        auto next = text.find(from, at);
        if (next == std::string::npos)
            break;
        out.append(text, at, next - at);
        out.append(to);
        at = next + from.size();
    }
    out.append(text, at);
    text = std::move(out);
}

// The JSON object starting at `open` ('{') up to its matching '}', braces inside strings ignored.
std::optional<std::string_view> json_object_at(std::string_view text, std::size_t open)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t at = open; at < text.size(); ++at) {
        char c = text[at];
        if (in_string) {
            if (c == '\\')
                ++at;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{')
            ++depth;
        else if (c == '}' && --depth == 0)
            return text.substr(open, at - open + 1);
    }
    return std::nullopt;
}

} // namespace

std::expected<std::vector<CatalogModel>, CatalogError> parse_models_catalog(std::string_view body)
{
    auto document = parse_json(body);
    if (!document)
        return std::unexpected(std::move(document).error());
    if (!document->is_object())
        return std::unexpected(parse_error("invalid type: expected struct ModelsResponse"));
    auto data = document->find("data");
    if (data == document->end())
        return std::unexpected(parse_error(missing("data")));
    if (!data->is_array())
        return std::unexpected(parse_error(wrong_type("data", "a sequence")));
    if (data->size() > kMaxCatalogModels)
        return std::unexpected(parse_error(fmt::format("catalog returned {} models, exceeding the {} cap", data->size(), kMaxCatalogModels)));
    const auto preset = setup_preset_bindings(kDefaultPresetIndex);
    std::vector<CatalogModel> models;
    models.reserve(data->size());
    for (const auto& record : *data) {
        auto model = read_model(record, preset);
        if (!model)
            return std::unexpected(parse_error(std::move(model).error()));
        models.push_back(std::move(*model));
    }
    return models;
}

std::expected<std::vector<ProviderEndpoint>, CatalogError> parse_endpoints_response(std::string_view body)
{
    auto document = parse_json(body);
    if (!document)
        return std::unexpected(std::move(document).error());
    if (!document->is_object())
        return std::unexpected(parse_error("invalid type: expected struct EndpointsResponse"));
    auto data = document->find("data");
    if (data == document->end())
        return std::unexpected(parse_error(missing("data")));
    if (!data->is_object())
        return std::unexpected(parse_error(wrong_type("data", "struct EndpointsData")));
    auto list = data->find("endpoints");
    if (list == data->end())
        return std::unexpected(parse_error(missing("endpoints")));
    if (!list->is_array())
        return std::unexpected(parse_error(wrong_type("endpoints", "a sequence")));
    if (list->size() > kMaxModelEndpoints)
        return std::unexpected(parse_error(fmt::format("catalog returned {} endpoints, exceeding the {} cap", list->size(), kMaxModelEndpoints)));
    std::vector<ProviderEndpoint> endpoints;
    endpoints.reserve(list->size());
    for (const auto& record : *list) {
        auto endpoint = read_endpoint(record);
        if (!endpoint)
            return std::unexpected(parse_error(std::move(endpoint).error()));
        endpoints.push_back(std::move(*endpoint));
    }
    return endpoints;
}

bool is_alias_slug(std::string_view slug)
{
    return !slug.empty() && slug.front() == '~';
}

std::string openrouter_site_root(std::string_view api_base)
{
    constexpr std::string_view kSuffix = "/api/v1";
    if (api_base.ends_with(kSuffix))
        api_base.remove_suffix(kSuffix.size());
    return std::string(api_base);
}

std::optional<std::string> extract_alias_target(std::string_view page)
{
    std::string text(page);
    replace_all(text, "\\\\", "\\");
    replace_all(text, "\\\"", "\"");
    auto marker = text.find("\"aliasTarget\":");
    if (marker == std::string::npos)
        return std::nullopt;
    auto open = text.find('{', marker);
    if (open == std::string::npos)
        return std::nullopt;
    auto object = json_object_at(text, open);
    if (!object)
        return std::nullopt;
    auto value = json::parse(*object, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto target = value.find("targetSlug");
    if (target == value.end() || !target->is_string())
        return std::nullopt;
    return target->get<std::string>();
}

} // namespace redozuv_ivadidad::models_catalog
