// What the MCP server commands share (mcp_status, mcp_server_upsert, mcp_server_delete,
// mcp_secret_set, mcp_secret_delete, mcp_secret_status, mcp_oauth_authorize, mcp_oauth_clear), on
// both roads: the scope an optional project id selects, that scope's server list in the settings,
// the command error of a failed list check, a server's OAuth target, whether a secret is set, the
// clean-up of a removed server's keychain items, and the status report.
//
// No state and no lock of their own: the functions work on the settings value the caller passes
// (the command body's writable copy, or a snapshot). The secret-status query reads the keychain and
// the clean-up writes it, both blocking; the status report asks the MCP managers for their
// snapshots. A secret read to tell whether it is set is wiped at once and never leaves the query.
#pragma once

#include <platform/codec/json_value.h>
#include <platform/uuid.h>
#include <redozuv_ivadidad/ipc_error.h>
#include <redozuv_ivadidad/mcp_servers.h>
#include <redozuv_ivadidad/settings.h>
#include <vaziror_ururu/mcp/manager.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovuzuz_uza::mcp_commands {

using redozuv_ivadidad::McpServerSetting;
using redozuv_ivadidad::Settings;
using redozuv_ivadidad::SettingsIpcError;
using vaziror_ururu::mcp::McpScope;

// The global scope, or one project's (never sent anywhere).
using McpServerScope = McpScope;

// No text (absent or null) is the global scope; a UUID in any standard text form a project's.
// Anything else: code "internal", "invalid project id `<text>`".
[[nodiscard]] std::expected<McpServerScope, SettingsIpcError> parse_optional_project_id(const std::optional<std::string>& project_id);

// The `project_mcp_servers` key of a project: its lower-case hyphenated id.
[[nodiscard]] std::string project_key(const platform::Uuid& project_id);

// A copy of the scope's list (empty for a project without an entry).
[[nodiscard]] std::vector<McpServerSetting> project_mcp_servers_for(const Settings& settings, const McpServerScope& scope);
// The scope's list itself; a project without an entry gets an empty one first.
[[nodiscard]] std::vector<McpServerSetting>& project_mcp_servers_ref(Settings& settings, const McpServerScope& scope);
// The settings store's list check over the scope's list; a project without an entry passes.
[[nodiscard]] std::expected<void, redozuv_ivadidad::McpServerConfigError> validate_scope_mcp_servers(const Settings& settings,
    const McpServerScope& scope);
// Code "validation" with the check error's text.
[[nodiscard]] SettingsIpcError mcp_error_to_ipc(const redozuv_ivadidad::McpServerConfigError& error);

struct McpOauthTarget {
    std::string url {};
    std::vector<std::string> scopes {};
    friend bool operator==(const McpOauthTarget&, const McpOauthTarget&) = default;
};
// The first server named `name` (byte for byte) must be HTTP with OAuth; later namesakes are never
// looked at.
[[nodiscard]] std::expected<McpOauthTarget, SettingsIpcError> mcp_oauth_target(const std::vector<McpServerSetting>& servers, std::string_view name);

// Whether the keychain holds the secret `key` of the server `name` in the scope of `project_id`.
// It does not check that the server exists or declares the key. Keychain failures: code "keychain".
[[nodiscard]] std::expected<bool, SettingsIpcError> mcp_secret_is_set(const std::optional<std::string>& project_id, std::string_view name,
    std::string_view key);

// Deletes the removed server's secret items (secret env names of a stdio server, secret header
// names of a header-authenticated HTTP server) and, for an OAuth server, its tokens. Failures are
// logged as warnings and never stop the loop or reach the caller.
void delete_removed_mcp_server_secrets(const McpServerScope& scope, const McpServerSetting& server);

// Stored nowhere; the JSON texts are the wire names.
enum class McpConnState : std::uint8_t { Connected, Connecting, Disabled, NeedsAuth, Failed };
[[nodiscard]] std::string_view conn_state_name(McpConnState state);

struct McpServerStatus {
    McpConnState state = McpConnState::Connecting;
    std::optional<std::string> reason {}; // needs_auth and failed only: the manager's recorded text
    friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};
using McpServerStatuses = std::map<std::string, McpServerStatus>;

struct McpStatus {
    McpServerStatuses global {};
    std::map<std::string, McpServerStatuses> projects {}; // keyed by the settings' key text
    friend bool operator==(const McpStatus&, const McpStatus&) = default;
};

// Each server of the list: disabled, else connected, else its failure record (needs_auth or
// failed), else connecting. A name listed twice takes the later server's status.
[[nodiscard]] McpServerStatuses mcp_server_statuses(const std::vector<McpServerSetting>& servers, const vaziror_ururu::mcp::McpManager* manager);

// The running project's manager for a project id, if its project is open.
using ProjectManagerLookup = std::function<std::shared_ptr<const vaziror_ururu::mcp::McpManager>(const platform::Uuid& project_id)>;

// The report over one settings snapshot: a project key that is no UUID is reported under that key
// with its enabled servers connecting.
[[nodiscard]] McpStatus mcp_status(const Settings& settings, const vaziror_ururu::mcp::McpManager* global_manager,
    const ProjectManagerLookup& project_manager);

// The desktop's text: "global" then "projects", each status "state" then "reason" (only when set).
[[nodiscard]] std::string encode_mcp_status_text(const McpStatus& status);
// The phone's value tree (objects in byte order of their keys).
[[nodiscard]] platform::codec::JsonValue encode_mcp_status_value(const McpStatus& status);

} // namespace dovuzuz_uza::mcp_commands
