#include "vaziror_ururu/mcp/oauth.h"
#include "platform/json.h"

#include "vaziror_ururu/mcp/transport.h"

#include "white_space.h"

#include "redozuv_ivadidad/secret.h"

#include "platform/log.h"
#include "platform/time.h"
#include "platform/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

namespace vaziror_ururu::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "vaziror_ururu::mcp::oauth";
// Metadata documents and token answers are small; anything larger is not one.
constexpr std::size_t kMaxOAuthBodyBytes = 1024 * 1024;

struct BodyAnswer {
    int status = 0;
    std::string body {};
};

std::expected<BodyAnswer, std::string> read_answer(const McpHttpClient& http, platform::HttpRequest request, std::stop_token stop)
{
    auto stream = http.open(std::move(request), stop);
    if (!stream)
        return std::unexpected(std::move(stream).error());
    BodyAnswer answer {.status = stream->status()};
    while (true) {
        auto chunk = stream->next_chunk(stop);
        if (!chunk)
            return std::unexpected(chunk.error().to_string());
        if (!*chunk)
            return answer;
        answer.body += **chunk;
        if (answer.body.size() > kMaxOAuthBodyBytes)
            return std::unexpected(fmt::format("answer exceeds the limit of {} bytes", kMaxOAuthBodyBytes));
    }
}

// The URL's origin and its path without query and trailing "/".
std::expected<std::pair<std::string, std::string>, std::string> split_origin_and_path(std::string_view url)
{
    auto parsed = egress::parse_url(url);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return std::unexpected(fmt::format("unsupported URL scheme `{}`", parsed->scheme));
    std::string origin = parsed->scheme + "://" + parsed->host;
    if (parsed->port)
        origin += fmt::format(":{}", *parsed->port);
    std::string path = parsed->path_and_query.substr(0, parsed->path_and_query.find('?'));
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return std::pair {std::move(origin), std::move(path)};
}

platform::HttpRequest discovery_request(std::string url)
{
    platform::HttpRequest request {.method = platform::HttpMethod::Get, .url = std::move(url)};
    request.headers = {{"accept", "application/json"}, {"mcp-protocol-version", std::string(kOAuthDiscoveryProtocolVersion)}};
    return request;
}

// A 2xx JSON object, or nothing (a missing document, another status, or not an object).
std::expected<std::optional<json>, std::string> fetch_document(const McpHttpClient& http, std::string url, std::stop_token stop)
{
    auto answer = read_answer(http, discovery_request(std::move(url)), stop);
    if (!answer)
        return std::unexpected(std::move(answer).error());
    if (answer->status < 200 || answer->status >= 300)
        return std::optional<json> {};
    auto value = platform::parse_json(answer->body).value_or(json(json::value_t::discarded));
    if (value.is_discarded() || !value.is_object())
        return std::optional<json> {};
    return std::optional<json>(std::move(value));
}

std::string form_encode(std::string_view text)
{
    std::string encoded;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~')
            encoded += static_cast<char>(c);
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}


bool has_expired(const McpOAuthCredentials& credentials)
{
    // An unknown time of receipt (0) cannot be judged: the token is used until the server refuses it.
    if (!credentials.token_response || !credentials.token_response->expires_in || credentials.token_received_at.value_or(0) == 0)
        return false;
    auto expires_at = *credentials.token_received_at + *credentials.token_response->expires_in;
    auto now = static_cast<std::uint64_t>(platform::now_epoch_seconds());
    return now + static_cast<std::uint64_t>(kTokenRefreshMargin.count()) >= expires_at;
}

std::string bearer(const McpOAuthCredentials& credentials) { return "Bearer " + credentials.token_response->access_token; }

class OAuthAuthorizer final : public McpRequestAuthorizer {
public:
    explicit OAuthAuthorizer(McpOAuthManager manager)
        : m_manager(std::move(manager))
    {
    }

    // The lock is held across a refresh on purpose: requests that all find the token expired must
    // refresh once, and a refresh token may be good for one use only.
    std::expected<std::string, std::string> authorization(std::stop_token stop) const override
    {
        std::lock_guard lock(m_mutex);
        return m_manager.authorization(stop);
    }

    bool renew_after_rejection(std::string_view rejected, std::stop_token stop) const override
    {
        std::lock_guard lock(m_mutex);
        return m_manager.renew_after_rejection(rejected, stop);
    }

private:
    mutable std::mutex m_mutex;
    mutable McpOAuthManager m_manager; // guarded by m_mutex
};

} // namespace

