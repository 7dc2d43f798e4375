// The settings panel: the settings document, its save, the presets, and the OpenRouter key (stored,
// replaced, deleted, checked against OpenRouter).
//
// The save is the host's one `save_settings`, which takes the settings write lock itself and gives
// it up only while it consults the catalogs. The key commands take no settings lock: the key lives in
// the keychain alone, and after every change the catalogs are emptied and the router is handed what
// the keychain now holds. A key never reaches a log line, an error text or a reply; every copy this
// file makes of it is wiped before it is let go.
#include "shell/handler_frame.h"

#include "dovuzuz_uza/args/binding_arguments.h"
#include "dovuzuz_uza/args/settings_arguments.h"
#include "dovuzuz_uza/mcp_commands/mcp_commands.h"

#include <platform/codec/field_table.h>
#include <platform/http_client.h>
#include <redozuv_ivadidad/catalog_cache/catalog_cache.h>
#include <redozuv_ivadidad/http_body.h>
#include <redozuv_ivadidad/keyring/items.h>
#include <redozuv_ivadidad/keyring/store.h>
#include <redozuv_ivadidad/model_binding.h>
#include <redozuv_ivadidad/operator_error.h>
#include <redozuv_ivadidad/validate/binding_validation.h>
#include <redozuv_ivadidad/presets.h>
#include <redozuv_ivadidad/secret_redact.h>
#include <redozuv_ivadidad/settings.h>
#include <vudivir_iduz/commands/settings_save.h>
#include <vudivir_iduz/settings_access/settings_access.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/views/setup_views.h>
#include <zerudur_router/router/router.h>
#include <zerudur_runtime/registry/registry.h>
#include <vaziror_ururu/mcp/manager.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace dovuzuz_uza::shell {

namespace {

using redozuv_ivadidad::SecretString;
using redozuv_ivadidad::SettingsIpcCode;
using redozuv_ivadidad::SettingsIpcError;

constexpr std::size_t kMaxKeyBytes = 512;
constexpr std::size_t kProbeBodyCap = 65536;

CallOutcome settings_rejected(const SettingsIpcError& error)
{
    return CallOutcome {.ok = false, .json = vudivir_iduz::commands::encode_settings_ipc_error(error)};
}

CallOutcome settings_rejected(SettingsIpcCode code, std::string message)
{
    return settings_rejected(SettingsIpcError {.code = code, .message = std::move(message)});
}

// Wipes a text that held a key before its buffer is let go.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { explicit_bzero(text.data(), text.size()); }
};

CallOutcome handle_settings_get(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto text = redozuv_ivadidad::serialize_settings(state->settings->read_settings());
    if (!text)
        return settings_rejected(SettingsIpcCode::Internal, text.error().to_string());
    return resolved(std::move(*text));
}

// Needs no host state: the presets are built in.
CallOutcome handle_settings_presets(const HandlerContext&) { return list_reply(redozuv_ivadidad::setup_presets()); }

CallOutcome handle_settings_save(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto edited = KV_ARG(args::read_settings_document(context.arguments));
    auto choices = KV_ARG(args::read_role_choices(context.arguments));
    std::optional<vudivir_iduz::commands::RoleChangeChoices> host_choices;
    if (choices) {
        host_choices.emplace();
        for (const auto& [role, choice] : *choices)
            host_choices->emplace(role, choice == args::RoleChangeChoice::MoveAll ? vudivir_iduz::commands::RoleChangeChoice::MoveAll
                                                                                   : vudivir_iduz::commands::RoleChangeChoice::KeepExisting);
    }
    auto* registry = state->runtime.factory.registry.get();
    if (!state->settings || !state->router || !state->model_catalogs || registry == nullptr)
        return settings_rejected(SettingsIpcCode::Internal, "the settings cannot be saved before the host has started");
    const vudivir_iduz::commands::SettingsSaveServices services {
        *state->settings, *state->router, *registry, *state->model_catalogs, state->conversations.get()};
    auto outcome = vudivir_iduz::commands::save_settings(services, edited, host_choices, kDesktopChannel);
    if (!outcome)
        return settings_rejected(outcome.error());
    return resolved(vudivir_iduz::commands::encode_settings_save_outcome(*outcome));
}

