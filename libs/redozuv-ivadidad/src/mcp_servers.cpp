#include "redozuv_ivadidad/mcp_servers.h"

#include "platform/utf8.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace redozuv_ivadidad {

std::string McpServerConfigError::to_string() const
{
    switch (kind) {
    case McpServerConfigErrorKind::InvalidName:
        return fmt::format("invalid MCP server name `{}`", name);
    case McpServerConfigErrorKind::DuplicateName:
        return fmt::format("duplicate MCP server name `{}`", name);
    case McpServerConfigErrorKind::InvalidTransport:
        return fmt::format("MCP server `{}` has an invalid transport: {}", name, reason);
    }
    return {};
}

bool is_valid_mcp_server_name(std::string_view name)
{
    if (name.empty() || name.size() > kMaxMcpServerNameBytes || name.find("__") != std::string_view::npos)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

std::expected<void, McpServerConfigError> validate_mcp_servers(const std::vector<McpServerSetting>& servers)
{
    std::set<std::string_view> seen;
    for (const McpServerSetting& server : servers) {
        if (!is_valid_mcp_server_name(server.name))
            return std::unexpected(McpServerConfigError{.kind = McpServerConfigErrorKind::InvalidName, .name = server.name, .reason = {}});
        std::string_view reason;
        if (const auto* stdio = std::get_if<StdioTransport>(&server.transport); stdio && platform::is_blank(stdio->command))
            reason = "stdio command is empty";
        if (const auto* http = std::get_if<HttpTransport>(&server.transport); http && platform::is_blank(http->url))
            reason = "http url is empty";
        if (!reason.empty())
            return std::unexpected(McpServerConfigError{
                .kind = McpServerConfigErrorKind::InvalidTransport, .name = server.name, .reason = std::string(reason)});
        if (!seen.insert(server.name).second)
            return std::unexpected(McpServerConfigError{.kind = McpServerConfigErrorKind::DuplicateName, .name = server.name, .reason = {}});
    }
    return {};
}

} // namespace redozuv_ivadidad
