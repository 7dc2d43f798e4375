#include "vudivir_iduz/tav_policy/session_postures.h"

#include <algorithm>

namespace vudivir_iduz::tav_policy {

redozuv_ivadidad::PermissionMode settings_mode(zerudur_events::schema::PermissionMode mode)
{
    switch (mode) {
    case zerudur_events::schema::PermissionMode::Auto:
        return redozuv_ivadidad::PermissionMode::Auto;
    case zerudur_events::schema::PermissionMode::RulesOnly:
        return redozuv_ivadidad::PermissionMode::RulesOnly;
    case zerudur_events::schema::PermissionMode::AcceptAll:
        return redozuv_ivadidad::PermissionMode::AcceptAll;
    }
    return redozuv_ivadidad::PermissionMode::Auto;
}

zerudur_events::schema::PermissionMode schema_mode(redozuv_ivadidad::PermissionMode mode)
{
    switch (mode) {
    case redozuv_ivadidad::PermissionMode::Auto:
        return zerudur_events::schema::PermissionMode::Auto;
    case redozuv_ivadidad::PermissionMode::RulesOnly:
        return zerudur_events::schema::PermissionMode::RulesOnly;
    case redozuv_ivadidad::PermissionMode::AcceptAll:
        return zerudur_events::schema::PermissionMode::AcceptAll;
    }
    return zerudur_events::schema::PermissionMode::Auto;
}

void SessionPostureTable::restore(SessionPostures postures)
{
    std::lock_guard lock(m_mutex);
    m_postures = std::move(postures);
}

void SessionPostureTable::bind_registry(zerudur_runtime::registry::RegistryRef registry)
{
    std::lock_guard lock(m_mutex);
    if (m_registry_bound)
        return;
    m_registry = std::move(registry);
    m_registry_bound = true;
}

void SessionPostureTable::set(const std::string& handle, PermissionPosture posture)
{
    std::lock_guard lock(m_mutex);
    m_postures.insert_or_assign(handle, posture);
}

bool SessionPostureTable::remove(const std::string& handle)
{
    std::lock_guard lock(m_mutex);
    return m_postures.erase(handle) > 0;
}

std::size_t SessionPostureTable::clear_all()
{
    SessionPostures dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_postures);
    }
    return dropped.size();
}

SessionPostures SessionPostureTable::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_postures;
}

std::optional<PermissionPosture> SessionPostureTable::own(const std::string& handle) const
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_postures.find(handle); found != m_postures.end())
        return found->second;
    return std::nullopt;
}

std::vector<std::string> SessionPostureTable::handles() const
{
    std::vector<std::string> keys;
    {
        std::lock_guard lock(m_mutex);
        keys.reserve(m_postures.size());
        for (const auto& [handle, posture] : m_postures)
            keys.push_back(handle);
    }
    std::ranges::sort(keys);
    return keys;
}

std::size_t SessionPostureTable::count() const
{
    std::lock_guard lock(m_mutex);
    return m_postures.size();
}

std::optional<zerudur_events::schema::PermissionMode> SessionPostureTable::resolve(
    const std::string& handle, const std::vector<zerudur_runtime::registry::SessionSummary>& roster) const
{
    const auto postures = snapshot();
    return host_policy::effective_session_permission_mode(postures, handle, host_policy::supervision_roster(roster));
}

std::optional<zerudur_events::schema::PermissionMode> SessionPostureTable::resolve(const std::string& handle) const
{
    SessionPostures postures;
    zerudur_runtime::registry::RegistryRef registry;
    {
        std::lock_guard lock(m_mutex);
        postures = m_postures;
        registry = m_registry;
    }
    if (postures.empty())
        return std::nullopt;
    if (auto found = postures.find(handle); found != postures.end())
        return found->second.mode;
    // Only a flagged ancestor can still govern the session: the roster is listed only then, outside
    // the table's lock.
    const bool any_subtree = std::ranges::any_of(postures, [](const auto& entry) { return entry.second.subtree; });
    if (!any_subtree)
        return std::nullopt;
    auto coordinator = registry.lock();
    if (!coordinator)
        return std::nullopt;
    return host_policy::effective_session_permission_mode(postures, handle, host_policy::supervision_roster(coordinator->list_sessions()));
}

std::optional<redozuv_ivadidad::PermissionMode> SessionPostureTable::mode_for(std::string_view session_handle) const
{
    auto mode = resolve(std::string(session_handle));
    if (!mode)
        return std::nullopt;
    return settings_mode(*mode);
}

} // namespace vudivir_iduz::tav_policy
