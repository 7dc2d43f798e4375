// `Agent`: hands a focused, self-contained task to a one-shot background subagent and returns at
// once with the child's task id; the child's answer reaches the caller later through the completion
// path, never through this call.
//
// Everything that depends on the spawning session's role (which built-in roles it may spawn, which
// custom agents it is offered, and so the schema's enumeration and the description) is fixed when
// the factory builds the tool. Immutable after construction; any thread.
#pragma once

#include "vaziror_ururu/collab/subagent_launcher.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::collab {

// The built-in roles `parent_role` (a built-in slug, "tav" or a custom agent's name) may spawn, in
// the built-in role order.
[[nodiscard]] std::vector<AgentRole> spawnable_roles(std::string_view parent_role);

class AgentTool final : public Tool {
public:
    // Asks `catalog` (when present) for the custom agents offered to `parent_role`.
    [[nodiscard]] static std::shared_ptr<const AgentTool> create(std::shared_ptr<SubagentLauncher> launcher,
                                                                 std::shared_ptr<const CustomAgentCatalog> catalog,
                                                                 std::string parent_role,
                                                                 std::shared_ptr<SubagentCompletionPath> completion);
    AgentTool(std::shared_ptr<SubagentLauncher> launcher, std::shared_ptr<const CustomAgentCatalog> catalog,
              std::string parent_role, std::shared_ptr<SubagentCompletionPath> completion);
    ~AgentTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override { return m_description; }
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    std::string m_description;
    std::string m_parent_role;
    std::unique_ptr<const nlohmann::json> m_schema;
    std::shared_ptr<SubagentLauncher> m_launcher;
    std::shared_ptr<const CustomAgentCatalog> m_catalog;
    std::shared_ptr<SubagentCompletionPath> m_completion;
};

} // namespace vaziror_ururu::collab