McpOAuthManager::McpOAuthManager(std::string server_url, std::string origin, std::string path)
    : m_server_url(std::move(server_url))
    , m_origin(std::move(origin))
    , m_path(std::move(path))
{
}

std::expected<McpOAuthManager, std::string> McpOAuthManager::create(std::string_view server_url)
{
    auto split = split_origin_and_path(server_url);
    if (!split)
        return std::unexpected(std::move(split).error());
    return McpOAuthManager(std::string(server_url), std::move(split->first), std::move(split->second));
}

void McpOAuthManager::set_http_client(McpHttpClient client) { m_http = std::move(client); }

void McpOAuthManager::set_credential_store(std::shared_ptr<McpCredentialStore> store) { m_store = std::move(store); }

std::expected<bool, std::string> McpOAuthManager::initialize_from_store(std::stop_token stop)
{
    if (!m_store)
        return std::unexpected(std::string("no credential store"));
    auto credentials = m_store->load();
    if (!credentials || !credentials->token_response)
        return false;
    if (!m_metadata) {
        auto found = discover(stop);
        if (!found)
            return std::unexpected(std::move(found).error());
        m_metadata = std::move(*found);
    }
    m_client_id = credentials->client_id;
    return true;
}

std::expected<OAuthServerMetadata, std::string> McpOAuthManager::discover(std::stop_token stop) const
{
    if (!m_http)
        return std::unexpected(std::string("no HTTP client"));
    // Protected-resource metadata names the authorization server; a server without it is its own.
    std::vector<std::string> resource_documents;
    if (!m_path.empty())
        resource_documents.push_back(m_origin + "/.well-known/oauth-protected-resource" + m_path);
    resource_documents.push_back(m_origin + "/.well-known/oauth-protected-resource");
    std::string authorization_server = m_origin;
    for (auto& url : resource_documents) {
        auto document = fetch_document(*m_http, std::move(url), stop);
        if (!document)
            return std::unexpected(fmt::format("protected resource metadata: {}", document.error()));
        if (!*document)
            continue;
        auto servers = (*document)->find("authorization_servers");
        if (servers != (*document)->end() && servers->is_array() && !servers->empty() && servers->front().is_string()) {
            authorization_server = servers->front().get<std::string>();
            break;
        }
    }

    auto issuer = split_origin_and_path(authorization_server);
    if (!issuer)
        return std::unexpected(fmt::format("authorization server `{}`: {}", authorization_server, issuer.error()));
    const auto& [origin, path] = *issuer;
    std::vector<std::string> server_documents = {
        origin + "/.well-known/oauth-authorization-server" + path,
        origin + "/.well-known/openid-configuration" + path,
    };
    if (!path.empty())
        server_documents.push_back(origin + path + "/.well-known/openid-configuration");
    for (auto& url : server_documents) {
        auto document = fetch_document(*m_http, std::move(url), stop);
        if (!document)
            return std::unexpected(fmt::format("authorization server metadata: {}", document.error()));
        if (!*document)
            continue;
        const json& value = **document;
        auto text = [&](const char* member) -> std::optional<std::string> {
            auto found = value.find(member);
            if (found == value.end() || !found->is_string())
                return std::nullopt;
            return found->get<std::string>();
        };
        auto token_endpoint = text("token_endpoint");
        if (!token_endpoint)
            continue;
        return OAuthServerMetadata {
            .issuer = text("issuer").value_or(authorization_server),
            .token_endpoint = std::move(*token_endpoint),
            .authorization_endpoint = text("authorization_endpoint"),
            .registration_endpoint = text("registration_endpoint"),
        };
    }
    return std::unexpected(fmt::format("no OAuth authorization server metadata found for `{}`", authorization_server));
}

