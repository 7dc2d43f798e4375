// The context window of a model binding, in tokens, as a session budgets its frame against it: read
// from the catalogs kept in memory (the OpenRouter endpoint lists and the plan catalogs), warming a
// cold catalog at most once per model at a time. 0 means unresolved; nothing here fails.
//
// The resolver belongs to the router and is shared by every session. Warm locks (one per model slug,
// created on first use and never removed) serialise warm-ups of one model; the map behind them is
// locked only to find or insert an entry. The catalogs carry their own locks and share fetches in
// flight. Any thread may call anything here.
#pragma once

#include "zerudur_router/catalog/plan_catalog.h"
#include "zerudur_router/cost/background_tasks.h"
#include "zerudur_router/cost/plan_sources.h"

#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/secret.h"

#include <condition_variable>
#include <cstdint>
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

namespace zerudur_router::catalog {

// One provider endpoint of an OpenRouter model.
struct ModelEndpoint {
    std::string tag {};
    std::string provider_name {};
    std::uint64_t context_length = 0;
    bool operator==(const ModelEndpoint&) const = default;
};

// The process-wide cache of OpenRouter endpoint lists. Implemented by the catalog side.
class EndpointCatalog {
public:
    virtual ~EndpointCatalog() = default;
    // The model's endpoint list when it was stored less than 300 s ago.
    [[nodiscard]] virtual std::optional<std::vector<ModelEndpoint>> endpoints_cache_get(std::string_view model) = 0;
    // Fetches the list (or joins the fetch of the same model in flight) and stores it; the failure is
    // the catalog error's display text.
    [[nodiscard]] virtual std::expected<std::vector<ModelEndpoint>, std::string> fetch_endpoints_shared(
        std::string_view model, std::string_view api_key, std::string_view api_base, std::stop_token stop) = 0;
};

// A lock held across a warm-up; waiting for it is stop-aware.
class WarmLock {
public:
    [[nodiscard]] bool try_lock();
    // False when `stop` was requested before the lock came.
    [[nodiscard]] bool lock(std::stop_token stop);
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable_any m_released;
    bool m_held = false;
};

struct ContextWindowSources {
    std::shared_ptr<EndpointCatalog> endpoints {};
    std::shared_ptr<PlanCatalogCache> plan_catalogs {};
    // The credential source registered for a plan, or null.
    std::function<std::shared_ptr<PlanCredentialSource>(PlanProvider)> credential_source {};
    // The router's current OpenRouter API key.
    std::function<std::shared_ptr<const redozuv_ivadidad::SecretString>()> api_key {};
    // The built-in OpenRouter API base the endpoint fetch uses.
    std::string api_base {};
};

class ContextWindowResolver {
public:
    explicit ContextWindowResolver(ContextWindowSources sources);

    // From the caches alone: absent when not cached. Values above 2^32 − 1 are reported as 2^32 − 1.
    [[nodiscard]] std::optional<std::uint32_t> cached_context_window(const redozuv_ivadidad::ModelBinding& binding) const;
    // Waits for a warm-up when the catalog is cold; a failed warm-up logs "catalog warm failed; context
    // window unresolved this turn" and yields 0.
    [[nodiscard]] std::uint32_t warmed_context_window(const redozuv_ivadidad::ModelBinding& binding, std::stop_token stop = {});
    // Never waits: the cached window, else 0 and, when `tasks` is given and the model's warm lock is
    // free, a warm-up on a task of its own (failure logs "catalog warm failed"). That task uses this
    // resolver: `tasks` must be shut down before the resolver is destroyed.
    [[nodiscard]] std::uint32_t context_window(const redozuv_ivadidad::ModelBinding& binding, BackgroundTasks* tasks);

    [[nodiscard]] std::shared_ptr<WarmLock> warm_lock(std::string_view model);

private:
    // Warms the catalog that covers the binding; the failure's text.
    [[nodiscard]] std::expected<void, std::string> warm(const redozuv_ivadidad::ModelBinding& binding, std::stop_token stop);

    ContextWindowSources m_sources;
    std::mutex m_warm_locks_mutex;
    std::map<std::string, std::shared_ptr<WarmLock>, std::less<>> m_warm_locks;
};

} // namespace zerudur_router::catalog
