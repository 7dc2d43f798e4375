// The model catalogs of the operator's provider plans as the router reads them: which models a plan
// serves, their context windows, and per model the two traits a plan request is built with.
//
// `PlanCatalogCache` holds one slot per plan provider (cached catalog with the time it was stored, a
// generation raised when the plan's connection changes, the fetch in flight, the time of the last
// failed fetch), each part behind its own short-held lock; no lock is held across a fetch. At most
// one fetch per plan is in flight and everyone who asks meanwhile shares its outcome. The fetch
// itself (wire formats, per-provider endpoints) belongs to the catalog side, behind
// `PlanCatalogFetcher`. One cache serves the whole process; any thread may call it.
#pragma once

#include "zerudur_router/cost/plan_sources.h"

#include "redozuv_ivadidad/plan/plan_error.h"

#include <array>
#include <chrono>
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

using redozuv_ivadidad::plan::PlanError;

struct PlanModelTraits {
    bool supports_reasoning_summary_parameter = false;
    bool supports_parallel_tool_calls = false;
    bool operator==(const PlanModelTraits&) const = default;
};

// No reasoning summary requested and no parallel tool calls: safe for any model.
inline constexpr PlanModelTraits kConservativeTraits {};

struct PlanCatalogModel {
    std::string slug {};
    std::optional<std::uint64_t> context_window {};
    bool operator==(const PlanCatalogModel&) const = default;
};

struct PlanCatalog {
    std::vector<PlanCatalogModel> models {};
    std::map<std::string, PlanModelTraits, std::less<>> traits {};
};

using SharedPlanCatalog = std::shared_ptr<const PlanCatalog>;

// Fetches one plan's catalog with its credential. Implemented by the catalog side.
class PlanCatalogFetcher {
public:
    virtual ~PlanCatalogFetcher() = default;
    [[nodiscard]] virtual std::expected<PlanCatalog, PlanError> fetch_plan_catalog(PlanProvider plan, const PlanCredentials& credential,
                                                                                   std::stop_token stop) = 0;
};

inline constexpr std::chrono::seconds kPlanCatalogFreshFor {900};
inline constexpr std::chrono::seconds kPlanCatalogFailureHold {60};

class PlanCatalogCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit PlanCatalogCache(std::shared_ptr<PlanCatalogFetcher> fetcher, Now now = Clock::now);
    ~PlanCatalogCache();
    PlanCatalogCache(const PlanCatalogCache&) = delete;
    PlanCatalogCache& operator=(const PlanCatalogCache&) = delete;

    // The plan's models (a copy), from the fresh cache or from the one shared fetch.
    [[nodiscard]] std::expected<std::vector<PlanCatalogModel>, PlanError> plan_catalog_for(PlanProvider plan, const PlanCredentials& credential,
                                                                                         std::stop_token stop = {});
    // The model's traits; the conservative ones whenever the catalog cannot be had. Never fails. Within
    // 60 s of a failed fetch it does not fetch; a failed fetch it made logs "plan catalog unavailable;
    // building the request with conservative model traits".
    [[nodiscard]] PlanModelTraits plan_model_traits(std::string_view model, PlanProvider plan, const PlanCredentials& credential,
                                                    std::stop_token stop = {});

    // The catalog when stored less than 900 s ago.
    [[nodiscard]] SharedPlanCatalog plan_catalog_cached(PlanProvider plan) const;
    [[nodiscard]] std::uint64_t plan_catalog_generation(PlanProvider plan) const;
    [[nodiscard]] bool plan_catalog_recent_failure(PlanProvider plan) const;
    // Stores a fetch's outcome when the slot's generation still equals `generation`; returns whether it did.
    bool plan_catalog_store(PlanProvider plan, const std::expected<SharedPlanCatalog, PlanError>& outcome, std::uint64_t generation);
    // The plan's connection changed: raise the generation, drop the cached catalog and the fetch in flight.
    void invalidate_plan_catalog(PlanProvider plan);

private:
    struct SharedFetch;
    struct Slot;

    std::shared_ptr<PlanCatalogFetcher> m_fetcher;
    Now m_now;
    std::array<std::unique_ptr<Slot>, kPlanProviderCount> m_slots;
};

} // namespace zerudur_router::catalog
