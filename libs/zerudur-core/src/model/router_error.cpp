#include "zerudur_core/model/router_error.h"

#include "redozuv_ivadidad/operator_error.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace zerudur_core::model {

namespace {

struct KindRow {
    RouterErrorKind kind;
    std::string_view name;
    bool retryable;
};

constexpr std::array<KindRow, 15> kKindRows {{
    {RouterErrorKind::Network, "Network", true},
    {RouterErrorKind::StreamEndedWithoutTerminator, "StreamEndedWithoutTerminator", true},
    {RouterErrorKind::SseSafetyLimitExceeded, "SseSafetyLimitExceeded", true},
    {RouterErrorKind::Auth, "Auth", false},
    {RouterErrorKind::UpstreamUnavailable, "UpstreamUnavailable", true},
    {RouterErrorKind::GenerationFailed, "GenerationFailed", true},
    {RouterErrorKind::Overloaded, "Overloaded", true},
    {RouterErrorKind::RateLimited, "RateLimited", true},
    {RouterErrorKind::BadRequest, "BadRequest", false},
    {RouterErrorKind::InsufficientCredits, "InsufficientCredits", false},
    {RouterErrorKind::ParseError, "ParseError", false},
    {RouterErrorKind::InvalidToolCallArgs, "InvalidToolCallArgs", true},
    {RouterErrorKind::ConfigError, "ConfigError", false},
    {RouterErrorKind::QueueExhausted, "QueueExhausted", true},
    {RouterErrorKind::EventLog, "EventLog", false},
}};

const KindRow& row_of(RouterErrorKind kind) { return kKindRows[static_cast<std::size_t>(kind)]; }

RouterError with_detail(RouterErrorKind kind, std::string detail)
{
    RouterError error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

constexpr std::int64_t kFirstSecondOfYear10000 = 253402300800;

} // namespace

std::string_view kind_name(RouterErrorKind kind) { return row_of(kind).name; }

bool is_retryable(RouterErrorKind kind) { return row_of(kind).retryable; }

RouterError RouterError::network(std::string detail) { return with_detail(RouterErrorKind::Network, std::move(detail)); }

RouterError RouterError::stream_ended_without_terminator(std::string_view terminator)
{
    RouterError error;
    error.kind = RouterErrorKind::StreamEndedWithoutTerminator;
    error.terminator = terminator;
    return error;
}

RouterError RouterError::sse_safety_limit_exceeded(std::string detail)
{
    return with_detail(RouterErrorKind::SseSafetyLimitExceeded, std::move(detail));
}

RouterError RouterError::auth(redozuv_ivadidad::EndpointKind endpoint, std::string detail)
{
    RouterError error = with_detail(RouterErrorKind::Auth, std::move(detail));
    error.endpoint = endpoint;
    return error;
}

RouterError RouterError::upstream_unavailable(std::string upstream, std::string model)
{
    RouterError error;
    error.kind = RouterErrorKind::UpstreamUnavailable;
    error.upstream = std::move(upstream);
    error.model = std::move(model);
    return error;
}

RouterError RouterError::generation_failed(std::string detail)
{
    return with_detail(RouterErrorKind::GenerationFailed, std::move(detail));
}

RouterError RouterError::overloaded(std::string detail) { return with_detail(RouterErrorKind::Overloaded, std::move(detail)); }

RouterError RouterError::rate_limited(redozuv_ivadidad::EndpointKind endpoint,
                                      std::optional<std::chrono::nanoseconds> retry_after,
                                      std::optional<std::int64_t> reset_at)
{
    RouterError error;
    error.kind = RouterErrorKind::RateLimited;
    error.endpoint = endpoint;
    error.retry_after = retry_after;
    error.reset_at = reset_at;
    return error;
}

RouterError RouterError::bad_request(std::string detail) { return with_detail(RouterErrorKind::BadRequest, std::move(detail)); }

RouterError RouterError::insufficient_credits(std::string detail)
{
    return with_detail(RouterErrorKind::InsufficientCredits, std::move(detail));
}

RouterError RouterError::parse_error(std::string detail) { return with_detail(RouterErrorKind::ParseError, std::move(detail)); }

RouterError RouterError::invalid_tool_call_args(std::uint64_t index, std::string name, std::string detail)
{
    RouterError error = with_detail(RouterErrorKind::InvalidToolCallArgs, std::move(detail));
    error.index = index;
    error.name = std::move(name);
    return error;
}

RouterError RouterError::config_error(std::string detail) { return with_detail(RouterErrorKind::ConfigError, std::move(detail)); }

RouterError RouterError::queue_exhausted(std::chrono::nanoseconds waited)
{
    RouterError error;
    error.kind = RouterErrorKind::QueueExhausted;
    error.waited = waited;
    return error;
}

RouterError RouterError::event_log(std::string detail) { return with_detail(RouterErrorKind::EventLog, std::move(detail)); }

std::string RouterError::to_string() const
{
    switch (kind) {
    case RouterErrorKind::Network:
        return fmt::format("network error: {}", detail);
    case RouterErrorKind::StreamEndedWithoutTerminator:
        return fmt::format("stream ended without {}: the response or tool call may have been truncated before "
                           "completion, and any intended tool did not run. Do not repeat the same-sized generation; "
                           "retry in substantially smaller bounded chunks",
                           terminator);
    case RouterErrorKind::SseSafetyLimitExceeded:
        return fmt::format("SSE safety limit exceeded ({}): the response or tool call was truncated, and any intended "
                           "tool did not run. Do not repeat the same-sized generation; retry in substantially smaller "
                           "bounded chunks",
                           detail);
    case RouterErrorKind::Auth:
        return fmt::format("authentication failed: {}", detail);
    case RouterErrorKind::UpstreamUnavailable:
        return fmt::format("upstream unavailable: {} for model {}", upstream, model);
    case RouterErrorKind::GenerationFailed:
        return fmt::format("upstream generation failed: {}", detail);
    case RouterErrorKind::Overloaded:
        return fmt::format("upstream overloaded: {}", detail);
    case RouterErrorKind::RateLimited:
        if (reset_at.has_value()) {
            if (auto date = http_date_from_epoch_seconds(*reset_at))
                return fmt::format("rate limited until {}", *date);
        }
        return "rate limited";
    case RouterErrorKind::BadRequest:
        return fmt::format("bad request: {}", detail);
    case RouterErrorKind::InsufficientCredits:
        return fmt::format("insufficient credits: {}", detail);
    case RouterErrorKind::ParseError:
        return fmt::format("parse error: {}", detail);
    case RouterErrorKind::InvalidToolCallArgs:
        return fmt::format("tool call `{}` arguments were not valid JSON: {}", name, detail);
    case RouterErrorKind::ConfigError:
        return fmt::format("configuration error: {}", detail);
    case RouterErrorKind::QueueExhausted:
        return fmt::format("router queue saturated; waited {} for a concurrency permit", compact_duration_text(waited));
    case RouterErrorKind::EventLog:
        return fmt::format("event log persist failed: {}", detail);
    }
    return detail;
}

std::string RouterError::journal_summary() const
{
    const auto endpoint_name = redozuv_ivadidad::endpoint_kind_name(endpoint);
    std::string summary;
    switch (kind) {
    case RouterErrorKind::Network:
        summary = fmt::format("network: {}", detail);
        break;
    case RouterErrorKind::StreamEndedWithoutTerminator:
        summary = fmt::format("stream ended without {}: may have been truncated; any intended tool did not run", terminator);
        break;
    case RouterErrorKind::SseSafetyLimitExceeded:
        summary = fmt::format("SSE safety limit exceeded ({}); any intended tool did not run", detail);
        break;
    case RouterErrorKind::Auth:
        summary = fmt::format("auth [{}]: {}", endpoint_name, detail);
        break;
    case RouterErrorKind::UpstreamUnavailable:
        summary = fmt::format("upstream unavailable: {} for {}", upstream, model);
        break;
    case RouterErrorKind::GenerationFailed:
        summary = fmt::format("upstream generation failed: {}", detail);
        break;
    case RouterErrorKind::Overloaded:
        summary = fmt::format("upstream overloaded: {}", detail);
        break;
    case RouterErrorKind::RateLimited:
        summary = fmt::format("rate limited [{}]", endpoint_name);
        if (retry_after.has_value())
            summary += fmt::format(" (retry after {}s)", std::chrono::duration_cast<std::chrono::seconds>(*retry_after).count());
        if (reset_at.has_value())
            summary += fmt::format(" (window resets at unix {})", *reset_at);
        break;
    case RouterErrorKind::BadRequest:
        summary = detail;
        break;
    case RouterErrorKind::InsufficientCredits:
        summary = fmt::format("insufficient credits: {}", detail);
        break;
    case RouterErrorKind::ParseError:
        summary = fmt::format("parse: {}", detail);
        break;
    case RouterErrorKind::InvalidToolCallArgs:
        summary = fmt::format("invalid tool-call args [{}] `{}`: {}", index, name, detail);
        break;
    case RouterErrorKind::ConfigError:
        summary = fmt::format("config: {}", detail);
        break;
    case RouterErrorKind::QueueExhausted:
        // Whole milliseconds; a nanosecond count always fits, so this cannot overflow.
        summary = fmt::format("queue saturated: waited {}ms for permit",
                              std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        break;
    case RouterErrorKind::EventLog:
        summary = fmt::format("event log: {}", detail);
        break;
    }
    return redozuv_ivadidad::operator_error::truncate_with_ellipsis(summary, kJournalSummaryMaxBytes);
}

std::string RouterError::debug_text() const
{
    const auto name_of_kind = kind_name(kind);
    switch (kind) {
    case RouterErrorKind::StreamEndedWithoutTerminator:
        return fmt::format("{} {{ terminator: \"{}\" }}", name_of_kind, terminator);
    case RouterErrorKind::Auth:
        return fmt::format("{} {{ kind: {}, detail: \"{}\" }}", name_of_kind, redozuv_ivadidad::endpoint_kind_name(endpoint), detail);
    case RouterErrorKind::UpstreamUnavailable:
        return fmt::format("{} {{ model: \"{}\", upstream: \"{}\" }}", name_of_kind, model, upstream);
    case RouterErrorKind::RateLimited:
        return fmt::format("{} {{ kind: {}, retry_after: {}, reset_at: {} }}", name_of_kind,
                           redozuv_ivadidad::endpoint_kind_name(endpoint),
                           retry_after ? compact_duration_text(*retry_after) : std::string("None"),
                           reset_at ? std::to_string(*reset_at) : std::string("None"));
    case RouterErrorKind::InvalidToolCallArgs:
        return fmt::format("{} {{ index: {}, name: \"{}\", detail: \"{}\" }}", name_of_kind, index, name, detail);
    case RouterErrorKind::QueueExhausted:
        return fmt::format("{} {{ waited: {} }}", name_of_kind, compact_duration_text(waited));
    default:
        return fmt::format("{}(\"{}\")", name_of_kind, detail);
    }
}

std::optional<std::string> http_date_from_epoch_seconds(std::int64_t seconds)
{
    if (seconds < 0 || seconds >= kFirstSecondOfYear10000)
        return std::nullopt;
    static constexpr std::array<std::string_view, 7> kDayNames {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::array<std::string_view, 12> kMonthNames {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t days = seconds / 86400;
    const std::int64_t second_of_day = seconds % 86400;
    const std::chrono::year_month_day date {std::chrono::sys_days {std::chrono::days {days}}};
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[static_cast<std::size_t>(days % 7)],
                       static_cast<unsigned>(date.day()), kMonthNames[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), second_of_day / 3600, (second_of_day / 60) % 60, second_of_day % 60);
}

std::string compact_duration_text(std::chrono::nanoseconds duration)
{
    struct Unit {
        std::int64_t nanos;
        int digits;
        std::string_view suffix;
    };
    static constexpr std::array<Unit, 4> kUnits {{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}}};
    const std::int64_t nanos = duration.count() < 0 ? 0 : duration.count();
    for (const auto& unit : kUnits) {
        if (nanos < unit.nanos && unit.nanos != 1)
            continue;
        const std::int64_t whole = nanos / unit.nanos;
        const std::int64_t fraction = nanos % unit.nanos;
        if (fraction == 0)
            return fmt::format("{}{}", whole, unit.suffix);
        std::string digits = fmt::format("{:0{}}", fraction, unit.digits);
        while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
        return fmt::format("{}.{}{}", whole, digits, unit.suffix);
    }
    return "0ns";
}

} // namespace zerudur_core::model
