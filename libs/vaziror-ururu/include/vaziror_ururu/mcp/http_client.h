// The HTTP client of one MCP server reached over streamable HTTP, and the check of its URL.
//
// Every request of the client passes the egress guard: an address-literal host is checked as the
// URL is, a host name is resolved, each of its addresses checked and the connection pinned to them
// (egress/request.h), and redirects are followed by the client itself (at most 9), each hop checked
// and pinned again. The configured headers go with every request. The client is plain
// configuration and may be used from several threads at once.
#pragma once

#include "vaziror_ururu/egress/policy.h"
#include "vaziror_ururu/mcp/error.h"

#include "platform/http_client.h"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::mcp {

// What an authorized client asks before each request: the `Authorization` value to send, and after
// the server refused one, whether a fresh credential is worth a second try. Called from any thread.
class McpRequestAuthorizer {
public:
    McpRequestAuthorizer() = default;
    McpRequestAuthorizer(const McpRequestAuthorizer&) = delete;
    McpRequestAuthorizer& operator=(const McpRequestAuthorizer&) = delete;
    virtual ~McpRequestAuthorizer() = default;

    // The header value, e.g. "Bearer …"; an error text when no credential can be had.
    [[nodiscard]] virtual std::expected<std::string, std::string> authorization(std::stop_token stop) const = 0;
    // The server answered 401 to `rejected`; true when a new credential was obtained.
    [[nodiscard]] virtual bool renew_after_rejection(std::string_view rejected, std::stop_token stop) const = 0;
};

class McpHttpClient {
public:
    McpHttpClient(platform::HttpClient http, egress::EgressPolicy policy, std::vector<platform::HttpHeader> default_headers);

    // Sends `request` (its headers after the default ones) and returns once the final response's
    // status and headers are in. The error is a text for the operator: the guard's refusal, "too
    // many redirects", or the HTTP layer's failure.
    //
    // With an authorizer, its header goes with the request (never to a redirect target of another
    // origin), and a 401 is retried once after the authorizer renewed its credential.
    [[nodiscard]] std::expected<platform::HttpStream, std::string> open(platform::HttpRequest request, std::stop_token stop) const;

    // The same client sending every request with the authorizer's credential.
    [[nodiscard]] McpHttpClient with_authorizer(std::shared_ptr<const McpRequestAuthorizer> authorizer) const;

    [[nodiscard]] const std::vector<platform::HttpHeader>& default_headers() const { return m_default_headers; }

private:
    [[nodiscard]] std::expected<platform::HttpStream, std::string> open_following_redirects(
        platform::HttpRequest request, const std::optional<std::string>& authorization, std::stop_token stop) const;

    platform::HttpClient m_http;
    egress::EgressPolicy m_policy;
    std::vector<platform::HttpHeader> m_default_headers;
    std::shared_ptr<const McpRequestAuthorizer> m_authorizer {};
};

// The connect time-out of every MCP HTTP client.
inline constexpr std::chrono::seconds kMcpConnectTimeout {10};

[[nodiscard]] std::expected<void, McpError> validate_mcp_server_url(std::string_view url, const egress::EgressPolicy& policy);

// `headers` is absent for servers without configured headers; names are sent in lower case, and of
// two names equal but for case the later one in key order wins.
[[nodiscard]] std::expected<McpHttpClient, McpError> build_mcp_http_client(
    const egress::EgressPolicy& policy, const std::optional<std::map<std::string, std::string>>& headers);

} // namespace vaziror_ururu::mcp
