// `AgentFactory`: the per-session record every assembly builds once. It carries the session's places
// (data directory, workspace root), its default tool names, where its skills and agent definitions
// come from, and the shared services the builder hands on to genesis and engine assembly. The
// session's subagent host keeps it alive so that children can be built from it later.
//
// Skill sources are, in this order: `skills` under the data directory, `skills` in the `.kestrovin`
// folder of the workspace root (only with a workspace root), and `builtin-skills` under the data
// directory. Agent definition sources: `agents` under the data directory, then `agents` in the
// workspace root's `.kestrovin` folder. There are no built-in agent definitions.
//
// Building the factory never touches the disk: the resolver and the catalogue read their folders
// only when asked, so a missing folder is not an error here. The factory is immutable once built and
// holds no lock; the services in it guard themselves, so any thread may read it.
#pragma once

#include "vaziror_ururu/collab/subagent_launcher.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::router {
class Router;
}
namespace zerudur_automode::action_gate {
class AutomodeActionGate;
}
namespace zerudur_automode::gate {
class RegistrySource;
class WorkflowMembership;
} // namespace zerudur_automode::gate
namespace zerudur_core::run {
class ToolHooks;
}
namespace zerudur_snapshot {
class Rewinder;
}
namespace vaziror_ururu::mcp {
class McpManager;
}
namespace zerudur_runtime::claims {
class ClaimTable;
}

namespace zerudur_runtime::factory {

// A service the factory passes through without knowing what it holds (engine_assembly.h).
class SessionService;
// The session's outside enricher source (enrichers.h) and the observer hub's sink maker (display_sink.h).
class EnricherSource;
class ObserverSinkSource;

// A skill offered to a role, as the `Skill` tool lists it.
struct SkillSummary {
    std::string name {};
    std::string description {};
    bool operator==(const SkillSummary&) const = default;
};

// The skill loader of the tool registry subsystem: asked with a role label, it reads its folders and
// answers the skills offered to that role (possibly none).
class SkillResolver {
public:
    virtual ~SkillResolver() = default;
    [[nodiscard]] virtual std::vector<SkillSummary> skills_for(std::string_view role_label) const = 0;
};

struct SkillFolders {
    std::filesystem::path global {};
    std::optional<std::filesystem::path> project {};
    std::filesystem::path builtin {};
    bool operator==(const SkillFolders&) const = default;
};

struct AgentFolders {
    std::filesystem::path global {};
    std::optional<std::filesystem::path> project {};
    bool operator==(const AgentFolders&) const = default;
};

// How the factory makes its resolver and catalogue from the folders. Neither maker may touch the
// disk. A missing maker leaves the factory without that component.
struct DefinitionLoaders {
    std::function<std::shared_ptr<const SkillResolver>(const SkillFolders&)> skill_resolver {};
    std::function<std::shared_ptr<const vaziror_ururu::collab::CustomAgentCatalog>(const AgentFolders&)> agent_catalogue {};
};

[[nodiscard]] SkillFolders session_skill_folders(const std::filesystem::path& base_dir,
                                                 const std::optional<std::filesystem::path>& workspace_root);
[[nodiscard]] AgentFolders session_agent_folders(const std::filesystem::path& base_dir,
                                                 const std::optional<std::filesystem::path>& workspace_root);
// True only with both roots present and differing component by component (a doubled or trailing
// separator makes no difference).
[[nodiscard]] bool is_isolated_worktree(const std::optional<std::filesystem::path>& workspace_root,
                                        const std::optional<std::filesystem::path>& project_root);

// Handed unchanged to the session configuration.
struct RunLimits {
    std::uint64_t max_turns = 0;
    std::chrono::milliseconds turn_timeout {0};
    std::chrono::milliseconds idle_timeout {0};
    bool operator==(const RunLimits&) const = default;
};

// Handed to the standard tool set.
struct StandardToolServices {
    std::shared_ptr<SessionService> first {};
    std::shared_ptr<SessionService> second {};
    bool flag = false;
};

// The scheduling tools' services: wake-up scheduler, cron store and a third.
struct SchedulingServices {
    std::shared_ptr<SessionService> wakeup_scheduler {};
    std::shared_ptr<SessionService> cron_store {};
    std::shared_ptr<SessionService> third {};
};

// The shared services every per-session factory of a process carries unchanged.
struct AgentFactoryServices {
    StandardToolServices standard_tool_services {};
    // The memory store behind the memory frame source and `SearchMemory`.
    std::shared_ptr<SessionService> memory {};
    std::shared_ptr<const zerudur_automode::gate::WorkflowMembership> workflow_lookup {};
    std::shared_ptr<zerudur_core::run::ToolHooks> tool_hooks {};
    // The coordinator's live-session table as the gate and the bus see it.
    std::shared_ptr<const zerudur_automode::gate::RegistrySource> coordinator {};
    std::shared_ptr<SessionService> coordinator_link {};
    std::shared_ptr<SessionService> operator_bus {};
    std::shared_ptr<vaziror_ururu::mcp::McpManager> mcp {};
    std::shared_ptr<const EnricherSource> enricher_source {};
    std::shared_ptr<SessionService> extra_service_b {};
    std::shared_ptr<zerudur_snapshot::Rewinder> rewinder {};
    std::shared_ptr<SessionService> extra_service_a {};
    std::optional<SchedulingServices> scheduling {};
};

// Everything `AgentFactory::create` is given: the factory's fields except the ones it derives, plus
// the project's own root, which is only compared with the workspace root.
struct AgentFactoryRequest {
    std::filesystem::path base_dir {};
    std::vector<std::string> default_tools {};
    std::optional<std::filesystem::path> workspace_root {};
    std::optional<std::filesystem::path> project_root {};
    RunLimits run_limits {};
    std::optional<std::string> scope {};
    std::shared_ptr<zerudur_router::router::Router> router {};
    std::shared_ptr<const zerudur_automode::action_gate::AutomodeActionGate> action_gate {};
    std::shared_ptr<const AgentFactoryServices> services {};
    std::shared_ptr<const ObserverSinkSource> observer_sink_source {};
    std::shared_ptr<claims::ClaimTable> claims {};
    DefinitionLoaders loaders {};
};

class AgentFactory final : public std::enable_shared_from_this<AgentFactory> {
public:
    // Never fails and touches no disk.
    [[nodiscard]] static std::shared_ptr<const AgentFactory> create(AgentFactoryRequest request);

