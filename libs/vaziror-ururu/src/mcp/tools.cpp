// The manager's tool lookups and tool calls, the rendering of call results, and `McpTool`.
#include "vaziror_ururu/mcp/mcp_tool.h"
#include "platform/json.h"

#include "white_space.h"

#include "platform/ascii.h"
#include "platform/sleep.h"
#include "platform/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace vaziror_ururu::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "mcp__";
constexpr std::string_view kSeparator = "__";

bool configures(const McpManagerState& state, std::string_view server) { return state.names.contains(std::string(server)); }

// Whether the name's server (by the split) is one this snapshot's scope configures.
bool owned_by(const McpManagerState& state, std::string_view name)
{
    auto split = split_mcp_tool_name(name);
    return split && configures(state, split->first);
}

// Own matching entries in qualified-name order, then the parent's of servers not configured here.
std::vector<McpToolEntry> collect_entries(const McpManager& manager, const std::function<bool(const McpManagerState&, const McpToolEntry&)>& matches)
{
    auto state = manager.snapshot();
    std::vector<McpToolEntry> entries;
    for (const auto& [name, entry] : state->tools) {
        if (matches(*state, entry))
            entries.push_back(entry);
    }
    if (manager.parent()) {
        for (auto& entry : collect_entries(*manager.parent(), matches)) {
            if (!configures(*state, entry.server))
                entries.push_back(std::move(entry));
        }
    }
    return entries;
}


std::string text_member(const json& object, const char* member)
{
    if (!object.is_object())
        return {};
    auto found = object.find(member);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string {};
}

std::optional<std::string> render_content_item(const json& item)
{
    auto type = text_member(item, "type");
    if (type == "text")
        return text_member(item, "text");
    if (type == "image" || type == "audio")
        return fmt::format("[{} content: {} ({} base64 bytes)]", type, text_member(item, "mimeType"), text_member(item, "data").size());
    if (type == "resource") {
        const json& resource = item.contains("resource") ? item["resource"] : json();
        auto uri = text_member(resource, "uri");
        if (resource.is_object() && resource.contains("text"))
            return fmt::format("[resource {}]\n{}", uri, text_member(resource, "text"));
        return fmt::format("[resource {}: {} base64 bytes]", uri, text_member(resource, "blob").size());
    }
    if (type == "resource_link")
        return fmt::format("[resource link {}: {}]", text_member(item, "name"), text_member(item, "uri"));
    return std::nullopt; // a content kind this client does not know
}

} // namespace

std::vector<std::string> split_on_unicode_white_space(std::string_view text)
{
    std::vector<std::string> pieces;
    std::string current;
    while (!text.empty()) {
        auto scalar = platform::decode_utf8(text);
        std::size_t length = scalar ? scalar->length : 1;
        if (scalar && platform::is_unicode_white_space(scalar->code_point)) {
            if (!current.empty())
                pieces.push_back(std::exchange(current, {}));
        } else {
            current.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

std::optional<std::pair<std::string_view, std::string_view>> split_mcp_tool_name(std::string_view name)
{
    if (!name.starts_with(kPrefix))
        return std::nullopt;
    auto rest = name.substr(kPrefix.size());
    auto separator = rest.find(kSeparator);
    if (separator == std::string_view::npos)
        return std::nullopt;
    return std::pair {rest.substr(0, separator), rest.substr(separator + kSeparator.size())};
}

McpCallOutput render_mcp_call_result(const json& result)
{
    McpCallOutput output;
    if (!result.is_object())
        return output;
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
        bool first = true;
        for (const auto& item : *content) {
            auto piece = render_content_item(item);
            if (!piece)
                continue;
            if (!first)
                output.text += '\n';
            output.text += *piece;
            first = false;
        }
    }
    if (auto flagged = result.find("isError"); flagged != result.end() && flagged->is_boolean())
        output.is_error = flagged->get<bool>();
    return output;
}

McpError unavailable_server_error(const McpManagerState& state, std::string_view server, std::string_view name)
{
    auto failure = std::find_if(state.failures.begin(), state.failures.end(), [&](const auto& entry) { return entry.server == server; });
    if (failure != state.failures.end()) {
        if (failure->needs_auth)
            return McpError::requires_authorization(std::string(server));
        return McpError::not_connected(std::string(server), failure->error);
    }
    if (state.servers.contains(std::string(server)))
        return McpError::unknown_tool(std::string(name));
    return McpError::not_connected(std::string(server), "still connecting");
}

bool McpManager::has_tool(std::string_view name) const
{
    auto state = snapshot();
    if (state->tools.contains(std::string(name)))
        return true;
    if (owned_by(*state, name))
        return false;
    return m_parent && m_parent->has_tool(name);
}

bool McpManager::role_undeferred_tool(std::string_view role, std::string_view name) const
{
    auto state = snapshot();
    if (auto found = state->tools.find(std::string(name)); found != state->tools.end()) {
        auto roles = state->undeferred_roles.find(found->second.server);
        if (roles != state->undeferred_roles.end() && std::find(roles->second.begin(), roles->second.end(), role) != roles->second.end())
            return true;
    }
    if (owned_by(*state, name))
        return false;
    return m_parent && m_parent->role_undeferred_tool(role, name);
}

std::vector<McpToolEntry> McpManager::undeferred_tools(std::string_view role) const
{
    return collect_entries(*this, [&](const McpManagerState& state, const McpToolEntry& entry) {
        auto roles = state.undeferred_roles.find(entry.server);
        return roles != state.undeferred_roles.end() && std::find(roles->second.begin(), roles->second.end(), role) != roles->second.end();
    });
}

std::vector<McpToolEntry> McpManager::all_tools() const
{
    return collect_entries(*this, [](const McpManagerState&, const McpToolEntry&) { return true; });
}

std::vector<McpToolEntry> McpManager::search_tools(std::string_view query) const
{
    auto terms = split_on_unicode_white_space(query);
    for (auto& term : terms)
        term = platform::ascii_lowered(term);
    return collect_entries(*this, [&](const McpManagerState&, const McpToolEntry& entry) {
        auto haystack = platform::ascii_lowered(fmt::format("{} {}", entry.name, entry.description.value_or("")));
        return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) { return haystack.find(term) != std::string::npos; });
    });
}

