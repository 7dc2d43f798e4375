// Connecting one configured MCP server: open its transport (a child process on standard I/O, or
// streamable HTTP with optional headers or stored OAuth tokens), run the handshake, list its tools
// and record the connection and the tools with safe names in the manager snapshot under construction.
//
// Runs on the caller's thread; the caller bounds it with its deadline and stop token. On failure
// nothing has been added to the state and whatever was opened is released (a child is killed).
#pragma once

#include "vaziror_ururu/egress/policy.h"
#include "vaziror_ururu/mcp/client.h"
#include "vaziror_ururu/mcp/error.h"
#include "vaziror_ururu/mcp/transport.h"

#include "platform/process.h"
#include "platform/sleep.h"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace vaziror_ururu::mcp {

struct McpManagerState;
class McpTokenStore;

struct McpStdioSpec {
    std::string command {};
    std::vector<std::string> args {};
    std::map<std::string, std::string> env {}; // secret values already merged in
};

struct McpHttpSpec {
    std::string url {};
    // Absent: no authentication; present: the headers sent with every request (secrets merged in).
    std::optional<std::map<std::string, std::string>> headers {};
    // The server is authorized through OAuth: its stored tokens are used and `headers` is ignored.
    bool oauth = false;
};

// One resolved server, as the connect pass hands it over.
struct McpServerSpec {
    std::string name {}; // already checked against the server-name rule and unique in its set
    std::variant<McpStdioSpec, McpHttpSpec> transport {};
};

// The live session of one server. Dropping it shuts the client down and kills a child.
struct McpServerConnection {
    std::unique_ptr<McpClient> client {};
    std::optional<platform::Child> child {};

    McpServerConnection() = default;
    McpServerConnection(std::unique_ptr<McpClient> client, std::optional<platform::Child> child);
    McpServerConnection(McpServerConnection&&) noexcept = default;
    McpServerConnection& operator=(McpServerConnection&&) noexcept;
    McpServerConnection(const McpServerConnection&) = delete;
    McpServerConnection& operator=(const McpServerConnection&) = delete;
    ~McpServerConnection();
};

// One discovered tool.
struct McpToolEntry {
    std::string name {};   // "mcp__{server}__{tool}"
    std::string server {};
    std::string tool {};   // as the server named it
    std::optional<std::string> description {};
    std::string input_schema {}; // compact JSON text of an object ("{}" when it had no members)

    bool operator==(const McpToolEntry&) const = default;
};

// What the connect needs of the application besides the server's own `McpServerSpec`.
struct McpConnectContext {
    egress::EgressPolicy egress = egress::EgressPolicy::desktop();
    // The operator's login-shell environment, set on standard-I/O children after the inherited one.
    std::map<std::string, std::string> login_shell_environment {};
    // Where the scope's OAuth records are kept; needed only by OAuth servers.
    std::shared_ptr<const McpTokenStore> token_store {};
    // What one inbound message may take; the product keeps the default (tests of the bound use a
    // small one, so a server need not send tens of megabytes to cross it).
    McpTransportLimits transport_limits {};
};

[[nodiscard]] std::expected<void, McpError> connect_mcp_server(const McpServerSpec& spec, const McpConnectContext& context,
    McpManagerState& state, std::stop_token stop, platform::Deadline deadline);

struct StdioConnection {
    std::unique_ptr<McpClient> client;
    platform::Child child;
};

[[nodiscard]] std::expected<StdioConnection, McpError> connect_stdio_server(const McpStdioSpec& spec,
    const std::map<std::string, std::string>& login_shell_environment, std::stop_token stop, platform::Deadline deadline,
    McpTransportLimits limits = {});

[[nodiscard]] std::expected<std::unique_ptr<McpClient>, McpError> connect_http_server(std::string_view url,
    const std::optional<std::map<std::string, std::string>>& headers, const egress::EgressPolicy& policy, std::stop_token stop,
    platform::Deadline deadline, McpTransportLimits limits = {});

// "mcp__{server}__{tool}".
[[nodiscard]] std::string qualified_tool_name(std::string_view server, std::string_view tool);

} // namespace vaziror_ururu::mcp