    AgentFactory(const AgentFactory&) = delete;
    AgentFactory& operator=(const AgentFactory&) = delete;
    ~AgentFactory() = default;

    [[nodiscard]] const std::filesystem::path& base_dir() const { return m_base_dir; }
    [[nodiscard]] const std::vector<std::string>& default_tools() const { return m_default_tools; }
    [[nodiscard]] const std::optional<std::filesystem::path>& workspace_root() const { return m_workspace_root; }
    [[nodiscard]] const RunLimits& run_limits() const { return m_run_limits; }
    [[nodiscard]] const std::optional<std::string>& scope() const { return m_scope; }
    // Never keeps the factory alive; upgrades while a strong holder remains.
    [[nodiscard]] std::weak_ptr<const AgentFactory> self_ref() const { return weak_from_this(); }
    [[nodiscard]] const std::shared_ptr<zerudur_router::router::Router>& router() const { return m_router; }
    [[nodiscard]] const std::shared_ptr<const zerudur_automode::action_gate::AutomodeActionGate>& action_gate() const
    {
        return m_action_gate;
    }
    // Never null (an empty set when the request had none).
    [[nodiscard]] const AgentFactoryServices& services() const { return *m_services; }
    [[nodiscard]] const std::shared_ptr<const SkillResolver>& skill_resolver() const { return m_skill_resolver; }
    [[nodiscard]] const std::shared_ptr<const vaziror_ururu::collab::CustomAgentCatalog>& agent_catalogue() const
    {
        return m_agent_catalogue;
    }
    [[nodiscard]] const SkillFolders& skill_folders() const { return m_skill_folders; }
    [[nodiscard]] const AgentFolders& agent_folders() const { return m_agent_folders; }
    [[nodiscard]] const std::shared_ptr<const ObserverSinkSource>& observer_sink_source() const { return m_observer_sink_source; }
    [[nodiscard]] const std::shared_ptr<claims::ClaimTable>& claims() const { return m_claims; }
    [[nodiscard]] bool isolated_worktree() const { return m_isolated_worktree; }

private:
    AgentFactory() = default;

    std::filesystem::path m_base_dir {};
    std::vector<std::string> m_default_tools {};
    std::optional<std::filesystem::path> m_workspace_root {};
    RunLimits m_run_limits {};
    std::optional<std::string> m_scope {};
    std::shared_ptr<zerudur_router::router::Router> m_router {};
    std::shared_ptr<const zerudur_automode::action_gate::AutomodeActionGate> m_action_gate {};
    std::shared_ptr<const AgentFactoryServices> m_services {};
    SkillFolders m_skill_folders {};
    AgentFolders m_agent_folders {};
    std::shared_ptr<const SkillResolver> m_skill_resolver {};
    std::shared_ptr<const vaziror_ururu::collab::CustomAgentCatalog> m_agent_catalogue {};
    std::shared_ptr<const ObserverSinkSource> m_observer_sink_source {};
    std::shared_ptr<claims::ClaimTable> m_claims {};
    bool m_isolated_worktree = false;
};

} // namespace zerudur_runtime::factory