// The settings change frame of the small settings commands: under the write lock, edit a copy,
// save it, swap it in, then run `after` (still under the write lock, so the switch or the router
// follows the saved order of changes). A refused edit or a failed save changes nothing.
CallOutcome change_settings(vudivir_iduz::state::AppState& state,
    const std::function<std::expected<void, SettingsIpcError>(redozuv_ivadidad::Settings&)>& edit, const std::function<void()>& after = {})
{
    auto guard = state.settings->settings_write_lock();
    auto copy = state.settings->read_settings();
    if (auto edited = edit(copy); !edited)
        return settings_rejected(edited.error());
    if (auto saved = copy.save(); !saved)
        return settings_rejected(SettingsIpcCode::Persistence, saved.error().to_string());
    state.settings->replace_settings(guard, std::move(copy));
    if (after)
        after();
    return resolved("null");
}

std::expected<void, SettingsIpcError> check_setups(const std::vector<redozuv_ivadidad::SavedSetup>& setups)
{
    if (auto valid = redozuv_ivadidad::validate_saved_setups(setups); !valid)
        return std::unexpected(SettingsIpcError {.code = SettingsIpcCode::Validation, .message = valid.error().to_string()});
    return {};
}

// A setup named like an existing one replaces it in place; a new name goes last.
CallOutcome handle_model_setup_upsert(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto setup = KV_ARG(args::read_saved_setup(context.arguments));
    redozuv_ivadidad::normalize_saved_setup(setup);
    return change_settings(*state, [&setup](redozuv_ivadidad::Settings& settings) {
        auto& setups = settings.saved_setups;
        auto same = std::find_if(setups.begin(), setups.end(), [&setup](const auto& present) { return present.name == setup.name; });
        if (same != setups.end())
            *same = setup;
        else
            setups.push_back(setup);
        return check_setups(setups);
    });
}

// A name nothing matches removes nothing; the unchanged list is saved all the same.
CallOutcome handle_model_setup_delete(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto name = KV_ARG(context.arguments.required("name", platform::codec::kString));
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = name.find_first_not_of(kSpace);
    const std::string trimmed = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(kSpace) - first + 1);
    return change_settings(*state, [&trimmed](redozuv_ivadidad::Settings& settings) {
        std::erase_if(settings.saved_setups, [&trimmed](const auto& setup) { return setup.name == trimmed; });
        return check_setups(settings.saved_setups);
    });
}

// The observers read the live switch; no agent is restarted.
CallOutcome handle_observer_set_enabled(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto enabled = KV_ARG(context.arguments.required("enabled", platform::codec::kBool));
    auto* registry = state->runtime.factory.registry.get();
    return change_settings(
        *state,
        [enabled](redozuv_ivadidad::Settings& settings) -> std::expected<void, SettingsIpcError> {
            settings.observer_enabled = enabled;
            return {};
        },
        [registry, enabled] {
            if (registry != nullptr)
                registry->observer_switch()->store(enabled);
        });
}

// The router re-derives every session's model state from the saved settings.
CallOutcome handle_provider_fallback_set(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto enabled = KV_ARG(context.arguments.required("enabled", platform::codec::kBool));
    return change_settings(
        *state,
        [enabled](redozuv_ivadidad::Settings& settings) -> std::expected<void, SettingsIpcError> {
            settings.allow_provider_fallback = enabled;
            return {};
        },
        [&state] {
            if (state->router)
                state->settings->refresh_router_bindings(*state->router);
        });
}

// The provider text names the OpenRouter key and nothing else: compared byte for byte.
std::expected<void, CallOutcome> require_openrouter_provider(const HandlerContext& context)
{
    auto provider = context.arguments.required("provider", platform::codec::kString);
    if (!provider)
        return std::unexpected(rejected(provider.error()));
    if (*provider != "openrouter")
        return std::unexpected(settings_rejected(SettingsIpcCode::Internal, fmt::format("unsupported provider: {}", *provider)));
    return {};
}

