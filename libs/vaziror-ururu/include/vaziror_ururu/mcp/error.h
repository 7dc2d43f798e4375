// The error vocabulary of the whole MCP client layer. Each kind has one fixed text, shown to the
// operator and to agents (and stored in failure entries), so the table in error.cpp is the one
// place those texts live.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vaziror_ururu::mcp {

enum class McpErrorKind : std::uint8_t {
    Spawn,                 // subject: the command; detail: the OS error text
    StdioUnavailable,
    Initialize,            // detail: the message
    UnknownTool,           // subject: the tool
    ArgumentsNotObject,    // subject: the tool
    Timeout,               // subject: the request; secs
    UnknownServer,         // subject: the server
    NotConnected,          // subject: the server; detail: the reason
    RequiresAuthorization, // subject: the server
    OAuthCancelled,
    OAuthDenied,           // detail: the message
    Request,               // detail: the request error's own text
    ToolList,              // subject: the server; detail: the request error's own text
};

// The display template of a kind, with "{}" where its fields go.
[[nodiscard]] std::string_view display_text(McpErrorKind kind);

struct McpError {
    McpErrorKind kind = McpErrorKind::Initialize;
    std::string subject {};
    std::string detail {};
    std::uint64_t secs = 0;
    platform::Cause cause {};

    [[nodiscard]] static McpError spawn(std::string command, std::string os_error);
    [[nodiscard]] static McpError stdio_unavailable();
    [[nodiscard]] static McpError initialize(std::string message);
    [[nodiscard]] static McpError unknown_tool(std::string tool);
    [[nodiscard]] static McpError arguments_not_object(std::string tool);
    [[nodiscard]] static McpError timeout(std::string request, std::uint64_t secs);
    [[nodiscard]] static McpError unknown_server(std::string server);
    [[nodiscard]] static McpError not_connected(std::string server, std::string reason);
    [[nodiscard]] static McpError requires_authorization(std::string server);
    [[nodiscard]] static McpError oauth_cancelled();
    [[nodiscard]] static McpError oauth_denied(std::string message);
    [[nodiscard]] static McpError request(std::string request_error);
    [[nodiscard]] static McpError tool_list(std::string server, std::string request_error);

    // The kind's text with its fields filled in.
    [[nodiscard]] std::string to_string() const;
};

} // namespace vaziror_ururu::mcp
