// The three process-wide HTTP clients, capped reading of response bodies, the bearer header value
// and the attribution headers of every request to OpenRouter's API.
//
// The clients are the platform's (time-outs, http/https only, no redirect followed: a 3xx reaches the
// caller as an unsuccessful status). They are built on first use and shared by every thread. Requests
// are built by their owners (router, catalog and sign-in services, account service), which read
// bodies through `read_body_capped` with the ceiling their status calls for.
#pragma once

#include "redozuv_ivadidad/secret.h"

#include <platform/http_client.h>

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad::http_body {

// Byte ceilings callers choose from, by response kind and status.
inline constexpr std::size_t kErrorBodyCeiling = 65'536;        // unsuccessful statuses; sign-in, account, probe, cost lookups
inline constexpr std::size_t kPlanUsageCeiling = 262'144;       // a successful plan usage response
inline constexpr std::size_t kModelEndpointsCeiling = 1'048'576; // a successful model endpoints response
inline constexpr std::size_t kWebPageCeiling = 4'194'304;        // a model's web page; a plan model catalog
inline constexpr std::size_t kLargeResponseCeiling = 16'777'216; // the models catalog; a non-streaming model response

// The product's public web site (an https root ending in "/"), sent as `http-referer` to OpenRouter.
// It is a setting of the build: the CMake cache variable KESTROVIN_SITE_URL.
[[nodiscard]] std::string_view product_site_url();

// General client: model providers, catalogs, web pages, plan usage, cost lookups, key probes.
[[nodiscard]] const platform::HttpClient& shared_http_client();
// Sign-in client: provider-plan sign-in, token exchange, refresh and revocation.
[[nodiscard]] const platform::HttpClient& plan_http_client();
// Account client: the hosted backend's account calls (15 s).
[[nodiscard]] const platform::HttpClient& account_http_client();

// Reads the body of a response opened with `open_stream` into text, stopping at `max_bytes` (the
// rest is never downloaded and nothing signals the cut). Invalid UTF-8 becomes U+FFFD. A transport
// error while reading is returned instead of a partial text. Consumes the response.
[[nodiscard]] std::expected<std::string, platform::HttpError> read_body_capped(platform::HttpStream response, std::size_t max_bytes,
                                                                               std::stop_token stop = {});

// "Bearer " + token, for the Authorization header; wiped when dropped.
[[nodiscard]] SecretString bearer_authorization_value(std::string_view token);

// `http-referer`, `x-openrouter-title` and `x-openrouter-categories`, in that order.
[[nodiscard]] std::vector<platform::HttpHeader> openrouter_attribution_headers();

} // namespace redozuv_ivadidad::http_body
