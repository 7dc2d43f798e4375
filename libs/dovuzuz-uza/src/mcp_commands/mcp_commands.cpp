#include "dovuzuz_uza/mcp_commands/mcp_commands.h"

#include <platform/codec/field_table.h>
#include <platform/codec/json_writer.h>
#include <platform/log.h>
#include <redozuv_ivadidad/keyring/items.h>
#include <redozuv_ivadidad/keyring/store.h>

#include <algorithm>
#include <array>

namespace dovuzuz_uza::mcp_commands {

namespace {

constexpr std::string_view kLogTarget = "dovuzuz_uza::mcp_commands";

constexpr std::array<std::string_view, 5> kConnStateNames = { "connected", "connecting", "disabled", "needs_auth", "failed" };

SettingsIpcError internal(std::string message)
{
    return SettingsIpcError { .code = redozuv_ivadidad::SettingsIpcCode::Internal, .message = std::move(message) };
}

std::string key_of(const McpServerScope& scope, std::string_view name) { return vaziror_ururu::mcp::mcp_server_key(scope, name); }

void write_statuses(platform::codec::JsonWriter& writer, const McpServerStatuses& statuses)
{
    writer.raw('{');
    bool first = true;
    for (const auto& [name, status] : statuses) {
        if (!first)
            writer.raw(',');
        first = false;
        writer.key(name);
        writer.raw('{');
        writer.key("state");
        writer.string(conn_state_name(status.state));
        if (status.reason) {
            writer.raw(',');
            writer.key("reason");
            writer.string(*status.reason);
        }
        writer.raw('}');
    }
    writer.raw('}');
}

platform::codec::JsonValue statuses_value(const McpServerStatuses& statuses)
{
    using platform::codec::JsonValue;
    JsonValue::Object object;
    for (const auto& [name, status] : statuses) {
        JsonValue::Object entry { { "state", JsonValue(std::string(conn_state_name(status.state))) } };
        if (status.reason)
            entry.emplace("reason", JsonValue(*status.reason));
        object.emplace(name, JsonValue(std::move(entry)));
    }
    return JsonValue(std::move(object));
}

} // namespace

std::expected<McpServerScope, SettingsIpcError> parse_optional_project_id(const std::optional<std::string>& project_id)
{
    if (!project_id)
        return McpServerScope(vaziror_ururu::mcp::McpScopeGlobal {});
    auto parsed = platform::codec::parse_uuid_text(*project_id);
    if (!parsed)
        return std::unexpected(internal("invalid project id `" + *project_id + "`"));
    return McpServerScope(vaziror_ururu::mcp::McpScopeProject { .project_id = *parsed });
}

std::string project_key(const platform::Uuid& project_id) { return project_id.to_string(); }

std::vector<McpServerSetting> project_mcp_servers_for(const Settings& settings, const McpServerScope& scope)
{
    if (std::holds_alternative<vaziror_ururu::mcp::McpScopeGlobal>(scope))
        return settings.mcp_servers;
    auto found = settings.project_mcp_servers.find(project_key(std::get<vaziror_ururu::mcp::McpScopeProject>(scope).project_id));
    return found == settings.project_mcp_servers.end() ? std::vector<McpServerSetting> {} : found->second;
}

std::vector<McpServerSetting>& project_mcp_servers_ref(Settings& settings, const McpServerScope& scope)
{
    if (std::holds_alternative<vaziror_ururu::mcp::McpScopeGlobal>(scope))
        return settings.mcp_servers;
    return settings.project_mcp_servers[project_key(std::get<vaziror_ururu::mcp::McpScopeProject>(scope).project_id)];
}

std::expected<void, redozuv_ivadidad::McpServerConfigError> validate_scope_mcp_servers(const Settings& settings, const McpServerScope& scope)
{
    if (std::holds_alternative<vaziror_ururu::mcp::McpScopeGlobal>(scope))
        return redozuv_ivadidad::validate_mcp_servers(settings.mcp_servers);
    auto found = settings.project_mcp_servers.find(project_key(std::get<vaziror_ururu::mcp::McpScopeProject>(scope).project_id));
    if (found == settings.project_mcp_servers.end())
        return {};
    return redozuv_ivadidad::validate_mcp_servers(found->second);
}

SettingsIpcError mcp_error_to_ipc(const redozuv_ivadidad::McpServerConfigError& error)
{
    return SettingsIpcError { .code = redozuv_ivadidad::SettingsIpcCode::Validation, .message = error.to_string() };
}

std::expected<McpOauthTarget, SettingsIpcError> mcp_oauth_target(const std::vector<McpServerSetting>& servers, std::string_view name)
{
    auto found = std::find_if(servers.begin(), servers.end(), [&](const McpServerSetting& server) { return server.name == name; });
    if (found == servers.end())
        return std::unexpected(internal("no MCP server named `" + std::string(name) + "` is configured"));
    if (const auto* http = std::get_if<redozuv_ivadidad::HttpTransport>(&found->transport)) {
        if (const auto* oauth = std::get_if<redozuv_ivadidad::AuthOauth>(&http->auth))
            return McpOauthTarget { .url = http->url, .scopes = oauth->scopes };
    }
    return std::unexpected(internal("MCP server `" + std::string(name) + "` is not configured for OAuth"));
}

std::expected<bool, SettingsIpcError> mcp_secret_is_set(const std::optional<std::string>& project_id, std::string_view name, std::string_view key)
{
    McpServerScope scope = KV_TRY(parse_optional_project_id(project_id));
    auto secret = redozuv_ivadidad::keyring::read_mcp_secret(key_of(scope, name), key);
    if (!secret)
        return std::unexpected(redozuv_ivadidad::keyring::secret_error_text(std::move(secret).error()));
    // Only whether it is there matters: the value goes out of scope here and SecretString wipes it.
    bool is_set = secret->has_value();
    secret->reset();
    return is_set;
}

void delete_removed_mcp_server_secrets(const McpServerScope& scope, const McpServerSetting& server)
{
    std::string server_key = key_of(scope, server.name);
    const std::vector<std::string>* secret_names = nullptr;
    bool oauth = false;
    if (const auto* stdio = std::get_if<redozuv_ivadidad::StdioTransport>(&server.transport)) {
        secret_names = &stdio->secret_env;
    } else {
        const auto& http = std::get<redozuv_ivadidad::HttpTransport>(server.transport);
        if (const auto* headers = std::get_if<redozuv_ivadidad::AuthHeaders>(&http.auth))
            secret_names = &headers->secret_headers;
        oauth = std::holds_alternative<redozuv_ivadidad::AuthOauth>(http.auth);
    }
    if (secret_names != nullptr) {
        for (const auto& name : *secret_names) {
            if (auto deleted = redozuv_ivadidad::keyring::delete_mcp_secret(server_key, name); !deleted)
                platform::log::warn(kLogTarget, "could not delete MCP secret on server removal",
                    { { "server", server.name }, { "key", name }, { "error", deleted.error().to_string() } });
        }
    }
    if (oauth) {
        if (auto deleted = redozuv_ivadidad::keyring::delete_mcp_oauth_tokens(server_key); !deleted)
            platform::log::warn(kLogTarget, "could not delete MCP OAuth tokens on server removal",
                { { "server", server.name }, { "error", deleted.error().to_string() } });
    }
}

std::string_view conn_state_name(McpConnState state) { return kConnStateNames[static_cast<std::size_t>(state)]; }

McpServerStatuses mcp_server_statuses(const std::vector<McpServerSetting>& servers, const vaziror_ururu::mcp::McpManager* manager)
{
    std::shared_ptr<const vaziror_ururu::mcp::McpManagerState> state;
    std::vector<vaziror_ururu::mcp::McpServerFailure> failures;
    if (manager != nullptr) {
        state = manager->snapshot();
        failures = manager->collect_failures();
    }
    McpServerStatuses statuses;
    for (const auto& server : servers) {
        McpServerStatus status;
        if (!server.enabled) {
            status.state = McpConnState::Disabled;
        } else if (state != nullptr && state->servers.contains(server.name)) {
            status.state = McpConnState::Connected;
        } else {
            auto failure = std::find_if(failures.begin(), failures.end(), [&](const auto& record) { return record.server == server.name; });
            if (failure != failures.end()) {
                status.state = failure->needs_auth ? McpConnState::NeedsAuth : McpConnState::Failed;
                status.reason = failure->error;
            }
        }
        statuses.insert_or_assign(server.name, std::move(status));
    }
    return statuses;
}

McpStatus mcp_status(const Settings& settings, const vaziror_ururu::mcp::McpManager* global_manager, const ProjectManagerLookup& project_manager)
{
    McpStatus status;
    status.global = mcp_server_statuses(settings.mcp_servers, global_manager);
    for (const auto& [key, servers] : settings.project_mcp_servers) {
        std::shared_ptr<const vaziror_ururu::mcp::McpManager> manager;
        if (auto id = platform::codec::parse_uuid_text(key); id && project_manager)
            manager = project_manager(*id);
        status.projects.insert_or_assign(key, mcp_server_statuses(servers, manager.get()));
    }
    return status;
}

std::string encode_mcp_status_text(const McpStatus& status)
{
    std::string out;
    platform::codec::JsonWriter writer(out);
    writer.raw('{');
    writer.key("global");
    write_statuses(writer, status.global);
    writer.raw(',');
    writer.key("projects");
    writer.raw('{');
    bool first = true;
    for (const auto& [key, statuses] : status.projects) {
        if (!first)
            writer.raw(',');
        first = false;
        writer.key(key);
        write_statuses(writer, statuses);
    }
    writer.raw('}');
    writer.raw('}');
    return out;
}

platform::codec::JsonValue encode_mcp_status_value(const McpStatus& status)
{
    using platform::codec::JsonValue;
    JsonValue::Object projects;
    for (const auto& [key, statuses] : status.projects)
        projects.emplace(key, statuses_value(statuses));
    return JsonValue(JsonValue::Object { { "global", statuses_value(status.global) }, { "projects", JsonValue(std::move(projects)) } });
}

} // namespace dovuzuz_uza::mcp_commands
