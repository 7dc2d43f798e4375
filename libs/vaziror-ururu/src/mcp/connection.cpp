#include "vaziror_ururu/mcp/connection.h"

#include "vaziror_ururu/mcp/http_client.h"
#include "vaziror_ururu/mcp/manager.h"
#include "vaziror_ururu/mcp/oauth.h"
#include "vaziror_ururu/mcp/transport.h"

#include "platform/log.h"
#include "platform/try.h"
#include "redozuv_ivadidad/mcp_servers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "vaziror_ururu::mcp::connection";

} // namespace

McpServerConnection::McpServerConnection(std::unique_ptr<McpClient> client_, std::optional<platform::Child> child_)
    : client(std::move(client_))
    , child(std::move(child_))
{
}

McpServerConnection& McpServerConnection::operator=(McpServerConnection&& other) noexcept
{
    if (this != &other) {
        client = std::move(other.client);
        child = std::move(other.child);
    }
    return *this;
}

McpServerConnection::~McpServerConnection()
{
    // The client first: its reader thread stops before the child's group is killed and reaped
    // (dropping the Child does that).
    client.reset();
    child.reset();
}

std::string qualified_tool_name(std::string_view server, std::string_view tool) { return fmt::format("mcp__{}__{}", server, tool); }

std::expected<StdioConnection, McpError> connect_stdio_server(const McpStdioSpec& spec,
    const std::map<std::string, std::string>& login_shell_environment, std::stop_token stop, platform::Deadline deadline,
    McpTransportLimits limits)
{
    // Inherited, then the login shell's, then the server's own: the later source wins a clash.
    std::map<std::string, std::string> overrides = login_shell_environment;
    for (const auto& [name, value] : spec.env)
        overrides[name] = value;
    platform::ProcessOptions options {
        .program = spec.command,
        .args = spec.args,
        .environment = {.base = platform::EnvironmentBase::Inherit, .set = {overrides.begin(), overrides.end()}},
        .stdin_mode = platform::StreamMode::Pipe,
        .stdout_mode = platform::StreamMode::Pipe,
        // The platform layer offers no inherited standard error; the server's diagnostics are
        // discarded rather than piped, since a pipe nobody reads would stall a chatty server.
        .stderr_mode = platform::StreamMode::Null,
        .grouping = platform::Grouping::NewProcessGroup,
    };
    auto child = platform::spawn_process(options);
    if (!child)
        return std::unexpected(McpError::spawn(spec.command, child.error().to_string()));
    auto input = child->take_stdin();
    auto output = child->take_stdout();
    if (!input.is_open() || !output.is_open())
        return std::unexpected(McpError::stdio_unavailable());

    auto client = McpClient::initialize(serve_framed(std::move(output), std::move(input), limits), stop, deadline);
    if (!client)
        return std::unexpected(McpError::initialize(client.error().to_string()));
    return StdioConnection {.client = std::move(*client), .child = std::move(*child)};
}

std::expected<std::unique_ptr<McpClient>, McpError> connect_http_server(std::string_view url,
    const std::optional<std::map<std::string, std::string>>& headers, const egress::EgressPolicy& policy, std::stop_token stop,
    platform::Deadline deadline, McpTransportLimits limits)
{
    KV_TRY(validate_mcp_server_url(url, policy));
    auto http = KV_TRY(build_mcp_http_client(policy, headers));
    auto client = McpClient::initialize(make_streamable_http_transport(std::string(url), std::move(http), limits), stop, deadline);
    if (!client)
        return std::unexpected(McpError::initialize(client.error().to_string()));
    return std::move(*client);
}

std::expected<void, McpError> connect_mcp_server(const McpServerSpec& spec, const McpConnectContext& context,
    McpManagerState& state, std::stop_token stop, platform::Deadline deadline)
{
    McpServerConnection connection;
    if (const auto* stdio = std::get_if<McpStdioSpec>(&spec.transport)) {
        auto opened = KV_TRY(connect_stdio_server(*stdio, context.login_shell_environment, stop, deadline, context.transport_limits));
        connection = McpServerConnection(std::move(opened.client), std::move(opened.child));
    } else {
        const auto& http = std::get<McpHttpSpec>(spec.transport);
        auto policy = context.egress.allow_url_host(http.url);
        if (http.oauth) {
            if (!context.token_store)
                return std::unexpected(
                    McpError::initialize(fmt::format("MCP server `{}` uses OAuth but no token store is configured", spec.name)));
            KV_TRY(validate_mcp_server_url(http.url, policy));
            auto client = KV_TRY(build_mcp_http_client(policy, std::nullopt));
            connection = McpServerConnection(
                KV_TRY(connect_mcp_oauth_http(http.url, spec.name, context.token_store, std::move(client), stop, deadline)), std::nullopt);
        } else {
            connection = McpServerConnection(KV_TRY(connect_http_server(http.url, http.headers, policy, stop, deadline, context.transport_limits)), std::nullopt);
        }
    }

    auto listed = connection.client->list_all_tools(stop, deadline);
    if (!listed)
        return std::unexpected(McpError::tool_list(spec.name, listed.error().to_string())); // `connection` is dropped: child killed

    std::vector<McpToolEntry> accepted;
    for (const auto& tool : *listed) {
        std::string tool_name = tool.is_object() && tool.contains("name") && tool["name"].is_string() ? tool["name"].get<std::string>() : std::string {};
        if (!redozuv_ivadidad::is_valid_mcp_server_name(tool_name)) {
            platform::log::warn(kLogTarget, "skipping MCP tool with an unsafe name", {{"server", spec.name}, {"tool", tool_name}});
            continue;
        }
        McpToolEntry entry {.name = qualified_tool_name(spec.name, tool_name), .server = spec.name, .tool = tool_name};
        if (tool.contains("description") && tool["description"].is_string())
            entry.description = tool["description"].get<std::string>();
        entry.input_schema = tool.contains("inputSchema") && tool["inputSchema"].is_object() ? tool["inputSchema"].dump() : "{}";
        accepted.push_back(std::move(entry));
    }
    // Recorded only now, so a failure above leaves the state untouched; a repeated name: later wins.
    for (auto& entry : accepted)
        state.tools.insert_or_assign(entry.name, std::move(entry));
    state.servers.insert_or_assign(spec.name, std::move(connection));
    return {};
}

} // namespace vaziror_ururu::mcp
