#include "redozuv_ivadidad/http_body.h"

#include "platform/utf8.h"

#include <algorithm>

namespace redozuv_ivadidad::http_body {

namespace {

platform::HttpClientOptions with_body_cap(platform::HttpClientOptions options, std::size_t cap)
{
    // A backstop for callers that buffer with `send`: the largest body that kind of answer may have.
    options.max_body_bytes = cap;
    return options;
}

} // namespace

std::string_view product_site_url()
{
    return KESTROVIN_SITE_URL;
}

const platform::HttpClient& shared_http_client()
{
    static const platform::HttpClient client(with_body_cap(platform::general_client_options(), kLargeResponseCeiling));
    return client;
}

const platform::HttpClient& plan_http_client()
{
    static const platform::HttpClient client(with_body_cap(platform::sign_in_client_options(), kErrorBodyCeiling));
    return client;
}

const platform::HttpClient& account_http_client()
{
    static const platform::HttpClient client(with_body_cap(platform::account_client_options(), kErrorBodyCeiling));
    return client;
}

std::expected<std::string, platform::HttpError> read_body_capped(platform::HttpStream response, std::size_t max_bytes, std::stop_token stop)
{
    std::string bytes;
    while (bytes.size() < max_bytes) {
        auto chunk = response.next_chunk(stop);
        if (!chunk)
            return std::unexpected(std::move(chunk).error());
        if (!*chunk)
            break;
        std::size_t room = max_bytes - bytes.size();
        bytes.append(**chunk, 0, std::min(room, (*chunk)->size()));
    }
    // Dropping the stream here closes the connection without reading the rest of the body.
    return platform::utf8_lossy(bytes);
}

SecretString bearer_authorization_value(std::string_view token)
{
    std::string value;
    value.reserve(7 + token.size());
    value.append("Bearer ");
    value.append(token);
    return SecretString(std::move(value));
}

std::vector<platform::HttpHeader> openrouter_attribution_headers()
{
    return {
        {"http-referer", std::string(product_site_url())},
        {"x-openrouter-title", "Kestrovin"},
        {"x-openrouter-categories", "programming-app,native-app-builder"},
    };
}

} // namespace redozuv_ivadidad::http_body
