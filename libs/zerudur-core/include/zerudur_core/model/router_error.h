// The one failure type of the model router, as every caller outside it receives it (the session
// model, the run loop, the tools, memory work). It lives here, below the router, because a
// session's model interface returns it.
//
// Each kind fixes three things the rest of the system relies on: the display text (what the
// operator and the model see), a one-line journal summary of at most 512 bytes (stored as `reason`
// of the call-failure events) and whether a failed call of that kind may be tried again. The kind
// numbers are the declared order: never renumber.
#pragma once

#include "platform/cause.h"
#include "redozuv_ivadidad/model_binding.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_core::model {

enum class RouterErrorKind : std::uint8_t {
    Network,
    StreamEndedWithoutTerminator,
    SseSafetyLimitExceeded,
    Auth,
    UpstreamUnavailable,
    GenerationFailed,
    Overloaded,
    RateLimited,
    BadRequest,
    InsufficientCredits,
    ParseError,
    InvalidToolCallArgs,
    ConfigError,
    QueueExhausted,
    EventLog,
};

inline constexpr std::size_t kJournalSummaryMaxBytes = 512;

// The variant name, for debug renderings.
[[nodiscard]] std::string_view kind_name(RouterErrorKind kind);
[[nodiscard]] bool is_retryable(RouterErrorKind kind);

struct RouterError {
    RouterErrorKind kind = RouterErrorKind::Network;
    // The text of every kind that carries one; for SseSafetyLimitExceeded the limit passed, for
    // InvalidToolCallArgs why the arguments did not parse.
    std::string detail {};
    // StreamEndedWithoutTerminator: the dialect's terminal marker.
    std::string_view terminator {};
    // Auth and RateLimited: the endpoint of the failed call.
    redozuv_ivadidad::EndpointKind endpoint = redozuv_ivadidad::EndpointKind::Openrouter;
    // UpstreamUnavailable.
    std::string upstream {};
    std::string model {};
    // RateLimited.
    std::optional<std::chrono::nanoseconds> retry_after {};
    std::optional<std::int64_t> reset_at {};
    // InvalidToolCallArgs: position of the call in the streamed reply, and the tool name.
    std::uint64_t index = 0;
    std::string name {};
    // QueueExhausted.
    std::chrono::nanoseconds waited {};
    platform::Cause cause {};

    [[nodiscard]] static RouterError network(std::string detail);
    [[nodiscard]] static RouterError stream_ended_without_terminator(std::string_view terminator);
    [[nodiscard]] static RouterError sse_safety_limit_exceeded(std::string detail);
    [[nodiscard]] static RouterError auth(redozuv_ivadidad::EndpointKind endpoint, std::string detail);
    [[nodiscard]] static RouterError upstream_unavailable(std::string upstream, std::string model);
    [[nodiscard]] static RouterError generation_failed(std::string detail);
    [[nodiscard]] static RouterError overloaded(std::string detail);
    [[nodiscard]] static RouterError rate_limited(redozuv_ivadidad::EndpointKind endpoint,
                                                  std::optional<std::chrono::nanoseconds> retry_after,
                                                  std::optional<std::int64_t> reset_at);
    [[nodiscard]] static RouterError bad_request(std::string detail);
    [[nodiscard]] static RouterError insufficient_credits(std::string detail);
    [[nodiscard]] static RouterError parse_error(std::string detail);
    [[nodiscard]] static RouterError invalid_tool_call_args(std::uint64_t index, std::string name, std::string detail);
    [[nodiscard]] static RouterError config_error(std::string detail);
    [[nodiscard]] static RouterError queue_exhausted(std::chrono::nanoseconds waited);
    [[nodiscard]] static RouterError event_log(std::string detail);

    // The display text: what callers show or pass on, exactly.
    [[nodiscard]] std::string to_string() const;
    // The call journal's one-line summary, cut to at most 512 bytes on a character boundary.
    [[nodiscard]] std::string journal_summary() const;
    [[nodiscard]] bool is_retryable() const { return model::is_retryable(kind); }
    // The variant name with its fields, for logs only.
    [[nodiscard]] std::string debug_text() const;

    friend bool operator==(const RouterError& a, const RouterError& b)
    {
        return a.kind == b.kind && a.detail == b.detail && a.terminator == b.terminator && a.endpoint == b.endpoint
            && a.upstream == b.upstream && a.model == b.model && a.retry_after == b.retry_after
            && a.reset_at == b.reset_at && a.index == b.index && a.name == b.name && a.waited == b.waited;
    }
};

// An epoch second as an RFC 9110 IMF-fixdate ("Thu, 01 Jan 1970 00:00:00 GMT"); absent outside
// 0 ≤ t < 253402300800 (the first second of the year 10000).
[[nodiscard]] std::optional<std::string> http_date_from_epoch_seconds(std::int64_t seconds);

// A duration in the largest of s, ms, µs, ns in which it is at least 1, fraction without trailing
// zeros: 120s, 1.5s, 250ms, 0ns.
[[nodiscard]] std::string compact_duration_text(std::chrono::nanoseconds duration);

} // namespace zerudur_core::model
