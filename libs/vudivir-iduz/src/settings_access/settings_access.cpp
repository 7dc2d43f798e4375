#include "vudivir_iduz/settings_access/settings_access.h"

#include "platform/try.h"
#include "zerudur_router/router/router.h"

namespace vudivir_iduz::settings_access {

using redozuv_ivadidad::Settings;

void SettingsWriteGuard::release()
{
    if (m_lock.owns_lock())
        m_lock.unlock();
}

SettingsAccess::SettingsAccess(Settings initial)
    : m_settings(std::make_shared<const Settings>(std::move(initial)))
{
}

SettingsWriteGuard SettingsAccess::settings_write_lock()
{
    return SettingsWriteGuard(std::unique_lock(m_write_mutex));
}

std::shared_ptr<const Settings> SettingsAccess::read_settings_shared() const
{
    std::lock_guard lock(m_settings_mutex);
    return m_settings;
}

Settings SettingsAccess::read_settings() const
{
    // The document is immutable once stored, so the deep copy can happen after the mutex is let go.
    return *read_settings_shared();
}

void SettingsAccess::replace_settings(const SettingsWriteGuard& guard, Settings saved)
{
    if (!guard.holds() || guard.m_lock.mutex() != &m_write_mutex)
        platform::panic("settings replaced without this host's settings write lock");
    auto next = std::make_shared<const Settings>(std::move(saved));
    std::lock_guard lock(m_settings_mutex);
    m_settings.swap(next);
    // The old document is released after the mutex, by `next`'s destructor.
}

void SettingsAccess::refresh_router_bindings(zerudur_router::router::Router& router) const
{
    router.apply_bindings(read_settings_shared());
}

} // namespace vudivir_iduz::settings_access