#define KV_OPENROUTER(context)                                    \
    ({                                                            \
        if (auto kv_provider_ = require_openrouter_provider(context); !kv_provider_) [[unlikely]] \
            return std::move(kv_provider_).error();               \
    })

// Empties the catalogs and hands the router what the keychain now holds (nothing when no key is
// stored, so calls fail as unauthorised instead of using a key the operator removed).
void refresh_openrouter_key(vudivir_iduz::state::AppState& state)
{
    if (state.model_catalogs) {
        state.model_catalogs->clear_catalog_caches();
        state.model_catalogs->invalidate_models_catalog();
    }
    if (!state.router)
        return;
    auto key = redozuv_ivadidad::keyring::read_openrouter_key();
    state.router->set_api_key(key ? std::move(*key) : SecretString {});
}

CallOutcome handle_settings_secret_status(const HandlerContext& context)
{
    KV_STATE(context);
    KV_OPENROUTER(context);
    auto present = redozuv_ivadidad::keyring::openrouter_key_present();
    if (!present)
        return settings_rejected(redozuv_ivadidad::keyring::secret_error_text(std::move(present.error())));
    return resolved(*present ? "true" : "false");
}

CallOutcome handle_settings_secret_set(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    KV_OPENROUTER(context);
    auto key = KV_ARG(context.arguments.required("key", platform::codec::kString));
    WipeOnExit wipe {key};
    auto confirm = KV_ARG(context.arguments.optional("confirmOverwrite", platform::codec::kBool));
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = key.find_first_not_of(kSpace);
    const std::string_view trimmed = first == std::string::npos ? std::string_view {}
                                                                : std::string_view(key).substr(first, key.find_last_not_of(kSpace) - first + 1);
    if (trimmed.empty())
        return settings_rejected(SettingsIpcCode::Internal, "API key must not be empty");
    if (trimmed.size() > kMaxKeyBytes)
        return settings_rejected(SettingsIpcCode::Internal, fmt::format("API key must be at most {} characters", kMaxKeyBytes));
    auto present = redozuv_ivadidad::keyring::openrouter_key_present();
    if (!present)
        return settings_rejected(redozuv_ivadidad::keyring::secret_error_text(std::move(present.error())));
    if (*present && !confirm.value_or(false))
        return settings_rejected(SettingsIpcCode::Internal, "OpenRouter API key already on file. Confirm overwrite before replacing it.");
    if (auto stored = redozuv_ivadidad::keyring::store_openrouter_key(trimmed); !stored)
        return settings_rejected(redozuv_ivadidad::keyring::secret_error_text(std::move(stored.error())));
    refresh_openrouter_key(*state);
    return resolved("null");
}

// A missing key counts as deleted; a refused deletion leaves the caches and the router as they were.
CallOutcome handle_settings_secret_delete(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    KV_OPENROUTER(context);
    if (auto deleted = redozuv_ivadidad::keyring::delete_openrouter_key(); !deleted)
        return settings_rejected(redozuv_ivadidad::keyring::secret_error_text(std::move(deleted.error())));
    refresh_openrouter_key(*state);
    return resolved("null");
}

