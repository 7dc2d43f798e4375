#include "redozuv_ivadidad/validate/binding_validation.h"

#include "platform/ascii.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <atomic>
#include <thread>

namespace redozuv_ivadidad::validate {
namespace {

using operator_error::catalog_error_operator_message;
using operator_error::log_catalog_error;

struct KindRow {
    BindingErrorKind kind;
    std::string_view code;
};
// The interface knows six issue codes: every rule a binding breaks is "binding_rule", and a catalog
// that could not be read is "catalog_fetch_failed" (or "catalog_unauthorized" when it refused the
// key, which `settings_error_from_issue` tells apart).
constexpr std::array<KindRow, 9> kKindCodes {{
    {BindingErrorKind::UpstreamLacksTools, "binding_rule"},
    {BindingErrorKind::UpstreamLacksReasoning, "binding_rule"},
    {BindingErrorKind::UpstreamNotFound, "upstream_not_found"},
    {BindingErrorKind::EffortNotSupported, "binding_rule"},
    {BindingErrorKind::ModelNotServedByPlan, "plan_model_not_found"},
    {BindingErrorKind::NoContextWindow, "binding_rule"},
    {BindingErrorKind::PlanNotConnected, "plan_not_connected"},
    {BindingErrorKind::CatalogUnavailable, "catalog_fetch_failed"},
    {BindingErrorKind::ModelMissing, "binding_rule"},
}};

const ProviderPlanNames* plan_row(EndpointKind kind)
{
    for (const auto& row : kProviderPlans) {
        if (row.kind == kind)
            return &row;
    }
    return nullptr;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return platform::ascii_equals_ignoring_case(a, b);
}

bool has_effort(const ModelBinding& binding)
{
    return binding.kind == EndpointKind::Openrouter && binding.effort && !binding.effort->empty();
}

} // namespace

std::string_view binding_error_code(BindingErrorKind kind)
{
    for (const auto& row : kKindCodes) {
        if (row.kind == kind)
            return row.code;
    }
    return "invalid_binding";
}

std::string BindingError::to_string() const
{
    switch (kind) {
    case BindingErrorKind::UpstreamLacksTools:
        return fmt::format("upstream {} does not support tools for model {}", upstream, model);
    case BindingErrorKind::UpstreamLacksReasoning:
        return fmt::format("upstream {} does not support reasoning for model {} (the zerudur runs reasoning on every agent turn — pick a "
                           "reasoning-capable provider)",
                           upstream, model);
    case BindingErrorKind::UpstreamNotFound:
        return fmt::format("upstream {} not found for model {}", upstream, model);
    case BindingErrorKind::EffortNotSupported: {
        auto suffix = efforts.empty() ? std::string(" (this model has no selectable reasoning efforts — use the model default)")
                                      : fmt::format(" (supported: {})", fmt::join(efforts, ", "));
        return fmt::format("model {} does not support reasoning effort \"{}\"{}", model, effort, suffix);
    }
    case BindingErrorKind::ModelNotServedByPlan:
        return fmt::format("model {} is not served by the connected {} plan (providers retire models from it — pick another in Settings)", model,
                           plan);
    case BindingErrorKind::NoContextWindow:
        return fmt::format("model {} cannot be bound: {}'s catalog reports no context window for it, and an agent needs one to know when to "
                           "compact",
                           model, plan);
    case BindingErrorKind::PlanNotConnected:
        return fmt::format("connect a {} account in Settings before binding {} to a role", plan, model);
    case BindingErrorKind::CatalogUnavailable:
        return catalog_text;
    case BindingErrorKind::ModelMissing:
        return fmt::format("model {} was not found in the OpenRouter models catalog while validating its reasoning effort — retry in a moment",
                           model);
    }
    return {};
}

BindingError catalog_unavailable(const CatalogError& error)
{
    bool refused = false;
    if (const auto* http = std::get_if<CatalogError::Http>(&error.detail))
        refused = http->status == 401 || http->status == 403;
    return BindingError {
        .kind = BindingErrorKind::CatalogUnavailable, .catalog_text = catalog_error_operator_message(error), .key_accepted = !refused};
}

std::expected<ProviderEndpoint, BindingError> check_binding_against_endpoints(const ModelBinding& binding,
                                                                           const std::vector<ProviderEndpoint>& endpoints)
{
    auto found = std::find_if(endpoints.begin(), endpoints.end(),
                              [&](const ProviderEndpoint& endpoint) { return equal_ignoring_ascii_case(endpoint.tag, binding.upstream); });
    BindingError error {.model = binding.model, .upstream = binding.upstream};
    if (binding.upstream.empty() || found == endpoints.end()) {
        error.kind = BindingErrorKind::UpstreamNotFound;
        return std::unexpected(std::move(error));
    }
    if (!found->supports_tools) {
        error.kind = BindingErrorKind::UpstreamLacksTools;
        return std::unexpected(std::move(error));
    }
    if (!found->supports_reasoning) {
        error.kind = BindingErrorKind::UpstreamLacksReasoning;
        return std::unexpected(std::move(error));
    }
    return *found;
}

std::expected<std::string, BindingError> match_reasoning_effort(std::string_view model, std::string_view effort,
                                                               const std::vector<std::string>& catalog_efforts)
{
    std::vector<std::string> selectable;
    for (const auto& offered : catalog_efforts) {
        if (!equal_ignoring_ascii_case(offered, "none"))
            selectable.push_back(offered);
    }
    for (const auto& offered : selectable) {
        if (equal_ignoring_ascii_case(offered, effort))
            return offered;
    }
    return std::unexpected(BindingError {.kind = BindingErrorKind::EffortNotSupported,
                                         .model = std::string(model),
                                         .effort = std::string(effort),
                                         .efforts = std::move(selectable)});
}

std::expected<std::string, BindingError> check_binding_effort(std::string_view model, std::string_view effort,
                                                             const std::vector<CatalogModel>& catalog)
{
    auto entry = std::find_if(catalog.begin(), catalog.end(), [&](const CatalogModel& candidate) { return candidate.id == model; });
    if (entry == catalog.end())
        return std::unexpected(BindingError {.kind = BindingErrorKind::ModelMissing, .model = std::string(model)});
    return match_reasoning_effort(model, effort, entry->reasoning_efforts);
}

BindingIssue binding_issue_from_error(std::string_view role, const BindingError& error)
{
    BindingIssue issue {.role = std::string(role), .message = error.to_string(), .kind = error.kind, .key_accepted = error.key_accepted};
    return issue;
}

BindingIssue catalog_error_issue(std::string_view role, const CatalogError& error)
{
    return binding_issue_from_error(role, catalog_unavailable(error));
}

SettingsIpcError settings_error_from_issue(const BindingIssue& issue)
{
    return SettingsIpcError {
        .code = issue.kind == BindingErrorKind::CatalogUnavailable ? SettingsIpcCode::Catalog : SettingsIpcCode::Validation,
        .message = issue.message,
        .role = issue.role,
        .binding_code = issue.kind == BindingErrorKind::CatalogUnavailable && !issue.key_accepted ? std::string("catalog_unauthorized")
                                                                                                 : std::string(binding_error_code(issue.kind)),
        .provider = issue.provider,
    };
}

BindingCatalogs fetch_binding_catalogs(catalog_cache::ModelCatalogs& catalogs, const RoleBindings& bindings, std::string_view api_key,
                                       std::stop_token stop)
{
    BindingCatalogs fetched;
    std::vector<std::string> slugs; // distinct, in slug order
    bool needs_models = false;
    {
        std::map<std::string, bool> seen;
        for (const auto& [role, binding] : bindings) {
            if (binding.kind != EndpointKind::Openrouter || binding.model.empty())
                continue;
            seen.emplace(binding.model, true);
            needs_models = needs_models || has_effort(binding);
        }
        for (const auto& [slug, unused] : seen)
            slugs.push_back(slug);
    }

    // A bounded fan-out: each worker takes the next slug until none is left; results land at their
    // slug's index, so they come back in slug order whatever finishes first.
    std::vector<std::optional<std::expected<std::vector<ProviderEndpoint>, CatalogError>>> results(slugs.size());
    std::atomic<std::size_t> next {0};
    {
        std::vector<std::jthread> workers;
        auto worker_count = std::min(kMaxCatalogFetchesInFlight, slugs.size());
        for (std::size_t worker = 0; worker < worker_count; ++worker) {
            workers.emplace_back([&] {
                for (auto index = next.fetch_add(1); index < slugs.size(); index = next.fetch_add(1))
                    results[index] = catalogs.list_endpoints(slugs[index], api_key, stop);
            });
        }
    }
    for (std::size_t index = 0; index < slugs.size(); ++index) {
        if (!*results[index])
            log_catalog_error(results[index]->error());
        fetched.endpoints.emplace(slugs[index], std::move(*results[index]));
    }
    if (needs_models) {
        auto models = catalogs.fetch_models_catalog(api_key, stop);
        if (!models)
            log_catalog_error(models.error());
        fetched.models = std::move(models);
    }
    return fetched;
}

std::expected<RoleBindings, BindingIssue> validate_bindings_against_catalogs(const RoleBindings& bindings, const BindingCatalogs& catalogs)
{
    RoleBindings checked;
    for (const auto& [role, binding] : bindings) {
        auto role_name = role_slug(role);
        if (binding.kind != EndpointKind::Openrouter) {
            const auto* plan = plan_row(binding.kind);
            auto issue = binding_issue_from_error(
                role_name, BindingError {.kind = BindingErrorKind::PlanNotConnected, .model = binding.model, .plan = std::string(plan->display_name)});
            issue.provider = std::string(plan->slug);
            return std::unexpected(std::move(issue));
        }
        auto endpoints = catalogs.endpoints.find(binding.model);
        if (endpoints == catalogs.endpoints.end())
            return std::unexpected(binding_issue_from_error(
                role_name, BindingError {.kind = BindingErrorKind::UpstreamNotFound, .model = binding.model, .upstream = binding.upstream}));
        if (!endpoints->second)
            return std::unexpected(catalog_error_issue(role_name, endpoints->second.error()));
        auto endpoint = check_binding_against_endpoints(binding, *endpoints->second);
        if (!endpoint)
            return std::unexpected(binding_issue_from_error(role_name, endpoint.error()));
        ModelBinding normalized = binding;
        normalized.upstream = endpoint->tag;
        if (has_effort(binding)) {
            if (!catalogs.models)
                return std::unexpected(binding_issue_from_error(role_name, BindingError {.kind = BindingErrorKind::ModelMissing, .model = binding.model}));
            if (!*catalogs.models)
                return std::unexpected(catalog_error_issue(role_name, catalogs.models->error()));
            auto effort = check_binding_effort(binding.model, *binding.effort, **catalogs.models);
            if (!effort)
                return std::unexpected(binding_issue_from_error(role_name, effort.error()));
            normalized.effort = std::move(*effort);
        }
        checked.emplace(role, std::move(normalized));
    }
    return checked;
}

} // namespace redozuv_ivadidad::validate