std::expected<McpOAuthCredentials, std::string> McpOAuthManager::refresh(const McpOAuthCredentials& current, std::stop_token stop) const
{
    if (!m_http || !m_metadata)
        return std::unexpected(std::string("OAuth client is not initialized"));
    platform::HttpRequest request {.method = platform::HttpMethod::Post, .url = m_metadata->token_endpoint};
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    request.body = fmt::format("grant_type=refresh_token&refresh_token={}&client_id={}",
        form_encode(*current.token_response->refresh_token), form_encode(current.client_id));
    auto answer = read_answer(*m_http, std::move(request), stop);
    if (!answer)
        return std::unexpected(std::move(answer).error());
    if (answer->status < 200 || answer->status >= 300) {
        // The token endpoint's error code is safe to show; its body otherwise is not repeated.
        auto value = platform::parse_json(answer->body).value_or(json(json::value_t::discarded));
        if (value.is_object() && value.contains("error") && value["error"].is_string())
            return std::unexpected(fmt::format("token endpoint answered HTTP {}: {}", answer->status, value["error"].get<std::string>()));
        return std::unexpected(fmt::format("token endpoint answered HTTP {}", answer->status));
    }
    auto response = read_token_response(answer->body);
    if (!response)
        return std::unexpected(fmt::format("token endpoint answer: {}", response.error()));
    McpOAuthCredentials refreshed = current;
    if (!response->refresh_token)
        response->refresh_token = current.token_response->refresh_token; // the old one stays good
    if (response->scope)
        refreshed.granted_scopes = split_on_unicode_white_space(*response->scope);
    refreshed.token_response = std::move(*response);
    refreshed.token_received_at = static_cast<std::uint64_t>(platform::now_epoch_seconds());
    return refreshed;
}

std::expected<std::string, std::string> McpOAuthManager::authorization(std::stop_token stop)
{
    auto credentials = m_store ? m_store->load() : std::nullopt;
    if (!credentials || !credentials->token_response)
        return std::unexpected(std::string("no OAuth credentials"));
    if (has_expired(*credentials) && credentials->token_response->refresh_token) {
        auto refreshed = refresh(*credentials, stop);
        if (!refreshed)
            return std::unexpected(fmt::format("refreshing the OAuth access token failed: {}", refreshed.error()));
        m_store->save(*refreshed);
        credentials = std::move(*refreshed);
    }
    return bearer(*credentials);
}

bool McpOAuthManager::renew_after_rejection(std::string_view rejected, std::stop_token stop)
{
    auto credentials = m_store ? m_store->load() : std::nullopt;
    if (!credentials || !credentials->token_response)
        return false;
    if (bearer(*credentials) != rejected)
        return true; // another request renewed it meanwhile
    if (!credentials->token_response->refresh_token)
        return false;
    auto refreshed = refresh(*credentials, stop);
    if (!refreshed)
        return false;
    m_store->save(std::move(*refreshed));
    return true;
}

std::shared_ptr<const McpRequestAuthorizer> make_oauth_authorizer(McpOAuthManager manager)
{
    return std::make_shared<OAuthAuthorizer>(std::move(manager));
}

std::expected<std::unique_ptr<McpClient>, McpError> connect_mcp_oauth_http(std::string_view server_url, std::string_view server,
    std::shared_ptr<const McpTokenStore> token_store, McpHttpClient http, std::stop_token stop, platform::Deadline deadline)
{
    auto loaded = token_store->load(server);
    if (!loaded)
        return std::unexpected(McpError::initialize(fmt::format("reading stored MCP OAuth tokens for `{}` failed: {}", server, loaded.error())));
    if (!*loaded)
        return std::unexpected(McpError::requires_authorization(std::string(server)));
    auto credentials = credentials_from_stored_tokens(**loaded);
    redozuv_ivadidad::secure_wipe(**loaded);
    if (!credentials) {
        // The record stays as it is: a new authorization overwrites it.
        platform::log::warn(kLogTarget, "stored MCP OAuth tokens are unreadable; re-authorization required",
            {{"server", server}, {"error", credentials.error()}});
        return std::unexpected(McpError::requires_authorization(std::string(server)));
    }

    auto manager = McpOAuthManager::create(server_url);
    if (!manager)
        return std::unexpected(McpError::initialize(fmt::format("MCP OAuth init failed for `{}`: {}", server, manager.error())));
    manager->set_http_client(http);
    manager->set_credential_store(std::make_shared<McpCredentialStore>(std::string(server), std::move(token_store), std::move(*credentials)));
    auto seeded = manager->initialize_from_store(stop);
    if (!seeded)
        return std::unexpected(McpError::initialize(fmt::format("seeding MCP OAuth for `{}` failed: {}", server, seeded.error())));
    if (!*seeded)
        return std::unexpected(McpError::requires_authorization(std::string(server)));

    auto authorized = http.with_authorizer(make_oauth_authorizer(std::move(*manager)));
    auto client = McpClient::initialize(make_streamable_http_transport(std::string(server_url), std::move(authorized)), stop, deadline);
    if (!client)
        return std::unexpected(McpError::initialize(client.error().to_string()));
    return std::move(*client);
}

} // namespace vaziror_ururu::mcp