// Asks OpenRouter whether the stored key works; whatever the answer, the stored key stays.
CallOutcome handle_settings_secret_probe(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    KV_OPENROUTER(context);
    auto key = redozuv_ivadidad::keyring::read_openrouter_key();
    if (!key)
        return settings_rejected(redozuv_ivadidad::keyring::secret_error_text(std::move(key.error())));
    // The catalogs hold OpenRouter's API base ("…/api/v1"), the one the key check lives under.
    platform::HttpRequest request {.method = platform::HttpMethod::Get, .url = state->model_catalogs->api_base() + "/key"};
    request.headers = redozuv_ivadidad::http_body::openrouter_attribution_headers();
    {
        auto bearer = redozuv_ivadidad::http_body::bearer_authorization_value(key->view());
        request.headers.push_back(platform::HttpHeader {.name = "Authorization", .value = std::string(bearer.view())});
    }
    // The router's client: the process's general client options (and, in tests, their trust store).
    auto response = state->router->client().open_stream(request, {});
    for (auto& header : request.headers)
        explicit_bzero(header.value.data(), header.value.size());
    const auto transport_failed = [](const platform::HttpError& error) {
        return settings_rejected(SettingsIpcCode::Internal, fmt::format("could not reach OpenRouter to verify the key: {}", error.to_string()));
    };
    if (!response)
        return transport_failed(response.error());
    const int status = response->status();
    if (status >= 200 && status <= 299)
        return resolved("null");
    // The body never reaches the reply; it is read (under its ceiling) only so a broken answer counts
    // as the transport failure it is.
    auto body = redozuv_ivadidad::http_body::read_body_capped(std::move(*response), kProbeBodyCap);
    if (!body)
        return transport_failed(body.error());
    if (status == 401 || status == 403)
        return settings_rejected(SettingsIpcCode::Internal,
            "OpenRouter rejected this key. Check that you pasted a normal API key — management keys cannot run model completions.");
    return settings_rejected(SettingsIpcCode::Internal,
        fmt::format("OpenRouter answered the key check with HTTP {}. The key is saved and will be tried again in use.", status));
}

// ---- The model catalogue: the models OpenRouter offers, the endpoints of one model, and the check of
// one binding before it is saved. The key is read per call and wiped after it.

CallOutcome catalog_rejected(const redozuv_ivadidad::models_catalog::CatalogError& error)
{
    redozuv_ivadidad::operator_error::log_catalog_error(error);
    return settings_rejected(SettingsIpcCode::Catalog, redozuv_ivadidad::operator_error::catalog_error_operator_message(error));
}

std::expected<SecretString, CallOutcome> stored_key()
{
    auto key = redozuv_ivadidad::keyring::read_openrouter_key();
    if (!key)
        return std::unexpected(settings_rejected(redozuv_ivadidad::keyring::secret_error_text(std::move(key.error()))));
    return std::move(*key);
}

std::expected<void, CallOutcome> check_slug(std::string_view model)
{
    if (auto valid = redozuv_ivadidad::is_valid_model_slug(model); !valid)
        return std::unexpected(settings_rejected(SettingsIpcCode::Internal, redozuv_ivadidad::display_text(valid.error())));
    return {};
}

// Without a stored key the catalogue is fetched without one.
CallOutcome handle_settings_list_models(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto key = redozuv_ivadidad::keyring::read_openrouter_key();
    auto models = state->model_catalogs->fetch_models_catalog(key ? key->view() : std::string_view {});
    if (!models)
        return catalog_rejected(models.error());
    return list_reply(*models);
}

// The providers' data policies are not read yet: every endpoint answers its policy as unknown (null).
CallOutcome handle_settings_list_endpoints(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto model = KV_ARG(context.arguments.required("model", platform::codec::kString));
    if (auto valid = check_slug(model); !valid)
        return std::move(valid.error());
    auto key = stored_key();
    if (!key)
        return std::move(key.error());
    auto endpoints = state->model_catalogs->list_endpoints(model, key->view());
    if (!endpoints)
        return catalog_rejected(endpoints.error());
    std::vector<vudivir_iduz::views::EndpointView> views;
    views.reserve(endpoints->size());
    for (const auto& endpoint : *endpoints)
        views.push_back(vudivir_iduz::views::endpoint_view(endpoint, std::nullopt));
    return list_reply(views);
}

