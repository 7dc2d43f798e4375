// The host's one set of OpenRouter catalogs: the models list, each model's endpoint list, and the
// alias targets read from model pages, each fetched over the network at most once at a time per key
// and kept for 300 seconds.
//
// One `ModelCatalogs` is made at boot and shared by everything that asks (the settings save, the
// binding checks, the router's context windows). A caller that asks for a key whose fetch is under
// way waits for that fetch instead of starting its own; only successes are kept; every caller gets
// its own copy. Each table has its own mutex, held only for a lookup or an update, never across a
// request, and never two at once. The fetch itself runs on the thread of the caller that started it,
// with that caller's key and stop token; the callers that joined it receive its outcome whatever key
// they hold. Key changes reach the catalogs only through `clear_catalog_caches`.
//
// Response bodies are read under ceilings (16 MiB for the models list, 1 MiB for an endpoint list,
// 4 MiB for a model page, 64 KiB for an error answer); error bodies are redacted before they are
// kept in an error. The API key travels only in the Authorization header.
#pragma once

#include "redozuv_ivadidad/models_catalog/models_catalog.h"

#include <platform/http_client.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad::catalog_cache {

using models_catalog::CatalogError;
using models_catalog::CatalogModel;
using models_catalog::ProviderEndpoint;

inline constexpr std::chrono::seconds kCatalogFreshFor {300};
inline constexpr std::size_t kMaxCachedSlugs = 64;
inline constexpr std::string_view kBrowserUserAgent
    = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

struct CatalogSource {
    // OpenRouter's API base ("…/api/v1"); model pages live under it without "/api/v1".
    std::string api_base = std::string(models_catalog::kOpenRouterApiBaseUrl);
    // The general client; production passes the process-wide one (`shared_http_client`).
    platform::HttpClient client = platform::HttpClient(platform::general_client_options());
};

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

template <typename T>
using CatalogResult = std::expected<T, CatalogError>;

class ModelCatalogs {
public:
    explicit ModelCatalogs(CatalogSource source, Now now = Clock::now);
    ModelCatalogs(const ModelCatalogs&) = delete;
    ModelCatalogs& operator=(const ModelCatalogs&) = delete;
    ~ModelCatalogs();

    [[nodiscard]] const std::string& api_base() const { return m_source.api_base; }

    // The models list: a copy of the cached one when it is less than 300 s old (whoever's key
    // fetched it), else the shared fetch of `/models`. Without a key (or with an empty one) no
    // Authorization header is sent.
    [[nodiscard]] CatalogResult<std::vector<CatalogModel>> fetch_models_catalog(std::string_view api_key, std::stop_token stop = {});
    // The model's endpoints: a copy of the stored list when at most 300 s old, else the shared
    // fetch (an alias slug is resolved first and cached under the slug as asked).
    [[nodiscard]] CatalogResult<std::vector<ProviderEndpoint>> list_endpoints(std::string_view model, std::string_view api_key,
                                                                                std::stop_token stop = {});
    // The stored list when at most 300 s old; never fetches (a stale entry is dropped).
    [[nodiscard]] std::optional<std::vector<ProviderEndpoint>> cached_endpoints(std::string_view model);
    // The concrete slug an alias currently names (a slug that is no alias comes back as it is).
    [[nodiscard]] CatalogResult<std::string> resolve_alias(std::string_view slug, std::stop_token stop = {});

    // Forgets every stored endpoint list and every fetch in flight (running fetches go on for
    // their own waiters and still store what they get).
    void clear_catalog_caches();
    // Forgets the models list and its fetch in flight.
    void invalidate_models_catalog();

    // How many requests went out, by kind; for tests of the sharing.
    struct Counters {
        std::size_t models = 0;
        std::size_t endpoints = 0;
        std::size_t pages = 0;
    };
    [[nodiscard]] Counters counters_for_testing() const;
    // How many callers wait on the model's fetch in flight besides the one running it.
    [[nodiscard]] std::size_t endpoint_joiners_for_testing(std::string_view model);

    // One fetch in flight: the first caller runs it, the others wait here for a copy of its outcome.
    template <typename T>
    struct SharedFetch {
        std::mutex mutex;
        std::condition_variable_any done;
        std::optional<CatalogResult<T>> outcome;
        // The runner was called off before the fetch ended: its outcome is its own, and the waiters
        // start a fetch of their own instead.
        bool abandoned = false;
    };

private:
    using EndpointList = std::shared_ptr<const std::vector<ProviderEndpoint>>;
    struct StoredEndpoints {
        EndpointList list;
        Clock::time_point stored_at;
    };
    struct StoredModels {
        std::shared_ptr<const std::vector<CatalogModel>> list;
        Clock::time_point stored_at;
    };
    struct StoredAlias {
        std::string target;
        Clock::time_point stored_at;
    };

    [[nodiscard]] CatalogResult<std::vector<CatalogModel>> load_models_catalog(std::string_view api_key, std::stop_token stop);
    [[nodiscard]] CatalogResult<std::vector<ProviderEndpoint>> fetch_endpoints(std::string_view model, std::string_view api_key,
                                                                                 std::stop_token stop);
    [[nodiscard]] CatalogResult<std::string> fetch_model_page(std::string_view slug, std::stop_token stop);
    [[nodiscard]] bool fresh(Clock::time_point stored_at) const;

    CatalogSource m_source;
    Now m_now;

    mutable std::mutex m_models_mutex;
    std::optional<StoredModels> m_models; // under m_models_mutex
    std::mutex m_models_inflight_mutex;
    std::shared_ptr<SharedFetch<std::shared_ptr<const std::vector<CatalogModel>>>> m_models_inflight; // under its mutex

    std::mutex m_endpoints_mutex;
    std::map<std::string, StoredEndpoints, std::less<>> m_endpoints; // under m_endpoints_mutex
    std::mutex m_endpoints_inflight_mutex;
    std::map<std::string, std::weak_ptr<SharedFetch<EndpointList>>, std::less<>> m_endpoints_inflight; // under its mutex

    std::mutex m_alias_mutex;
    std::map<std::string, StoredAlias, std::less<>> m_aliases; // under m_alias_mutex

    mutable std::mutex m_counters_mutex;
    Counters m_counters;
};

} // namespace redozuv_ivadidad::catalog_cache
