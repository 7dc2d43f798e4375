#include "redozuv_ivadidad/catalog_cache/catalog_cache.h"

#include "redozuv_ivadidad/http_body.h"
#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/secret.h"
#include "redozuv_ivadidad/secret_redact.h"

#include <fmt/format.h>

#include <algorithm>

namespace redozuv_ivadidad::catalog_cache {
namespace {

using operator_error::catalog_network_error;

template <typename T>
using Fetch = ModelCatalogs::SharedFetch<T>;

// Hands the runner's outcome to every waiter of the fetch.
template <typename T>
void complete(Fetch<T>& fetch, CatalogResult<T> outcome, const std::stop_token& runner_stop)
{
    {
        std::lock_guard lock(fetch.mutex);
        fetch.abandoned = !outcome.has_value() && runner_stop.stop_requested();
        fetch.outcome = std::move(outcome);
    }
    fetch.done.notify_all();
}

template <typename T>
bool abandoned(Fetch<T>& fetch)
{
    std::lock_guard lock(fetch.mutex);
    return fetch.abandoned;
}

// Waits for the runner; a waiter whose own stop comes first leaves with a network error (the fetch
// goes on for the others).
template <typename T>
CatalogResult<T> wait_for(Fetch<T>& fetch, std::stop_token stop)
{
    std::unique_lock lock(fetch.mutex);
    if (!fetch.done.wait(lock, stop, [&] { return fetch.outcome.has_value(); }))
        return std::unexpected(CatalogError {CatalogError::Network {"the catalog request was cancelled"}});
    return *fetch.outcome;
}

bool is_success(int status)
{
    return status >= 200 && status <= 299;
}

// GET with the given headers; the body read under the ceiling its status calls for. A status
// outside 2xx becomes `Http` with the redacted body (or an empty one when `read_error_body` is
// false).
CatalogResult<std::string> get_text(const platform::HttpClient& client, std::string url, std::vector<platform::HttpHeader> headers,
                                    std::size_t success_ceiling, bool read_error_body, std::stop_token stop)
{
    platform::HttpRequest request {.method = platform::HttpMethod::Get, .url = std::move(url), .headers = std::move(headers)};
    auto response = client.open_stream(request, stop);
    for (auto& header : request.headers)
        secure_wipe(header.value);
    if (!response)
        return std::unexpected(catalog_network_error(response.error()));
    int status = response->status();
    if (!is_success(status) && !read_error_body)
        return std::unexpected(CatalogError {CatalogError::Http {static_cast<std::uint16_t>(status), {}}});
    auto body = http_body::read_body_capped(std::move(*response), is_success(status) ? success_ceiling : http_body::kErrorBodyCeiling, stop);
    if (!body)
        return std::unexpected(catalog_network_error(body.error()));
    if (!is_success(status))
        return std::unexpected(CatalogError {CatalogError::Http {static_cast<std::uint16_t>(status), secret_redact::redact_secrets(*body)}});
    return std::move(*body);
}

std::vector<platform::HttpHeader> openrouter_headers(std::string_view api_key)
{
    auto headers = http_body::openrouter_attribution_headers();
    if (!api_key.empty()) {
        auto bearer = http_body::bearer_authorization_value(api_key);
        headers.push_back({"Authorization", std::string(bearer.view())});
    }
    return headers;
}

// Evicts the entry stored longest ago when the table is full and `key` is new.
template <typename Map>
void make_room(Map& table, std::string_view key)
{
    if (table.size() < kMaxCachedSlugs || table.contains(key))
        return;
    auto oldest = std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; });
    table.erase(oldest);
}

} // namespace

ModelCatalogs::ModelCatalogs(CatalogSource source, Now now)
    : m_source(std::move(source))
    , m_now(std::move(now))
{
}

ModelCatalogs::~ModelCatalogs() = default;

bool ModelCatalogs::fresh(Clock::time_point stored_at) const
{
    return m_now() - stored_at <= kCatalogFreshFor;
}

ModelCatalogs::Counters ModelCatalogs::counters_for_testing() const
{
    std::lock_guard lock(m_counters_mutex);
    return m_counters;
}

