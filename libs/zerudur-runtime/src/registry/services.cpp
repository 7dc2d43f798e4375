// Per-project services and MCP managers, and the accessors of the registry's configuration.
#include "zerudur_runtime/registry/registry.h"

#include "vaziror_ururu/mcp/manager.h"
#include "zerudur_runtime/claims/claim_table.h"

namespace zerudur_runtime::registry {

using vaziror_ururu::mcp::McpManager;

std::shared_ptr<ProjectServices> StandardCoordinatorRegistry::services_for_project(Roster& roster, const ProjectId& project)
{
    if (auto found = roster.projects.find(project); found != roster.projects.end() && found->second)
        return found->second;
    auto services = std::make_shared<ProjectServices>();
    services->project = project;
    services->memory_scope = project_memory_scope(project);
    // A weak reference: the project's services must never keep the registry alive.
    services->registry = weak_from_this();
    services->claims = claims::ClaimTableSet::create(m_config.claim_clock);
    services->claim_notices = std::make_shared<ProjectClaimNotices>(weak_from_this(), project);
    wire_project_rewinder(*services);
    if (m_config.observer_hubs)
        services->observer_hubs = m_config.observer_hubs(project);
    roster.projects.insert_or_assign(project, services);
    return services;
}

std::shared_ptr<const McpManager> StandardCoordinatorRegistry::mcp_manager_for_project(Roster& roster, const ProjectId& project)
{
    if (auto found = roster.project_mcp.find(project); found != roster.project_mcp.end())
        return found->second;
    if (!m_config.global_mcp_manager)
        return nullptr;
    auto manager = std::make_shared<const McpManager>(McpManager().with_parent(m_config.global_mcp_manager));
    roster.project_mcp.insert_or_assign(project, manager);
    return manager;
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::ensure_project_services(const ProjectId& project)
{
    KV_TRY(active_project(project));
    with_roster([&](Roster& roster) { (void)services_for_project(roster, project); });
    return {};
}

std::shared_ptr<const McpManager> StandardCoordinatorRegistry::global_mcp_manager() const
{
    return m_config.global_mcp_manager;
}

std::shared_ptr<std::atomic<bool>> StandardCoordinatorRegistry::observer_switch() const
{
    return m_config.observer_switch;
}

std::optional<std::chrono::seconds> StandardCoordinatorRegistry::hibernate_idle_threshold() const
{
    return m_config.hibernate_idle_threshold;
}

void StandardCoordinatorRegistry::set_project_mcp_manager(const ProjectId& project, std::shared_ptr<const McpManager> manager)
{
    // The replaced manager is released after the lock: dropping the last reference closes its
    // servers' connections.
    auto replaced = with_roster([&](Roster& roster) -> std::shared_ptr<const McpManager> {
        auto found = roster.project_mcp.find(project);
        std::shared_ptr<const McpManager> old = found != roster.project_mcp.end() ? std::move(found->second) : nullptr;
        if (manager)
            roster.project_mcp.insert_or_assign(project, std::move(manager));
        else if (found != roster.project_mcp.end())
            roster.project_mcp.erase(found);
        return old;
    });
}

std::shared_ptr<const McpManager> StandardCoordinatorRegistry::project_mcp_manager(const ProjectId& project)
{
    return with_roster([&](const Roster& roster) -> std::shared_ptr<const McpManager> {
        auto found = roster.project_mcp.find(project);
        return found != roster.project_mcp.end() ? found->second : nullptr;
    });
}


} // namespace zerudur_runtime::registry

namespace zerudur_runtime::registry {

void StandardCoordinatorRegistry::set_machine_coordinator(std::shared_ptr<MachineCoordinator> coordinator)
{
    m_machine_coordinator.with_lock([&](auto& slot) {
        if (!slot)
            slot = std::move(coordinator);
    });
}

} // namespace zerudur_runtime::registry
