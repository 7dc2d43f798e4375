#include "vaziror_ururu/registry/tool_registry.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::registry {

namespace {

constexpr std::string_view kMcpPrefix = "mcp__";

} // namespace

ToolRegistry ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) &&
{
    if (tool) {
        std::string name(tool->name());
        m_tools.insert_or_assign(std::move(name), std::move(tool));
    }
    return std::move(*this);
}

ToolRegistry ToolRegistry::with_enabled(std::set<std::string, std::less<>> names) &&
{
    m_enabled = std::move(names);
    return std::move(*this);
}

std::shared_ptr<const Tool> ToolRegistry::find(std::string_view name) const
{
    auto found = m_tools.find(name);
    return found == m_tools.end() ? nullptr : found->second;
}

std::vector<ToolDefinition> ToolRegistry::definitions(const std::vector<std::string>& names) const
{
    std::vector<ToolDefinition> result;
    for (const auto& name : names) {
        if (!m_enabled.contains(name))
            continue;
        auto tool = find(name);
        if (!tool)
            continue;
        result.push_back(ToolDefinition {
            .name = std::string(tool->name()),
            .description = std::string(tool->description()),
            .input_schema = tool->input_schema().dump(),
        });
    }
    return result;
}

bool ToolRegistry::has_tool(std::string_view name) const
{
    // Tools of connected servers are reached through an MCP manager, which this registry does not
    // hold yet; without one no such name is present.
    if (name.starts_with(kMcpPrefix))
        return false;
    return m_enabled.contains(name);
}

std::optional<ToolDefinition> ToolRegistry::definition(std::string_view) const
{
    return std::nullopt;
}

PermissionSubject ToolRegistry::permission_subject(std::string_view name, const nlohmann::json& arguments) const
{
    // The enabled set is not consulted: rules and the safety gate judge what a call would do, even
    // one that will then be refused as unknown.
    if (auto tool = find(name))
        return tool->permission_subject(arguments);
    subject::Described described;
    described.summary = name.starts_with(kMcpPrefix) ? fmt::format("call MCP tool `{}`", name)
                                                     : fmt::format("unknown tool: {}", name);
    if (auto command = tool_arg_command(arguments, 0))
        described.detail = std::move(*command);
    return described;
}

ToolResult ToolRegistry::call(std::string_view name, const nlohmann::json& arguments, const ToolContext& context,
                              const platform::CancellationToken& cancel) const
{
    if (!has_tool(name))
        return std::unexpected(ToolCallError::unknown_tool(std::string(name)));
    if (auto tool = find(name))
        return tool->execute(arguments, context, cancel);
    return std::unexpected(ToolCallError::unknown_tool(std::string(name)));
}

} // namespace vaziror_ururu::registry
