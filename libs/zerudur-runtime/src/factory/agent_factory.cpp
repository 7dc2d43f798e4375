#include "zerudur_runtime/factory/agent_factory.h"

namespace zerudur_runtime::factory {

namespace {

// The path's components without the empty ones a doubled or trailing separator leaves behind.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> components;
    for (const auto& component : path) {
        if (!component.empty())
            components.push_back(component);
    }
    return components;
}

} // namespace

SkillFolders session_skill_folders(const std::filesystem::path& base_dir, const std::optional<std::filesystem::path>& workspace_root)
{
    SkillFolders folders {.global = base_dir / "skills", .project = std::nullopt, .builtin = base_dir / "builtin-skills"};
    if (workspace_root)
        folders.project = *workspace_root / ".kestrovin" / "skills";
    return folders;
}

AgentFolders session_agent_folders(const std::filesystem::path& base_dir, const std::optional<std::filesystem::path>& workspace_root)
{
    AgentFolders folders {.global = base_dir / "agents", .project = std::nullopt};
    if (workspace_root)
        folders.project = *workspace_root / ".kestrovin" / "agents";
    return folders;
}

bool is_isolated_worktree(const std::optional<std::filesystem::path>& workspace_root,
                          const std::optional<std::filesystem::path>& project_root)
{
    if (!workspace_root || !project_root)
        return false;
    return significant_components(*workspace_root) != significant_components(*project_root);
}

std::shared_ptr<const AgentFactory> AgentFactory::create(AgentFactoryRequest request)
{
    // Built in place under a shared owner so that `self_ref` is valid from the start.
    std::shared_ptr<AgentFactory> factory(new AgentFactory());
    factory->m_skill_folders = session_skill_folders(request.base_dir, request.workspace_root);
    factory->m_agent_folders = session_agent_folders(request.base_dir, request.workspace_root);
    if (request.loaders.skill_resolver)
        factory->m_skill_resolver = request.loaders.skill_resolver(factory->m_skill_folders);
    if (request.loaders.agent_catalogue)
        factory->m_agent_catalogue = request.loaders.agent_catalogue(factory->m_agent_folders);
    factory->m_isolated_worktree = is_isolated_worktree(request.workspace_root, request.project_root);

    factory->m_base_dir = std::move(request.base_dir);
    factory->m_default_tools = std::move(request.default_tools);
    factory->m_workspace_root = std::move(request.workspace_root);
    factory->m_run_limits = request.run_limits;
    factory->m_scope = std::move(request.scope);
    factory->m_router = std::move(request.router);
    factory->m_action_gate = std::move(request.action_gate);
    factory->m_services = request.services ? std::move(request.services) : std::make_shared<const AgentFactoryServices>();
    factory->m_observer_sink_source = std::move(request.observer_sink_source);
    factory->m_claims = std::move(request.claims);
    return factory;
}

} // namespace zerudur_runtime::factory