std::size_t ModelCatalogs::endpoint_joiners_for_testing(std::string_view model)
{
    std::lock_guard lock(m_endpoints_inflight_mutex);
    auto found = m_endpoints_inflight.find(model);
    if (found == m_endpoints_inflight.end())
        return 0;
    auto fetch = found->second.lock();
    // Less this handle and the runner's.
    return fetch ? static_cast<std::size_t>(std::max<long>(fetch.use_count() - 2, 0)) : 0;
}

CatalogResult<std::vector<CatalogModel>> ModelCatalogs::fetch_models_catalog(std::string_view api_key, std::stop_token stop)
{
    {
        std::lock_guard lock(m_models_mutex);
        // Fresh means less than 300 s old here: the models list and the endpoint lists differ.
        if (m_models && m_now() - m_models->stored_at < kCatalogFreshFor)
            return *m_models->list;
    }
    using List = std::shared_ptr<const std::vector<CatalogModel>>;
    std::shared_ptr<Fetch<List>> fetch;
    bool runner = false;
    {
        std::lock_guard lock(m_models_inflight_mutex);
        fetch = m_models_inflight;
        if (!fetch) {
            fetch = std::make_shared<Fetch<List>>();
            m_models_inflight = fetch;
            runner = true;
        }
    }
    CatalogResult<List> outcome;
    if (runner) {
        auto loaded = load_models_catalog(api_key, stop);
        if (loaded) {
            auto list = std::make_shared<const std::vector<CatalogModel>>(std::move(*loaded));
            {
                std::lock_guard lock(m_models_mutex);
                m_models = StoredModels {list, m_now()};
            }
            outcome = list;
        } else {
            outcome = std::unexpected(std::move(loaded).error());
        }
        {
            std::lock_guard lock(m_models_inflight_mutex);
            if (m_models_inflight == fetch)
                m_models_inflight.reset();
        }
        complete(*fetch, outcome, stop);
    } else {
        outcome = wait_for(*fetch, stop);
        // The caller that ran the fetch gave up: a stop of its own is no answer for this one.
        if (!outcome && !stop.stop_requested() && abandoned(*fetch))
            return fetch_models_catalog(api_key, stop);
    }
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    return **outcome;
}

CatalogResult<std::vector<CatalogModel>> ModelCatalogs::load_models_catalog(std::string_view api_key, std::stop_token stop)
{
    {
        std::lock_guard lock(m_counters_mutex);
        ++m_counters.models;
    }
    auto body = get_text(m_source.client, m_source.api_base + "/models", openrouter_headers(api_key), http_body::kLargeResponseCeiling,
                         /*read_error_body=*/true, stop);
    if (!body)
        return std::unexpected(std::move(body).error());
    return models_catalog::parse_models_catalog(*body);
}

std::optional<std::vector<ProviderEndpoint>> ModelCatalogs::cached_endpoints(std::string_view model)
{
    std::lock_guard lock(m_endpoints_mutex);
    auto found = m_endpoints.find(model);
    if (found == m_endpoints.end())
        return std::nullopt;
    if (!fresh(found->second.stored_at)) {
        m_endpoints.erase(found);
        return std::nullopt;
    }
    return *found->second.list;
}

