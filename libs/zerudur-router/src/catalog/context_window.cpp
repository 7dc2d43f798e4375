#include "zerudur_router/catalog/context_window.h"

#include "platform/ascii.h"
#include "platform/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zerudur_router::catalog {

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::catalog::context_window";

std::uint32_t saturate(std::uint64_t window)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(window, std::numeric_limits<std::uint32_t>::max()));
}

// Releases a warm lock taken by this scope, on every path out of it.
class HeldWarmLock {
public:
    explicit HeldWarmLock(std::shared_ptr<WarmLock> lock)
        : m_lock(std::move(lock))
    {
    }
    HeldWarmLock(const HeldWarmLock&) = delete;
    HeldWarmLock& operator=(const HeldWarmLock&) = delete;
    ~HeldWarmLock() { m_lock->unlock(); }

private:
    std::shared_ptr<WarmLock> m_lock;
};

} // namespace

bool WarmLock::try_lock()
{
    std::lock_guard lock(m_mutex);
    if (m_held)
        return false;
    m_held = true;
    return true;
}

bool WarmLock::lock(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_released.wait(lock, stop, [this] { return !m_held; }))
        return false;
    m_held = true;
    return true;
}

void WarmLock::unlock()
{
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_released.notify_one();
}

ContextWindowResolver::ContextWindowResolver(ContextWindowSources sources)
    : m_sources(std::move(sources))
{
}

std::optional<std::uint32_t> ContextWindowResolver::cached_context_window(const redozuv_ivadidad::ModelBinding& binding) const
{
    if (const auto plan = plan_for_endpoint(binding.kind)) {
        if (!m_sources.plan_catalogs)
            return std::nullopt;
        const auto catalog = m_sources.plan_catalogs->plan_catalog_cached(*plan);
        if (!catalog)
            return std::nullopt;
        for (const auto& model : catalog->models)
            if (model.slug == binding.model)
                return saturate(model.context_window.value_or(0));
        return std::nullopt;
    }

    if (!m_sources.endpoints)
        return std::nullopt;
    const auto endpoints = m_sources.endpoints->endpoints_cache_get(binding.model);
    if (!endpoints)
        return std::nullopt;
    if (endpoints->empty())
        return 0;
    if (!binding.upstream.empty()) {
        for (const auto& endpoint : *endpoints)
            if (platform::ascii_equals_ignoring_case(endpoint.tag, binding.upstream))
                return saturate(endpoint.context_length);
        // The pinned endpoint is not listed: the smallest window is the one that is safe anywhere.
        const auto smallest = std::min_element(endpoints->begin(), endpoints->end(),
                                               [](const auto& a, const auto& b) { return a.context_length < b.context_length; });
        return saturate(smallest->context_length);
    }
    const auto largest = std::max_element(endpoints->begin(), endpoints->end(),
                                           [](const auto& a, const auto& b) { return a.context_length < b.context_length; });
    return saturate(largest->context_length);
}

std::expected<void, std::string> ContextWindowResolver::warm(const redozuv_ivadidad::ModelBinding& binding, std::stop_token stop)
{
    if (const auto plan = plan_for_endpoint(binding.kind)) {
        std::shared_ptr<PlanCredentialSource> source = m_sources.credential_source ? m_sources.credential_source(*plan) : nullptr;
        if (!source)
            return std::unexpected(fmt::format("this router has no {}-plan credential source, so a plan-bound call cannot be made",
                                               plan_display_name(*plan)));
        auto credential = source->current_credential(stop);
        if (!credential)
            return std::unexpected(credential.error().to_string());
        if (!*credential)
            return std::unexpected(fmt::format("the {}-plan credential source handed out no credential", plan_display_name(*plan)));
        if (!m_sources.plan_catalogs)
            return std::unexpected("no plan catalog cache is configured");
        auto catalog = m_sources.plan_catalogs->plan_catalog_for(*plan, **credential, std::move(stop));
        if (!catalog)
            return std::unexpected(catalog.error().to_string());
        return {};
    }

    if (!m_sources.endpoints)
        return std::unexpected("no endpoint catalog is configured");
    const auto key = m_sources.api_key ? m_sources.api_key() : nullptr;
    auto endpoints = m_sources.endpoints->fetch_endpoints_shared(binding.model, key ? key->view() : std::string_view {},
                                                                 m_sources.api_base, std::move(stop));
    if (!endpoints)
        return std::unexpected(std::move(endpoints).error());
    return {};
}

std::uint32_t ContextWindowResolver::warmed_context_window(const redozuv_ivadidad::ModelBinding& binding, std::stop_token stop)
{
    if (binding.model.empty())
        return 0;
    if (const auto cached = cached_context_window(binding))
        return *cached;

    const auto lock = warm_lock(binding.model);
    if (!lock->lock(stop))
        return 0;
    const HeldWarmLock held(lock);
    // Another caller may have warmed the catalog while this one waited for the lock.
    if (const auto cached = cached_context_window(binding))
        return *cached;
    if (auto warmed = warm(binding, std::move(stop)); !warmed) {
        platform::log::warn(kLogTarget, "catalog warm failed; context window unresolved this turn",
                            {{"endpoint", redozuv_ivadidad::endpoint_kind_name(binding.kind)}, {"model", binding.model}, {"error", warmed.error()}});
        return 0;
    }
    // A model the fresh catalog does not list stays unresolved, without a warning.
    return cached_context_window(binding).value_or(0);
}

std::uint32_t ContextWindowResolver::context_window(const redozuv_ivadidad::ModelBinding& binding, BackgroundTasks* tasks)
{
    if (binding.model.empty())
        return 0;
    if (const auto cached = cached_context_window(binding))
        return *cached;
    if (tasks == nullptr)
        return 0;
    auto lock = warm_lock(binding.model);
    if (!lock->try_lock())
        return 0;
    const bool spawned = tasks->spawn("catalog-warm", [this, lock, binding](std::stop_token stop) {
        const HeldWarmLock held(lock);
        if (auto warmed = warm(binding, std::move(stop)); !warmed)
            platform::log::warn(kLogTarget, "catalog warm failed",
                                {{"endpoint", redozuv_ivadidad::endpoint_kind_name(binding.kind)}, {"model", binding.model}, {"error", warmed.error()}});
    });
    if (!spawned)
        lock->unlock();
    return 0;
}

std::shared_ptr<WarmLock> ContextWindowResolver::warm_lock(std::string_view model)
{
    std::lock_guard guard(m_warm_locks_mutex);
    auto found = m_warm_locks.find(model);
    if (found == m_warm_locks.end())
        found = m_warm_locks.emplace(std::string(model), std::make_shared<WarmLock>()).first;
    return found->second;
}

} // namespace zerudur_router::catalog
