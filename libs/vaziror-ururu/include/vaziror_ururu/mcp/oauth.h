// Connecting an MCP server whose HTTP authentication is OAuth, from the authorization stored for it.
//
// This is the non-interactive half of OAuth: it never opens a browser and never starts an
// authorization. A server without usable stored tokens fails at once with `RequiresAuthorization`,
// before any network request; the operator authorizes it and the set is reconnected.
//
// `McpOAuthManager` is the client side of OAuth for one server: it finds the authorization server
// (protected-resource metadata, then the authorization server's own metadata), hands out the access
// token, and refreshes it with the refresh token when it has expired or the server refused it, saving
// the new credentials through the `McpCredentialStore` (which persists them). Every request it makes
// goes through the server's one MCP HTTP client, so the egress guard governs them all.
//
// Threads: the set-up runs on the connect pass's thread. Afterwards the authorized client is used
// from whichever thread sends a request; it serializes refreshes with a mutex, so two requests that
// both find the token expired refresh once.
#pragma once

#include "vaziror_ururu/mcp/client.h"
#include "vaziror_ururu/mcp/error.h"
#include "vaziror_ururu/mcp/http_client.h"
#include "vaziror_ururu/mcp/oauth_tokens.h"

#include "platform/sleep.h"

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vaziror_ururu::mcp {

// The endpoints of the authorization server that the client needs.
struct OAuthServerMetadata {
    std::string issuer {};
    std::string token_endpoint {};
    std::optional<std::string> authorization_endpoint {};
    std::optional<std::string> registration_endpoint {};

    bool operator==(const OAuthServerMetadata&) const = default;
};

// The protocol version sent with the discovery requests.
inline constexpr std::string_view kOAuthDiscoveryProtocolVersion = "2024-11-05";
// A token that expires within this margin is refreshed before it is used.
inline constexpr std::chrono::seconds kTokenRefreshMargin {60};

class McpOAuthManager {
public:
    // Fails with the URL parser's text when `server_url` is not an absolute http(s) URL.
    [[nodiscard]] static std::expected<McpOAuthManager, std::string> create(std::string_view server_url);

    void set_http_client(McpHttpClient client);
    void set_credential_store(std::shared_ptr<McpCredentialStore> store);

    // Loads the credentials from the store and, when they carry a token response, discovers the
    // authorization server. False when there are no usable credentials.
    [[nodiscard]] std::expected<bool, std::string> initialize_from_store(std::stop_token stop);

    // "Bearer <access token>", refreshed first when it has expired.
    [[nodiscard]] std::expected<std::string, std::string> authorization(std::stop_token stop);
    // Refreshes unless the credentials changed since `rejected` was handed out; true when the
    // credentials are now different from `rejected`.
    [[nodiscard]] bool renew_after_rejection(std::string_view rejected, std::stop_token stop);

    [[nodiscard]] const std::optional<OAuthServerMetadata>& metadata() const { return m_metadata; }

private:
    McpOAuthManager(std::string server_url, std::string origin, std::string path);

    [[nodiscard]] std::expected<OAuthServerMetadata, std::string> discover(std::stop_token stop) const;
    [[nodiscard]] std::expected<McpOAuthCredentials, std::string> refresh(const McpOAuthCredentials& current, std::stop_token stop) const;

    std::string m_server_url;
    std::string m_origin; // scheme://host[:port]
    std::string m_path;   // the server URL's path, without a trailing "/"
    std::optional<McpHttpClient> m_http {};
    std::shared_ptr<McpCredentialStore> m_store {};
    std::optional<OAuthServerMetadata> m_metadata {};
    std::string m_client_id {};
};

// The credential side of an authorized MCP HTTP client: owns the manager and serializes its use.
[[nodiscard]] std::shared_ptr<const McpRequestAuthorizer> make_oauth_authorizer(McpOAuthManager manager);

// Reads the server's stored tokens through `token_store`, seeds an OAuth manager with them and runs
// the MCP handshake over an authorized streamable-HTTP transport. Only `Initialize` and
// `RequiresAuthorization` occur. Writes nothing to the store itself.
[[nodiscard]] std::expected<std::unique_ptr<McpClient>, McpError> connect_mcp_oauth_http(std::string_view server_url,
    std::string_view server, std::shared_ptr<const McpTokenStore> token_store, McpHttpClient http, std::stop_token stop,
    platform::Deadline deadline);

} // namespace vaziror_ururu::mcp
