// The OAuth authorization of one MCP server as it is kept: the `StoredOAuthTokens` record (its JSON
// text is the password of the server's keychain item), the token store through which the connect
// code loads and saves it by server name, and the live credentials of one connected server.
//
// The stored text is written in one fixed form (compact, the four members in order, nulls and empty
// lists written out) and read leniently (any member order, unknown members skipped, an array form in
// place of the object), so records written by other writers of the item stay readable. Tokens exist
// in the clear only in the keychain and in memory; nothing here logs a token.
//
// Threads: `McpTokenStore` implementations are called synchronously from any thread (a keychain call
// blocks its caller). `McpCredentialStore` is shared by the authorized HTTP client of one server and
// called from whichever thread makes a request; its lock is held only to copy or swap the cached value.
#pragma once

#include "vaziror_ururu/mcp/manager.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::mcp {

// The stored record. `token_response` is kept as compact JSON text: any JSON value when read (the
// OAuth set-up then insists on an object), always an object when written.
struct StoredOAuthTokens {
    std::string client_id {};
    std::string token_response {};
    std::optional<std::uint64_t> token_received_at {}; // epoch seconds; absent: not known
    std::vector<std::string> granted_scopes {};

    bool operator==(const StoredOAuthTokens&) const = default;
};

// Compact JSON, members in the order client_id, token_response, token_received_at (null when not
// known), granted_scopes.
[[nodiscard]] std::string write_stored_oauth_tokens(const StoredOAuthTokens& record);
// The reading rules of the record; the error is a text naming what was wrong.
[[nodiscard]] std::expected<StoredOAuthTokens, std::string> read_stored_oauth_tokens(std::string_view text);

// An OAuth 2.0 token response (RFC 6749 section 5.1).
struct OAuthTokenResponse {
    std::string access_token {};
    std::string token_type {};
    std::optional<std::uint64_t> expires_in {};
    std::optional<std::string> refresh_token {};
    std::optional<std::string> scope {};

    bool operator==(const OAuthTokenResponse&) const = default;
};

// The credentials of one server as the authorized client uses them.
struct McpOAuthCredentials {
    std::string client_id {};
    std::optional<OAuthTokenResponse> token_response {};
    std::vector<std::string> granted_scopes {};
    std::optional<std::uint64_t> token_received_at {};

    bool operator==(const McpOAuthCredentials&) const = default;
};

// Compact JSON text of the response: the two required members, then those present.
[[nodiscard]] std::string token_response_json(const OAuthTokenResponse& response);
// Reads an object as a token response; anything else, or a member of the wrong type, is an error.
[[nodiscard]] std::expected<OAuthTokenResponse, std::string> read_token_response(std::string_view json_text);

// The stored text as credentials: the record's reading rules, then its `token_response` read as a
// token response; an unknown time of receipt becomes 0.
[[nodiscard]] std::expected<McpOAuthCredentials, std::string> credentials_from_stored_tokens(std::string_view text);

// Where the OAuth records of one scope's servers are kept. Both calls are synchronous.
class McpTokenStore {
public:
    McpTokenStore() = default;
    McpTokenStore(const McpTokenStore&) = delete;
    McpTokenStore& operator=(const McpTokenStore&) = delete;
    virtual ~McpTokenStore() = default;

    // The record text; nothing when the server has none; an error text when it could not be read.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> load(std::string_view server) const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> save(std::string_view server, std::string_view record) const = 0;
};

// The keychain store of one scope: service "kestrovin-mcp", account "oauth|" + `mcp_server_key`.
class HostMcpTokenStore final : public McpTokenStore {
public:
    explicit HostMcpTokenStore(McpScope scope);

    [[nodiscard]] std::expected<std::optional<std::string>, std::string> load(std::string_view server) const override;
    [[nodiscard]] std::expected<void, std::string> save(std::string_view server, std::string_view record) const override;

private:
    McpScope m_scope;
};

// The live credentials of one connected server, seeded from its stored record. A save persists the
// new credentials through the token store first and then replaces the cached copy, whatever the
// persisting gave: a refreshed token that could not be stored stays usable for this session.
class McpCredentialStore {
public:
    McpCredentialStore(std::string server, std::shared_ptr<const McpTokenStore> token_store,
        std::optional<McpOAuthCredentials> credentials);
    McpCredentialStore(const McpCredentialStore&) = delete;
    McpCredentialStore& operator=(const McpCredentialStore&) = delete;

    [[nodiscard]] std::optional<McpOAuthCredentials> load() const;
    // Never fails towards the caller; failures to serialize or persist are logged.
    void save(McpOAuthCredentials credentials);
    // Forgets the cached credentials; the stored record is left alone.
    void clear();

    [[nodiscard]] const std::string& server() const { return m_server; }

private:
    std::string m_server;
    std::shared_ptr<const McpTokenStore> m_token_store;
    mutable std::shared_mutex m_mutex;
    std::optional<McpOAuthCredentials> m_credentials; // guarded by m_mutex
};

} // namespace vaziror_ururu::mcp
