#include "vaziror_ururu/mcp/error.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vaziror_ururu::mcp {

namespace {

constexpr std::array<std::string_view, 13> kTexts = {
    "failed to spawn MCP server `{}`: {}",
    "MCP server stdio pipes were unavailable after spawn",
    "MCP client failed to initialize: {}",
    "unknown MCP tool `{}`",
    "arguments for MCP tool `{}` were not a JSON object",
    "MCP request `{}` did not respond within {}s",
    "unknown MCP server `{}`",
    "MCP server `{}` is not connected: {}",
    "MCP server `{}` requires authorization",
    "MCP OAuth authorization was cancelled",
    "MCP OAuth authorization denied: {}",
    "MCP request failed: {}",
    "MCP server `{}` could not list its tools: {}",
};

McpError make(McpErrorKind kind, std::string subject = {}, std::string detail = {})
{
    return McpError {.kind = kind, .subject = std::move(subject), .detail = std::move(detail)};
}

} // namespace

std::string_view display_text(McpErrorKind kind) { return kTexts.at(static_cast<std::size_t>(kind)); }

McpError McpError::spawn(std::string command, std::string os_error) { return make(McpErrorKind::Spawn, std::move(command), std::move(os_error)); }
McpError McpError::stdio_unavailable() { return make(McpErrorKind::StdioUnavailable); }
McpError McpError::initialize(std::string message) { return make(McpErrorKind::Initialize, {}, std::move(message)); }
McpError McpError::unknown_tool(std::string tool) { return make(McpErrorKind::UnknownTool, std::move(tool)); }
McpError McpError::arguments_not_object(std::string tool) { return make(McpErrorKind::ArgumentsNotObject, std::move(tool)); }
McpError McpError::timeout(std::string request, std::uint64_t secs)
{
    auto error = make(McpErrorKind::Timeout, std::move(request));
    error.secs = secs;
    return error;
}
McpError McpError::unknown_server(std::string server) { return make(McpErrorKind::UnknownServer, std::move(server)); }
McpError McpError::not_connected(std::string server, std::string reason)
{
    return make(McpErrorKind::NotConnected, std::move(server), std::move(reason));
}
McpError McpError::requires_authorization(std::string server) { return make(McpErrorKind::RequiresAuthorization, std::move(server)); }
McpError McpError::oauth_cancelled() { return make(McpErrorKind::OAuthCancelled); }
McpError McpError::oauth_denied(std::string message) { return make(McpErrorKind::OAuthDenied, {}, std::move(message)); }
McpError McpError::request(std::string request_error) { return make(McpErrorKind::Request, {}, std::move(request_error)); }
McpError McpError::tool_list(std::string server, std::string request_error)
{
    return make(McpErrorKind::ToolList, std::move(server), std::move(request_error));
}

std::string McpError::to_string() const
{
    auto text = fmt::runtime(display_text(kind));
    switch (kind) {
    case McpErrorKind::Spawn:
    case McpErrorKind::NotConnected:
    case McpErrorKind::ToolList:
        return fmt::format(text, subject, detail);
    case McpErrorKind::Timeout:
        return fmt::format(text, subject, secs);
    case McpErrorKind::UnknownTool:
    case McpErrorKind::ArgumentsNotObject:
    case McpErrorKind::UnknownServer:
    case McpErrorKind::RequiresAuthorization:
        return fmt::format(text, subject);
    case McpErrorKind::Initialize:
    case McpErrorKind::OAuthDenied:
    case McpErrorKind::Request:
        return fmt::format(text, detail);
    case McpErrorKind::StdioUnavailable:
    case McpErrorKind::OAuthCancelled:
        return std::string(display_text(kind));
    }
    return std::string(display_text(kind));
}

} // namespace vaziror_ururu::mcp