CatalogResult<std::vector<ProviderEndpoint>> ModelCatalogs::list_endpoints(std::string_view model, std::string_view api_key,
                                                                             std::stop_token stop)
{
    if (auto cached = cached_endpoints(model))
        return std::move(*cached);
    std::shared_ptr<Fetch<EndpointList>> fetch;
    bool runner = false;
    {
        std::lock_guard lock(m_endpoints_inflight_mutex);
        auto found = m_endpoints_inflight.find(model);
        if (found != m_endpoints_inflight.end())
            fetch = found->second.lock();
        if (!fetch) {
            fetch = std::make_shared<Fetch<EndpointList>>();
            m_endpoints_inflight.insert_or_assign(std::string(model), fetch);
            runner = true;
        }
    }
    CatalogResult<EndpointList> outcome;
    if (runner) {
        auto fetched = fetch_endpoints(model, api_key, stop);
        if (fetched) {
            auto list = std::make_shared<const std::vector<ProviderEndpoint>>(std::move(*fetched));
            {
                std::lock_guard lock(m_endpoints_mutex);
                make_room(m_endpoints, model);
                m_endpoints.insert_or_assign(std::string(model), StoredEndpoints {list, m_now()});
            }
            outcome = list;
        } else {
            outcome = std::unexpected(std::move(fetched).error());
        }
        {
            std::lock_guard lock(m_endpoints_inflight_mutex);
            if (auto found = m_endpoints_inflight.find(model); found != m_endpoints_inflight.end())
                m_endpoints_inflight.erase(found);
        }
        complete(*fetch, outcome, stop);
    } else {
        outcome = wait_for(*fetch, stop);
        if (!outcome && !stop.stop_requested() && abandoned(*fetch))
            return list_endpoints(model, api_key, stop);
    }
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    return **outcome;
}

CatalogResult<std::vector<ProviderEndpoint>> ModelCatalogs::fetch_endpoints(std::string_view model, std::string_view api_key,
                                                                              std::stop_token stop)
{
    if (auto valid = is_valid_model_slug(model); !valid)
        return std::unexpected(CatalogError {CatalogError::Parse {display_text(valid.error())}});
    auto resolved = resolve_alias(model, stop);
    if (!resolved)
        return std::unexpected(std::move(resolved).error());
    {
        std::lock_guard lock(m_counters_mutex);
        ++m_counters.endpoints;
    }
    auto body = get_text(m_source.client, fmt::format("{}/models/{}/endpoints", m_source.api_base, *resolved), openrouter_headers(api_key),
                         http_body::kModelEndpointsCeiling, /*read_error_body=*/true, stop);
    if (!body)
        return std::unexpected(std::move(body).error());
    return models_catalog::parse_endpoints_response(*body);
}

CatalogResult<std::string> ModelCatalogs::fetch_model_page(std::string_view slug, std::stop_token stop)
{
    {
        std::lock_guard lock(m_counters_mutex);
        ++m_counters.pages;
    }
    return get_text(m_source.client, fmt::format("{}/{}", models_catalog::openrouter_site_root(m_source.api_base), slug),
                    {{"User-Agent", std::string(kBrowserUserAgent)}}, http_body::kWebPageCeiling, /*read_error_body=*/false, stop);
}

CatalogResult<std::string> ModelCatalogs::resolve_alias(std::string_view slug, std::stop_token stop)
{
    if (!models_catalog::is_alias_slug(slug))
        return std::string(slug);
    {
        std::lock_guard lock(m_alias_mutex);
        if (auto found = m_aliases.find(slug); found != m_aliases.end()) {
            if (fresh(found->second.stored_at))
                return found->second.target;
            m_aliases.erase(found);
        }
    }
    auto page = fetch_model_page(slug, stop);
    if (!page)
        return std::unexpected(std::move(page).error());
    auto target = models_catalog::extract_alias_target(*page);
    if (!target)
        return std::unexpected(CatalogError {CatalogError::AliasTargetMissing {std::string(slug)}});
    if (auto valid = is_valid_model_slug(*target); !valid)
        return std::unexpected(
            CatalogError {CatalogError::Parse {fmt::format("{} resolved to an invalid slug: {}", slug, display_text(valid.error()))}});
    std::lock_guard lock(m_alias_mutex);
    make_room(m_aliases, slug);
    m_aliases.insert_or_assign(std::string(slug), StoredAlias {*target, m_now()});
    return *target;
}

void ModelCatalogs::clear_catalog_caches()
{
    {
        std::lock_guard lock(m_endpoints_mutex);
        m_endpoints.clear();
    }
    std::lock_guard lock(m_endpoints_inflight_mutex);
    m_endpoints_inflight.clear();
}

void ModelCatalogs::invalidate_models_catalog()
{
    {
        std::lock_guard lock(m_models_mutex);
        m_models.reset();
    }
    std::lock_guard lock(m_models_inflight_mutex);
    m_models_inflight.reset();
}

} // namespace redozuv_ivadidad::catalog_cache
