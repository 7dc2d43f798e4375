// Whether a role binding can serve an agent, checked against the live catalogs: the upstream
// endpoint exists for the model, takes tool calls and reasoning (every agent turn uses both), and the
// reasoning effort is one the model offers.
//
// The settings save checks all the bindings it changes at once: `fetch_binding_catalogs` gathers the
// endpoint lists of every distinct model (at most 8 requests in flight, results in slug order) and,
// when an effort needs it, the models list; `validate_bindings_against_catalogs` then checks every
// binding in role order and stops at the first that fails. A catalog that cannot be fetched never
// lets a binding pass. What a failure means to the operator is a `BindingIssue`, which the settings
// commands answer as a `SettingsIpcError`. Nothing here keeps state; the catalogs do.
#pragma once

#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"
#include "redozuv_ivadidad/ipc_error.h"
#include "redozuv_ivadidad/model_binding.h"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad::validate {

// The four provider plans in plan order, with the name the operator sees and the slug an error
// carries as its provider.
struct ProviderPlanNames {
    EndpointKind kind;
    std::string_view display_name;
    std::string_view slug;
};
inline constexpr std::array<ProviderPlanNames, 4> kProviderPlans {{
    {EndpointKind::OpenaiPlan, "ChatGPT", "chatgpt"},
    {EndpointKind::XaiPlan, "xAI", "xai"},
    {EndpointKind::KimiPlan, "Kimi", "kimi"},
    {EndpointKind::MinimaxPlan, "MiniMax", "minimax"},
}};

using models_catalog::CatalogError;
using models_catalog::CatalogModel;
using models_catalog::ProviderEndpoint;

inline constexpr std::size_t kMaxCatalogFetchesInFlight = 8;

enum class BindingErrorKind : std::uint8_t {
    UpstreamLacksTools,
    UpstreamLacksReasoning,
    UpstreamNotFound,
    EffortNotSupported,
    ModelNotServedByPlan,
    NoContextWindow,
    PlanNotConnected,
    CatalogUnavailable,
    ModelMissing,
};

// The issue code sent to the interface as `bindingCode` ("upstream_not_found", ...).
[[nodiscard]] std::string_view binding_error_code(BindingErrorKind kind);

// Why a binding cannot serve an agent; `to_string` is the text the operator reads.
struct BindingError {
    BindingErrorKind kind = BindingErrorKind::UpstreamNotFound;
    std::string model {};
    std::string upstream {};               // the upstream kinds
    std::string effort {};                 // EffortNotSupported
    std::vector<std::string> efforts {};   // EffortNotSupported: the selectable ones, catalog order
    std::string plan {};                   // the plan kinds: its display name
    std::string catalog_text {};           // CatalogUnavailable: the catalog's operator text
    bool key_accepted = true;              // CatalogUnavailable: false when the catalog answered 401 or 403

    [[nodiscard]] std::string to_string() const;
    bool operator==(const BindingError&) const = default;
};

[[nodiscard]] BindingError catalog_unavailable(const CatalogError& error);

// The endpoint the binding names (its upstream matched ignoring ASCII case) when it takes tools and
// reasoning.
[[nodiscard]] std::expected<ProviderEndpoint, BindingError> check_binding_against_endpoints(const ModelBinding& binding,
                                                                                           const std::vector<ProviderEndpoint>& endpoints);
// The effort as the model's catalog entry spells it; "none" is never selectable.
[[nodiscard]] std::expected<std::string, BindingError> match_reasoning_effort(std::string_view model, std::string_view effort,
                                                                             const std::vector<std::string>& catalog_efforts);
[[nodiscard]] std::expected<std::string, BindingError> check_binding_effort(std::string_view model, std::string_view effort,
                                                                           const std::vector<CatalogModel>& catalog);

// One binding that failed, for the role named by its settings name.
struct BindingIssue {
    std::string role {};
    std::string message {};
    BindingErrorKind kind = BindingErrorKind::UpstreamNotFound;
    std::optional<std::string> provider {}; // the plan's slug, for plan bindings
    bool key_accepted = true;
    bool operator==(const BindingIssue&) const = default;
};

[[nodiscard]] BindingIssue binding_issue_from_error(std::string_view role, const BindingError& error);
[[nodiscard]] BindingIssue catalog_error_issue(std::string_view role, const CatalogError& error);
// Code `catalog` for a catalog that could not be read, `validation` for every other issue; the role,
// the issue code and the provider travel with it.
[[nodiscard]] SettingsIpcError settings_error_from_issue(const BindingIssue& issue);

// What the checks read: each distinct model's endpoint list (or why it could not be had), and the
// models list when an effort needed it.
struct BindingCatalogs {
    std::map<std::string, std::expected<std::vector<ProviderEndpoint>, CatalogError>> endpoints {};
    std::optional<std::expected<std::vector<CatalogModel>, CatalogError>> models {};
};

// Fetches what the OpenRouter bindings among `bindings` need, through the shared catalogs. Every
// failure is logged (`log_catalog_error`) and kept for the check to report.
[[nodiscard]] BindingCatalogs fetch_binding_catalogs(catalog_cache::ModelCatalogs& catalogs, const RoleBindings& bindings,
                                                     std::string_view api_key, std::stop_token stop = {});

// Checks every binding in role order against the catalogs and answers either the first issue or
// every binding in its checked form: the upstream and the effort as the catalog spells them (the
// model slug as submitted). Bindings on a provider plan fail: no plan account can be connected here.
[[nodiscard]] std::expected<RoleBindings, BindingIssue> validate_bindings_against_catalogs(const RoleBindings& bindings,
                                                                                         const BindingCatalogs& catalogs);

} // namespace redozuv_ivadidad::validate
