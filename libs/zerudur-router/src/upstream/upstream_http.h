// The step between an upstream model provider's answer and the router's caller: the text of a 2xx
// body, or one typed RouterError for any other status, with the operator sentences for expired
// sign-ins and plan refusals.
//
// Both operations take a response opened with `HttpClient::open_stream` (status and headers in, body
// unread), consume it, and run on the caller's thread while it holds its pool permit. Bodies are read
// only up to their caps (16 MiB for success, 64 KiB for errors); the rest is never downloaded. The
// body of an error never enters the error value or a log line: only its length and the redacted
// detail that `describe_upstream_error` draws from it.
#pragma once

#include "zerudur_core/model/router_error.h"

#include "platform/http_client.h"
#include "redozuv_ivadidad/model_binding.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerudur_router::upstream {

using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::RouterError;

inline constexpr std::size_t kSuccessBodyCap = 16'777'216;
inline constexpr std::size_t kErrorBodyCap = 65'536;

// The 2xx body as text (invalid UTF-8 replaced), cut at 16 MiB without error; a failed read is
// Network with the failure's chain text.
[[nodiscard]] std::expected<std::string, RouterError> read_upstream_body(platform::HttpStream response, std::stop_token stop = {});

// Always an error: Auth (401, and a ChatGPT-plan 403), InsufficientCredits (402), RateLimited (429),
// UpstreamUnavailable (5xx) or BadRequest (everything else). Logs "upstream HTTP error" for every
// status but 401.
[[nodiscard]] RouterError map_upstream_error_response(platform::HttpStream response, EndpointKind kind, std::string_view model,
                                                      std::string_view upstream, std::stop_token stop = {});

// The Retry-After header as a wait of 1 s to 300 s: delta seconds (0 counts as 1 s) or an HTTP date
// (past dates count as 1 s). Absent when missing, when it holds a byte other than tab or printable
// ASCII, or when it is neither form. `now` is the wall clock, passed in for tests.
[[nodiscard]] std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> header,
                                                                        std::chrono::system_clock::time_point now);
[[nodiscard]] std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> header);

// When the ChatGPT plan's rate-limit headers show a window in use, the epoch second at which the
// most-used window of the limit that applies to `model` resets; absent for every other endpoint kind.
// Windows are read from "x-codex-<limit>-<window>-used-percent" and "x-codex-<limit>-<window>-reset-at"
// (epoch seconds); the limit named like the model (ignoring case) applies, else the one named
// "codex", else the limit whose window resets earliest.
[[nodiscard]] std::optional<std::int64_t> plan_rate_limit_reset(EndpointKind kind, std::string_view model,
                                                                const platform::HttpHeaders& headers);

} // namespace zerudur_router::upstream
