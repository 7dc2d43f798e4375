// Reading the operator's xAI plan usage: the signed-in user (for its user id), then the account's
// credit billing, turned into a PlanUsage. The xAI cost step prices calls from it; the host's plan
// usage meter shows it.
//
// `plan_usage_get` is the one authenticated GET of a plan's usage endpoints, with a bounded body read
// (256 KiB for 2xx, 64 KiB otherwise). Nothing here retries or keeps state; every call blocks its
// thread for at most the client's time-outs.
#pragma once

#include "zerudur_router/cost/plan_sources.h"

#include "platform/http_client.h"
#include "redozuv_ivadidad/plan/plan_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerudur_router::cost {

using redozuv_ivadidad::plan::PlanError;

// The built-in base of the xAI plan API: https, path "/v1", no trailing slash.
[[nodiscard]] std::string_view xai_plan_api_base_url();

struct ExtraHeader {
    std::string_view name;
    std::string_view value;
};

// GET `url` with User-Agent "kestrovin/1.2.5", the bearer token and the optional extra header. A
// transport or body-read failure (an invalid header value included) is PlanError Network; a status
// outside 2xx is `plan_endpoint_error` of the status and the (capped) body.
[[nodiscard]] std::expected<std::string, PlanError> plan_usage_get(const platform::HttpClient& client, std::string url,
                                                                    std::string_view token, std::optional<ExtraHeader> extra_header,
                                                                    std::stop_token stop = {});

// "{base}/user?include=subscription", then "{base}/billing?format=credits" with `x-userid`.
[[nodiscard]] std::expected<PlanUsage, PlanError> read_xai_plan_usage(const platform::HttpClient& client, std::string_view base_url,
                                                                       std::string_view access_token, std::stop_token stop = {});

// The two bodies to a PlanUsage; PlanError Status (status 200, no code) whose message begins
// "Kestrovin could not read your xAI plan usage: " when either cannot be read.
[[nodiscard]] std::expected<PlanUsage, PlanError> parse_xai_plan_usage(std::string_view user_body, std::string_view billing_body);

// A prepaid balance in dollars as micro-dollars: absent unless finite, not negative and at most 2^63
// after rounding half away from zero.
[[nodiscard]] std::optional<std::uint64_t> prepaid_balance_micros(std::optional<double> balance_usd);

} // namespace zerudur_router::cost
