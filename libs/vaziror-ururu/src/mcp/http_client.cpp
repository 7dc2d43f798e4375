#include "vaziror_ururu/mcp/http_client.h"

#include "egress/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/ascii.h"

namespace vaziror_ururu::mcp {

namespace {

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string origin_of(const egress::ParsedUrl& url) { return fmt::format("{}://{}:{}", url.scheme, url.host, url.effective_port()); }

} // namespace

McpHttpClient::McpHttpClient(platform::HttpClient http, egress::EgressPolicy policy, std::vector<platform::HttpHeader> default_headers)
    : m_http(std::move(http))
    , m_policy(std::move(policy))
    , m_default_headers(std::move(default_headers))
{
}

McpHttpClient McpHttpClient::with_authorizer(std::shared_ptr<const McpRequestAuthorizer> authorizer) const
{
    McpHttpClient client = *this;
    client.m_authorizer = std::move(authorizer);
    return client;
}

std::expected<platform::HttpStream, std::string> McpHttpClient::open(platform::HttpRequest request, std::stop_token stop) const
{
    if (!m_authorizer)
        return open_following_redirects(std::move(request), std::nullopt, stop);
    auto authorization = m_authorizer->authorization(stop);
    if (!authorization)
        return std::unexpected(std::move(authorization).error());
    auto stream = open_following_redirects(request, *authorization, stop);
    if (!stream || stream->status() != 401)
        return stream;
    if (!m_authorizer->renew_after_rejection(*authorization, stop))
        return stream;
    auto renewed = m_authorizer->authorization(stop);
    if (!renewed)
        return std::unexpected(std::move(renewed).error());
    return open_following_redirects(std::move(request), *renewed, stop);
}

std::expected<platform::HttpStream, std::string> McpHttpClient::open_following_redirects(
    platform::HttpRequest request, const std::optional<std::string>& authorization, std::stop_token stop) const
{
    auto current = egress::parse_url(request.url);
    if (!current)
        return std::unexpected(fmt::format("invalid URL: {}", current.error()));
    std::vector<platform::HttpHeader> headers = m_default_headers;
    headers.insert(headers.end(), request.headers.begin(), request.headers.end());
    const auto base_headers = std::move(headers);
    const auto first_origin = origin_of(*current);

    std::size_t requested = 0;
    while (true) {
        request.headers = base_headers;
        // A credential is for the server it was issued for: a redirect elsewhere goes without it.
        if (authorization && origin_of(*current) == first_origin)
            request.headers.push_back(platform::HttpHeader {.name = "authorization", .value = *authorization});
        // Each hop goes to the addresses its own check approved, never to a second lookup's answer.
        auto guarded = egress::guard_request(m_policy, *current, request);
        if (!guarded)
            return std::unexpected(std::move(guarded).error());
        ++requested;
        auto stream = m_http.open_stream(*guarded, stop);
        if (!stream)
            return std::unexpected(stream.error().to_string());
        auto location = stream->headers().find("location");
        if (!is_redirect(stream->status()) || !location)
            return std::move(stream).value();
        auto next = egress::resolve_reference(*current, *location);
        if (!next)
            return std::unexpected(fmt::format("invalid redirect location: {}", next.error()));
        if (auto allowed = egress::check_redirect(m_policy, requested, *next); !allowed)
            return std::unexpected(std::move(allowed).error());
        // As browsers do: 303 always, and 301/302 after a POST, continue as a GET without a body.
        if (stream->status() == 303 || (request.method == platform::HttpMethod::Post && stream->status() != 307 && stream->status() != 308)) {
            request.method = platform::HttpMethod::Get;
            request.body.clear();
        }
        current = std::move(next);
    }
}

std::expected<void, McpError> validate_mcp_server_url(std::string_view url, const egress::EgressPolicy& policy)
{
    auto parsed = egress::parse_url(url);
    if (!parsed)
        return std::unexpected(McpError::initialize(fmt::format("invalid MCP server URL `{}`: {}", url, parsed.error())));
    if (auto blocked = policy.check_url(*parsed))
        return std::unexpected(McpError::initialize(blocked->to_string()));
    return {};
}

std::expected<McpHttpClient, McpError> build_mcp_http_client(
    const egress::EgressPolicy& policy, const std::optional<std::map<std::string, std::string>>& headers)
{
    auto options = platform::general_client_options();
    options.connect_timeout = kMcpConnectTimeout;
    // No overall limit: a tool call may stream for as long as its caller's deadline allows.
    options.request_timeout = std::chrono::milliseconds(0);

    std::vector<platform::HttpHeader> defaults;
    if (headers) {
        for (const auto& [name, value] : *headers) {
            if (name.empty())
                return std::unexpected(McpError::initialize(fmt::format("invalid MCP header name `{}`: empty header name", name)));
            if (!std::all_of(name.begin(), name.end(), is_token_char))
                return std::unexpected(McpError::initialize(fmt::format("invalid MCP header name `{}`: invalid HTTP header name", name)));
            for (unsigned char c : value)
                if ((c < 0x20 && c != '\t') || c == 0x7F)
                    return std::unexpected(McpError::initialize(fmt::format("invalid MCP header value for `{}`", name)));
            std::string lower = platform::ascii_lowered(name);
            auto same = std::find_if(defaults.begin(), defaults.end(), [&](const auto& header) { return header.name == lower; });
            if (same != defaults.end())
                same->value = value;
            else
                defaults.push_back(platform::HttpHeader {.name = lower, .value = value});
        }
    }
    return McpHttpClient(platform::HttpClient(options), policy, std::move(defaults));
}

} // namespace vaziror_ururu::mcp