std::expected<McpCallOutput, McpError> McpManager::call_tool(
    std::string_view name, const json& arguments, std::stop_token stop, std::chrono::seconds timeout) const
{
    // Held for the whole call: a reconnect meanwhile must not close the session under the request.
    auto state = snapshot();
    if (auto found = state->tools.find(std::string(name)); found != state->tools.end()) {
        const auto& entry = found->second;
        auto server = state->servers.find(entry.server);
        if (server == state->servers.end())
            return std::unexpected(McpError::unknown_tool(std::string(name)));
        json params = {{"name", entry.tool}};
        if (arguments.is_object())
            params["arguments"] = arguments;
        else if (!arguments.is_null())
            return std::unexpected(McpError::arguments_not_object(std::string(name)));
        auto result = server->second.client->request("tools/call", params, stop, platform::Deadline::after(timeout));
        if (!result) {
            if (result.error().kind == McpRequestErrorKind::TimedOut)
                return std::unexpected(McpError::timeout(std::string(name), static_cast<std::uint64_t>(timeout.count())));
            return std::unexpected(McpError::request(result.error().to_string()));
        }
        return render_mcp_call_result(*result);
    }
    if (auto split = split_mcp_tool_name(name); split && configures(*state, split->first))
        return std::unexpected(unavailable_server_error(*state, split->first, name));
    if (m_parent)
        return m_parent->call_tool(name, arguments, stop, timeout);
    return std::unexpected(McpError::unknown_tool(std::string(name)));
}

ToolResult call_mcp_tool(const McpManager& manager, std::string_view name, const json& arguments, const platform::CancellationToken& cancel)
{
    auto outcome = manager.call_tool(name, arguments, cancel.stop_token());
    // Cancellation decides whatever the request gave back: the pending request was abandoned.
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(name)));
    if (!outcome) {
        if (outcome.error().kind == McpErrorKind::ArgumentsNotObject)
            return std::unexpected(ToolCallError::invalid_arguments(std::string(name), std::string(kMcpArgumentsNotObjectMessage)));
        return ToolOutput::failure(outcome.error().to_string());
    }
    if (outcome->is_error)
        return ToolOutput::failure(std::move(outcome->text));
    return ToolOutput::plain(std::move(outcome->text));
}

PermissionSubject mcp_permission_subject(std::string_view name, const json& arguments)
{
    subject::Described described {.summary = fmt::format("call MCP tool `{}`", name)};
    if (auto command = tool_arg_command(arguments, 0))
        described.detail = std::move(*command);
    return described;
}

McpTool::McpTool(std::shared_ptr<const McpManager> manager, McpToolEntry entry)
    : m_manager(std::move(manager))
    , m_entry(std::move(entry))
{
    auto schema = platform::parse_json(m_entry.input_schema).value_or(json(json::value_t::discarded));
    m_schema = std::make_unique<const json>(schema.is_object() ? std::move(schema) : json::object());
}

std::string_view McpTool::description() const { return m_entry.description ? std::string_view(*m_entry.description) : std::string_view {}; }

PermissionSubject McpTool::permission_subject(const json& arguments) const { return mcp_permission_subject(m_entry.name, arguments); }

ToolResult McpTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken& cancel) const
{
    return call_mcp_tool(*m_manager, m_entry.name, arguments, cancel);
}

std::vector<std::shared_ptr<const Tool>> undeferred_mcp_tools(const std::shared_ptr<const McpManager>& manager, std::string_view role)
{
    std::vector<std::shared_ptr<const Tool>> tools;
    if (!manager)
        return tools;
    for (auto& entry : manager->undeferred_tools(role))
        tools.push_back(std::make_shared<McpTool>(manager, std::move(entry)));
    return tools;
}

} // namespace vaziror_ururu::mcp
