// MCP servers as the settings describe them: global ones for every agent and per-project ones.
//
// Secret values never stand here: `secret_env` and `secret_headers` only name them, and the values
// live in the keychain (keyring/items.h). The tags and key names are stored in settings.json.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace redozuv_ivadidad {

struct AuthNone {
    bool operator==(const AuthNone&) const = default;
};
struct AuthHeaders {
    std::map<std::string, std::string> headers {};
    std::vector<std::string> secret_headers {};
    bool operator==(const AuthHeaders&) const = default;
};
struct AuthOauth {
    std::vector<std::string> scopes {};
    bool operator==(const AuthOauth&) const = default;
};
using HttpAuthSetting = std::variant<AuthNone, AuthHeaders, AuthOauth>;

struct StdioTransport {
    std::string command {};
    std::vector<std::string> args {};
    std::map<std::string, std::string> env {};
    std::vector<std::string> secret_env {};
    bool operator==(const StdioTransport&) const = default;
};
struct HttpTransport {
    std::string url {};
    HttpAuthSetting auth {};
    bool operator==(const HttpTransport&) const = default;
};
using McpTransportSetting = std::variant<StdioTransport, HttpTransport>;

struct McpServerSetting {
    std::string name {};
    bool enabled = true;
    McpTransportSetting transport {};
    std::vector<std::string> undeferred_roles {};
    // Keys this build does not know, with their values as compact JSON text, written back after
    // the known keys in key order.
    std::map<std::string, std::string> extra {};
    bool operator==(const McpServerSetting&) const = default;
};

enum class McpServerConfigErrorKind : std::uint8_t { InvalidName, DuplicateName, InvalidTransport };

struct McpServerConfigError {
    McpServerConfigErrorKind kind;
    std::string name {};
    std::string reason {}; // InvalidTransport only
    [[nodiscard]] std::string to_string() const;
    bool operator==(const McpServerConfigError&) const = default;
};

inline constexpr std::size_t kMaxMcpServerNameBytes = 128;

// 1 to 128 bytes of ASCII letters, digits, '-', '.', '_', with no "__" (the separator of tool names).
[[nodiscard]] bool is_valid_mcp_server_name(std::string_view name);
[[nodiscard]] std::expected<void, McpServerConfigError> validate_mcp_servers(const std::vector<McpServerSetting>& servers);

} // namespace redozuv_ivadidad
