#include "zerudur_router/catalog/plan_catalog.h"

#include "platform/log.h"

#include <condition_variable>

namespace zerudur_router::catalog {

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::catalog::plan_catalog";

std::size_t slot_index(PlanProvider plan)
{
    return static_cast<std::size_t>(plan);
}

} // namespace

// One fetch shared by everyone who asks while it runs. The first asker runs it on its own thread;
// the others wait for its outcome with their own stop tokens.
struct PlanCatalogCache::SharedFetch {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<std::expected<SharedPlanCatalog, PlanError>> outcome;
};

struct PlanCatalogCache::Slot {
    mutable std::mutex cache_mutex;
    SharedPlanCatalog cached;
    Clock::time_point stored_at {};
    std::uint64_t generation = 0;

    mutable std::mutex inflight_mutex;
    std::shared_ptr<SharedFetch> inflight;

    mutable std::mutex failure_mutex;
    std::optional<Clock::time_point> last_failure;
};

PlanCatalogCache::PlanCatalogCache(std::shared_ptr<PlanCatalogFetcher> fetcher, Now now)
    : m_fetcher(std::move(fetcher))
    , m_now(std::move(now))
{
    for (auto& slot : m_slots)
        slot = std::make_unique<Slot>();
}

PlanCatalogCache::~PlanCatalogCache() = default;

SharedPlanCatalog PlanCatalogCache::plan_catalog_cached(PlanProvider plan) const
{
    const Slot& slot = *m_slots[slot_index(plan)];
    std::lock_guard lock(slot.cache_mutex);
    if (!slot.cached || m_now() - slot.stored_at >= kPlanCatalogFreshFor)
        return nullptr;
    return slot.cached;
}

std::uint64_t PlanCatalogCache::plan_catalog_generation(PlanProvider plan) const
{
    const Slot& slot = *m_slots[slot_index(plan)];
    std::lock_guard lock(slot.cache_mutex);
    return slot.generation;
}

bool PlanCatalogCache::plan_catalog_recent_failure(PlanProvider plan) const
{
    const Slot& slot = *m_slots[slot_index(plan)];
    std::lock_guard lock(slot.failure_mutex);
    return slot.last_failure && m_now() - *slot.last_failure < kPlanCatalogFailureHold;
}

bool PlanCatalogCache::plan_catalog_store(PlanProvider plan, const std::expected<SharedPlanCatalog, PlanError>& outcome, std::uint64_t generation)
{
    Slot& slot = *m_slots[slot_index(plan)];
    {
        std::lock_guard lock(slot.cache_mutex);
        // A fetch started under a connection that has since changed must not fill the slot.
        if (slot.generation != generation)
            return false;
        if (outcome) {
            slot.cached = *outcome;
            slot.stored_at = m_now();
        }
    }
    std::lock_guard lock(slot.failure_mutex);
    if (outcome)
        slot.last_failure.reset();
    else
        slot.last_failure = m_now();
    return true;
}

void PlanCatalogCache::invalidate_plan_catalog(PlanProvider plan)
{
    Slot& slot = *m_slots[slot_index(plan)];
    {
        std::lock_guard lock(slot.cache_mutex);
        ++slot.generation;
        slot.cached.reset();
    }
    std::lock_guard lock(slot.inflight_mutex);
    slot.inflight.reset();
}

std::expected<std::vector<PlanCatalogModel>, PlanError> PlanCatalogCache::plan_catalog_for(PlanProvider plan, const PlanCredentials& credential,
                                                                                         std::stop_token stop)
{
    if (auto fresh = plan_catalog_cached(plan))
        return fresh->models;

    Slot& slot = *m_slots[slot_index(plan)];
    std::shared_ptr<SharedFetch> fetch;
    bool leader = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(slot.inflight_mutex);
        if (slot.inflight) {
            fetch = slot.inflight;
        } else {
            generation = plan_catalog_generation(plan);
            fetch = std::make_shared<SharedFetch>();
            slot.inflight = fetch;
            leader = true;
        }
    }

    if (leader) {
        std::expected<SharedPlanCatalog, PlanError> outcome = std::unexpected(PlanError {});
        if (auto fetched = m_fetcher->fetch_plan_catalog(plan, credential, stop))
            outcome = std::make_shared<const PlanCatalog>(std::move(*fetched));
        else
            outcome = std::unexpected(std::move(fetched).error());
        static_cast<void>(plan_catalog_store(plan, outcome, generation));
        {
            // Only this fetch's own record is cleared: an invalidation may have replaced it already.
            std::lock_guard lock(slot.inflight_mutex);
            if (slot.inflight == fetch)
                slot.inflight.reset();
        }
        {
            std::lock_guard lock(fetch->mutex);
            fetch->outcome = outcome;
        }
        fetch->done.notify_all();
        if (!outcome)
            return std::unexpected(std::move(outcome).error());
        return (*outcome)->models;
    }

    std::unique_lock lock(fetch->mutex);
    if (!fetch->done.wait(lock, stop, [&] { return fetch->outcome.has_value(); }))
        return std::unexpected(PlanError::simple(redozuv_ivadidad::plan::PlanErrorKind::Cancelled));
    const auto& outcome = *fetch->outcome;
    if (!outcome)
        return std::unexpected(outcome.error());
    return (*outcome)->models;
}

PlanModelTraits PlanCatalogCache::plan_model_traits(std::string_view model, PlanProvider plan, const PlanCredentials& credential,
                                                    std::stop_token stop)
{
    const auto traits_in = [&](const SharedPlanCatalog& catalog) {
        const auto found = catalog->traits.find(model);
        return found != catalog->traits.end() ? found->second : kConservativeTraits;
    };
    if (auto fresh = plan_catalog_cached(plan))
        return traits_in(fresh);
    if (plan_catalog_recent_failure(plan))
        return kConservativeTraits;
    if (auto fetched = plan_catalog_for(plan, credential, std::move(stop)); !fetched)
        platform::log::warn(kLogTarget, "plan catalog unavailable; building the request with conservative model traits",
                            {{"model", model}, {"error", fetched.error().to_string()}});
    if (auto fresh = plan_catalog_cached(plan))
        return traits_in(fresh);
    return kConservativeTraits;
}

} // namespace zerudur_router::catalog
