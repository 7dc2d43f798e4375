// MCP tools as agents call them: every tool of a connected server under its qualified name
// "mcp__{server}__{tool}", reached through the session's `McpManager`.
//
// `call_mcp_tool` is the one route from a tool name to a server: the registry uses it for any
// "mcp__" name it lets through, and `McpTool` (one discovered tool as a `Tool`, for the definitions
// given to the model up front) executes through it. The call blocks its thread for at most 120
// seconds and ends at once when the call's token is cancelled. A call holds the manager snapshot it
// started with, so a reconnect meanwhile does not end it.
#pragma once

#include "vaziror_ururu/mcp/manager.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace vaziror_ururu::mcp {

// The text agents read for arguments that are not an object.
inline constexpr std::string_view kMcpArgumentsNotObjectMessage = "MCP tool arguments must be a JSON object";

// `McpManager::call_tool`, with its outcome as the run loop reads it: the rendered text (with the
// error mark when the server flagged the result), an invalid-arguments failure for arguments that
// are not an object, a cancelled failure when `cancel` fired, and any other error's text with the
// error mark.
[[nodiscard]] ToolResult call_mcp_tool(
    const McpManager& manager, std::string_view name, const nlohmann::json& arguments, const platform::CancellationToken& cancel);

// "call MCP tool `{name}`", with the arguments' `command` string attached when there is one.
[[nodiscard]] PermissionSubject mcp_permission_subject(std::string_view name, const nlohmann::json& arguments);

class McpTool final : public Tool {
public:
    McpTool(std::shared_ptr<const McpManager> manager, McpToolEntry entry);

    [[nodiscard]] std::string_view name() const override { return m_entry.name; }
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
        const platform::CancellationToken& cancel) const override;

    [[nodiscard]] const McpToolEntry& entry() const { return m_entry; }

private:
    std::shared_ptr<const McpManager> m_manager;
    McpToolEntry m_entry;
    std::unique_ptr<const nlohmann::json> m_schema;
};

// The tools of every server that lists `role` as undeferred, in the order of
// `McpManager::undeferred_tools`.
[[nodiscard]] std::vector<std::shared_ptr<const Tool>> undeferred_mcp_tools(
    const std::shared_ptr<const McpManager>& manager, std::string_view role);

} // namespace vaziror_ururu::mcp