// {"upstream","context_length","effort"}: what a session bound this way will use.
CallOutcome handle_settings_validate_binding(const HandlerContext& context)
{
    namespace validate = redozuv_ivadidad::validate;
    auto state = KV_STATE(context);
    auto role = KV_ARG(context.arguments.required("role", platform::codec::kString));
    auto binding = KV_ARG(args::read_binding(context.arguments, args::BindingNeed::Required));
    if (!binding)
        return rejected(context.arguments.missing("binding"));
    if (auto valid = check_slug(binding->model); !valid)
        return std::move(valid.error());
    auto key = stored_key();
    if (!key)
        return std::move(key.error());
    const auto issue = [&role](const validate::BindingError& error) {
        return settings_rejected(validate::settings_error_from_issue(validate::binding_issue_from_error(role, error)));
    };
    // No provider plan can be connected in this build, so a plan binding is a binding to a plan that
    // is not connected.
    if (binding->kind != redozuv_ivadidad::EndpointKind::Openrouter) {
        validate::BindingError error {.kind = validate::BindingErrorKind::PlanNotConnected, .model = binding->model};
        for (const auto& plan : validate::kProviderPlans) {
            if (plan.kind == binding->kind)
                error.plan = std::string(plan.display_name);
        }
        return issue(error);
    }
    auto endpoints = state->model_catalogs->list_endpoints(binding->model, key->view());
    if (!endpoints)
        return issue(validate::catalog_unavailable(endpoints.error()));
    auto endpoint = validate::check_binding_against_endpoints(*binding, *endpoints);
    if (!endpoint)
        return issue(endpoint.error());
    std::optional<std::string> effort;
    if (binding->effort) {
        auto models = state->model_catalogs->fetch_models_catalog(key->view());
        if (!models)
            return issue(validate::catalog_unavailable(models.error()));
        auto matched = validate::check_binding_effort(binding->model, *binding->effort, *models);
        if (!matched)
            return issue(matched.error());
        effort = std::move(*matched);
    }
    return resolved(fmt::format(R"({{"upstream":{},"context_length":{},"effort":{}}})", json_text(endpoint->tag), endpoint->context_length,
        effort ? json_text(*effort) : std::string("null")));
}

// ---- MCP: the reads. The connection state of every configured server, and whether one secret of
// one server is in the keychain (the value read is wiped at once and never leaves the command).

CallOutcome handle_mcp_status(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto* registry = state->runtime.factory.registry.get();
    const auto settings = state->settings->read_settings();
    auto status = mcp_commands::mcp_status(settings, state->global_mcp.get(),
        [registry](const platform::Uuid& project_id) -> std::shared_ptr<const vaziror_ururu::mcp::McpManager> {
            return registry != nullptr ? registry->project_mcp_manager(zerudur_events::ProjectId {project_id}) : nullptr;
        });
    return resolved(mcp_commands::encode_mcp_status_text(status));
}

CallOutcome handle_mcp_secret_status(const HandlerContext& context)
{
    KV_STATE(context);
    auto project_id = KV_ARG(context.arguments.optional("projectId", platform::codec::kString));
    auto server = KV_ARG(context.arguments.required("server", platform::codec::kString));
    auto key = KV_ARG(context.arguments.required("key", platform::codec::kString));
    auto present = mcp_commands::mcp_secret_is_set(project_id, server, key);
    if (!present)
        return settings_rejected(present.error());
    return resolved(*present ? "true" : "false");
}

constexpr Implemented kHandlers[] = {
    {"model_setup_upsert", handle_model_setup_upsert},
    {"model_setup_delete", handle_model_setup_delete},
    {"observer_set_enabled", handle_observer_set_enabled},
    {"provider_fallback_set", handle_provider_fallback_set},
    {"mcp_status", handle_mcp_status},
    {"mcp_secret_status", handle_mcp_secret_status},
    {"settings_list_models", handle_settings_list_models},
    {"settings_list_endpoints", handle_settings_list_endpoints},
    {"settings_validate_binding", handle_settings_validate_binding},
    {"settings_get", handle_settings_get},
    {"settings_presets", handle_settings_presets},
    {"settings_save", handle_settings_save},
    {"settings_secret_status", handle_settings_secret_status},
    {"settings_secret_set", handle_settings_secret_set},
    {"settings_secret_delete", handle_settings_secret_delete},
    {"settings_secret_probe", handle_settings_secret_probe},
};

} // namespace

std::span<const Implemented> settings_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
