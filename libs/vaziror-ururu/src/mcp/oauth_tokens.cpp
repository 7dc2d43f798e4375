#include "vaziror_ururu/mcp/oauth_tokens.h"
#include "platform/json.h"

#include "platform/log.h"
#include "redozuv_ivadidad/keyring/items.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <set>

namespace vaziror_ururu::mcp {

using nlohmann::json;

namespace {

// The host's keychain reads log under the host's target, as its other MCP boot steps do.
constexpr std::string_view kLogTarget = "vaziror_ururu::mcp::oauth_tokens";

std::string type_name_of(const json& value) { return value.type_name(); }

// Parses and rejects a member given twice at the top level of the document; duplicates deeper down
// are the token response's own business.
std::expected<json, std::string> parse_without_duplicate_members(std::string_view text)
{
    std::vector<std::set<std::string>> open_objects; // one key set per open object; arrays push nothing
    std::vector<bool> container_is_object;
    std::optional<std::string> duplicate;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            container_is_object.push_back(true);
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            container_is_object.pop_back();
            open_objects.pop_back();
            break;
        case json::parse_event_t::array_start:
            container_is_object.push_back(false);
            break;
        case json::parse_event_t::array_end:
            container_is_object.pop_back();
            break;
        case json::parse_event_t::key:
            if (container_is_object.size() == 1 && parsed.is_string() && !open_objects.back().insert(parsed.get<std::string>()).second
                && !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        case json::parse_event_t::value:
            break;
        }
        return true;
    };
    if (auto nesting = platform::check_json_nesting(text); !nesting)
        return std::unexpected(nesting.error().to_string());
    json value;
    try {
        value = json::parse(text.begin(), text.end(), callback);
    } catch (const json::parse_error& error) {
        // Only the position: the parser's own text quotes what it last read, which may be a token.
        return std::unexpected(fmt::format("invalid JSON at byte {}", error.byte));
    } catch (const json::exception&) {
        return std::unexpected(std::string("invalid JSON"));
    }
    if (duplicate)
        return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return value;
}

std::expected<std::string, std::string> read_client_id(const json& value)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `client_id`", type_name_of(value)));
    return value.get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> read_received_at(const json& value)
{
    if (value.is_null())
        return std::optional<std::uint64_t> {};
    // The parser gives non-negative integers that fit 64 bits this type; negatives, fractions and
    // larger numbers come out as other number types.
    if (!value.is_number_unsigned())
        return std::unexpected(fmt::format("invalid type: {}, expected null or a u64 for `token_received_at`", type_name_of(value)));
    return value.get<std::uint64_t>();
}

std::expected<std::vector<std::string>, std::string> read_scopes(const json& value)
{
    if (!value.is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected an array of strings for `granted_scopes`", type_name_of(value)));
    std::vector<std::string> scopes;
    for (const auto& item : value) {
        if (!item.is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string in `granted_scopes`", type_name_of(item)));
        scopes.push_back(item.get<std::string>());
    }
    return scopes;
}

std::expected<void, std::string> fill_member(StoredOAuthTokens& record, std::string_view member, const json& value)
{
    if (member == "client_id") {
        auto id = read_client_id(value);
        if (!id)
            return std::unexpected(std::move(id).error());
        record.client_id = std::move(*id);
    } else if (member == "token_response") {
        record.token_response = value.dump();
    } else if (member == "token_received_at") {
        auto at = read_received_at(value);
        if (!at)
            return std::unexpected(std::move(at).error());
        record.token_received_at = *at;
    } else if (member == "granted_scopes") {
        auto scopes = read_scopes(value);
        if (!scopes)
            return std::unexpected(std::move(scopes).error());
        record.granted_scopes = std::move(*scopes);
    }
    return {};
}

} // namespace

std::string write_stored_oauth_tokens(const StoredOAuthTokens& record)
{
    // Written by hand: the member order is part of the stored form, and the JSON library would sort.
    auto response = platform::parse_json(record.token_response.empty() ? std::string_view("{}") : std::string_view(record.token_response))
                        .value_or(json(json::value_t::discarded));
    if (response.is_discarded())
        response = json::object();
    return fmt::format(R"({{"client_id":{},"token_response":{},"token_received_at":{},"granted_scopes":{}}})",
        json(record.client_id).dump(), response.dump(),
        record.token_received_at ? std::to_string(*record.token_received_at) : std::string("null"), json(record.granted_scopes).dump());
}

std::expected<StoredOAuthTokens, std::string> read_stored_oauth_tokens(std::string_view text)
{
    auto parsed = parse_without_duplicate_members(text);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    const json& value = *parsed;
    StoredOAuthTokens record;
    if (value.is_array()) {
        // The sequence form: the members in table order, the last two optional.
        constexpr std::array<std::string_view, 4> kOrder = {"client_id", "token_response", "token_received_at", "granted_scopes"};
        if (value.size() < 2)
            return std::unexpected(fmt::format("invalid length {}, expected 2 to 4 elements", value.size()));
        if (value.size() > 4)
            return std::unexpected(fmt::format("invalid length {}, expected 2 to 4 elements", value.size()));
        for (std::size_t index = 0; index < value.size(); ++index) {
            if (auto filled = fill_member(record, kOrder[index], value[index]); !filled)
                return std::unexpected(std::move(filled).error());
        }
        return record;
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a stored OAuth token record", type_name_of(value)));
    for (const auto& member : {"client_id", "token_response"}) {
        if (!value.contains(member))
            return std::unexpected(fmt::format("missing field `{}`", member));
    }
    for (const auto& [member, item] : value.items()) {
        if (auto filled = fill_member(record, member, item); !filled)
            return std::unexpected(std::move(filled).error());
    }
    return record;
}

std::string token_response_json(const OAuthTokenResponse& response)
{
    json value = {{"access_token", response.access_token}, {"token_type", response.token_type}};
    if (response.expires_in)
        value["expires_in"] = *response.expires_in;
    if (response.refresh_token)
        value["refresh_token"] = *response.refresh_token;
    if (response.scope)
        value["scope"] = *response.scope;
    return value.dump();
}

std::expected<OAuthTokenResponse, std::string> read_token_response(std::string_view json_text)
{
    auto value = platform::parse_json(json_text).value_or(json(json::value_t::discarded));
    if (value.is_discarded())
        return std::unexpected(std::string("token response is not JSON"));
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a token response object", type_name_of(value)));
    OAuthTokenResponse response;
    for (const auto& member : {"access_token", "token_type"}) {
        auto found = value.find(member);
        if (found == value.end())
            return std::unexpected(fmt::format("missing field `{}`", member));
        if (!found->is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), member));
    }
    response.access_token = value["access_token"].get<std::string>();
    response.token_type = value["token_type"].get<std::string>();
    auto optional_text = [&](const char* member, std::optional<std::string>& into) -> std::expected<void, std::string> {
        auto found = value.find(member);
        if (found == value.end() || found->is_null())
            return {};
        if (!found->is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", found->type_name(), member));
        into = found->get<std::string>();
        return {};
    };
    if (auto read = optional_text("refresh_token", response.refresh_token); !read)
        return std::unexpected(std::move(read).error());
    if (auto read = optional_text("scope", response.scope); !read)
        return std::unexpected(std::move(read).error());
    if (auto found = value.find("expires_in"); found != value.end() && !found->is_null()) {
        if (!found->is_number_unsigned())
            return std::unexpected(fmt::format("invalid type: {}, expected a u64 for `expires_in`", found->type_name()));
        response.expires_in = found->get<std::uint64_t>();
    }
    return response;
}

std::expected<McpOAuthCredentials, std::string> credentials_from_stored_tokens(std::string_view text)
{
    auto record = read_stored_oauth_tokens(text);
    if (!record)
        return std::unexpected(std::move(record).error());
    auto response = read_token_response(record->token_response);
    if (!response)
        return std::unexpected(std::move(response).error());
    return McpOAuthCredentials {
        .client_id = std::move(record->client_id),
        .token_response = std::move(*response),
        .granted_scopes = std::move(record->granted_scopes),
        .token_received_at = record->token_received_at.value_or(0),
    };
}

HostMcpTokenStore::HostMcpTokenStore(McpScope scope)
    : m_scope(std::move(scope))
{
}

std::expected<std::optional<std::string>, std::string> HostMcpTokenStore::load(std::string_view server) const
{
    auto read = redozuv_ivadidad::keyring::read_mcp_oauth_tokens(mcp_server_key(m_scope, server));
    if (!read) {
        auto error = read.error().to_string();
        platform::log::warn(kLogTarget, "failed to read MCP OAuth tokens from the keychain", {{"server", server}, {"error", error}});
        return std::unexpected(fmt::format("keychain read failed: {}", error));
    }
    if (!*read)
        return std::optional<std::string> {};
    // The keychain's buffer is wiped when `read` goes out of scope; the caller gets an ordinary copy.
    return std::optional<std::string>(std::string((*read)->view()));
}

std::expected<void, std::string> HostMcpTokenStore::save(std::string_view server, std::string_view record) const
{
    auto buffer = redozuv_ivadidad::SecretString::copy_of(record);
    auto written = redozuv_ivadidad::keyring::persist_mcp_oauth_tokens(mcp_server_key(m_scope, server), buffer.view());
    if (!written)
        return std::unexpected(written.error().to_string());
    return {};
}

McpCredentialStore::McpCredentialStore(
    std::string server, std::shared_ptr<const McpTokenStore> token_store, std::optional<McpOAuthCredentials> credentials)
    : m_server(std::move(server))
    , m_token_store(std::move(token_store))
    , m_credentials(std::move(credentials))
{
}

std::optional<McpOAuthCredentials> McpCredentialStore::load() const
{
    std::shared_lock lock(m_mutex);
    return m_credentials;
}

void McpCredentialStore::save(McpOAuthCredentials credentials)
{
    // Persisting comes first and runs without the lock; the cache is replaced whatever it gave.
    if (!credentials.token_response) {
        platform::log::warn(kLogTarget, "could not serialize refreshed MCP OAuth tokens",
            {{"server", m_server}, {"error", "credentials carry no token response"}});
    } else {
        StoredOAuthTokens record {
            .client_id = credentials.client_id,
            .token_response = token_response_json(*credentials.token_response),
            .token_received_at = credentials.token_received_at,
            .granted_scopes = credentials.granted_scopes,
        };
        auto text = write_stored_oauth_tokens(record);
        auto saved = m_token_store->save(m_server, text);
        redozuv_ivadidad::secure_wipe(text);
        redozuv_ivadidad::secure_wipe(record.token_response);
        if (!saved)
            platform::log::warn(kLogTarget, "could not persist refreshed MCP OAuth tokens", {{"server", m_server}, {"error", saved.error()}});
    }
    std::unique_lock lock(m_mutex);
    m_credentials = std::move(credentials);
}

void McpCredentialStore::clear()
{
    std::unique_lock lock(m_mutex);
    m_credentials.reset();
}

} // namespace vaziror_ururu::mcp
