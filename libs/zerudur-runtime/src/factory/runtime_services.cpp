#include "zerudur_runtime/factory/runtime_services.h"

#include "zerudur_core/run/agent_session.h"

#include <utility>

namespace zerudur_runtime::factory {

RuntimeServices::RuntimeServices(std::shared_ptr<claims::ClaimTableSet> claims)
    : m_claims(claims ? std::move(claims) : claims::ClaimTableSet::create())
{
}

void RuntimeServices::install_registry(registry::RegistryRef registry, std::shared_ptr<bus::LiveSessionMap> live_sessions)
{
    static_cast<void>(m_registry.install(std::move(registry)));
    static_cast<void>(m_live_sessions.install(std::move(live_sessions)));
}

void RuntimeServices::install_snapshotter(std::shared_ptr<zerudur_core::run::WorktreeSnapshotter> snapshotter)
{
    static_cast<void>(m_snapshotter.install(std::move(snapshotter)));
}

void RuntimeServices::install_scheduling(SchedulingServices scheduling) { static_cast<void>(m_scheduling.install(std::move(scheduling))); }

void RuntimeServices::install_live_display(DisplayFirehose firehose) { static_cast<void>(m_live_display.install(std::move(firehose))); }

std::optional<registry::RegistryRef> RuntimeServices::registry() const { return m_registry.get(); }

std::shared_ptr<bus::LiveSessionMap> RuntimeServices::live_sessions() const { return m_live_sessions.get().value_or(nullptr); }

std::shared_ptr<zerudur_core::run::WorktreeSnapshotter> RuntimeServices::snapshotter() const { return m_snapshotter.get().value_or(nullptr); }

std::optional<SchedulingServices> RuntimeServices::scheduling() const { return m_scheduling.get(); }

std::optional<DisplayFirehose> RuntimeServices::live_display() const { return m_live_display.get(); }

void RuntimeServices::install_session_tail_launcher(std::shared_ptr<SessionTailLauncher> launcher)
{
    static_cast<void>(m_tail_launcher.install(std::move(launcher)));
}

std::shared_ptr<SessionTailLauncher> RuntimeServices::session_tail_launcher() const { return m_tail_launcher.get().value_or(nullptr); }

std::optional<platform::BroadcastReceiver<DisplayEvent>> RuntimeServices::subscribe_live_display_firehose() const
{
    auto firehose = m_live_display.get();
    if (!firehose)
        return std::nullopt;
    return firehose->subscribe();
}

std::shared_ptr<claims::ClaimTable> RuntimeServices::claim_table_for(const std::filesystem::path& root) const
{
    return claims::ClaimTable::for_workspace(*m_claims, root);
}

SessionGroupState RuntimeServices::new_group_state(const std::optional<std::filesystem::path>& workspace_root) const
{
    auto live = bus::LiveSessionMap::create();
    if (auto registry = m_registry.get())
        static_cast<void>(live->bind_registry(std::move(*registry)));
    return SessionGroupState {
        .live_sessions = std::move(live),
        .claims = workspace_root ? claim_table_for(*workspace_root) : m_claims->default_table(),
        .observer_hub = std::make_shared<SetOnceSlot<std::shared_ptr<const ObserverSinkSource>>>(),
    };
}

} // namespace zerudur_runtime::factory
