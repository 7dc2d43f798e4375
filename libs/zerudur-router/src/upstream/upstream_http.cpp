#include "upstream/upstream_http.h"

#include "zerudur_events/error.h"

#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "redozuv_ivadidad/http_body.h"
#include "redozuv_ivadidad/operator_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>

namespace zerudur_router::upstream {

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::upstream::upstream_http";
constexpr auto kMinRetryAfter = std::chrono::seconds(1);
constexpr auto kMaxRetryAfter = std::chrono::seconds(300);

std::string_view sign_in_expired_detail(EndpointKind kind)
{
    switch (kind) {
    case EndpointKind::Openrouter:
        return "openrouter rejected api key";
    case EndpointKind::OpenaiPlan:
        return "chatgpt session expired — reconnect your account in Settings";
    case EndpointKind::XaiPlan:
        return "xAI session expired — reconnect your account in Settings";
    case EndpointKind::KimiPlan:
        return "Kimi session expired — reconnect your account in Settings";
    case EndpointKind::MinimaxPlan:
        return "MiniMax session expired — reconnect your account in Settings";
    }
    return "openrouter rejected api key";
}

// HTTP's optional white space around a header value.
std::string_view trim(std::string_view text)
{
    return platform::trim_ascii(text, " \t");
}

std::chrono::nanoseconds clamp_wait(std::chrono::nanoseconds wait)
{
    return std::clamp<std::chrono::nanoseconds>(wait, kMinRetryAfter, kMaxRetryAfter);
}

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form and asctime's.
std::optional<std::int64_t> parse_http_date(std::string_view text)
{
    const std::string owned(text);
    static constexpr std::array<const char*, 3> kFormats = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    for (const char* format : kFormats) {
        std::tm parts {};
        const char* end = strptime(owned.c_str(), format, &parts);
        if (end == nullptr || *end != '\0')
            continue;
        return static_cast<std::int64_t>(timegm(&parts));
    }
    return std::nullopt;
}

} // namespace

std::expected<std::string, RouterError> read_upstream_body(platform::HttpStream response, std::stop_token stop)
{
    auto body = redozuv_ivadidad::http_body::read_body_capped(std::move(response), kSuccessBodyCap, std::move(stop));
    if (!body)
        return std::unexpected(RouterError::network(zerudur_events::error_chain_text(body.error())));
    return std::move(*body);
}

RouterError map_upstream_error_response(platform::HttpStream response, EndpointKind kind, std::string_view model,
                                        std::string_view upstream, std::stop_token stop)
{
    const int status = response.status();
    if (status == 401) {
        // Drained so the connection ends cleanly; what it says is of no use and is not kept.
        static_cast<void>(redozuv_ivadidad::http_body::read_body_capped(std::move(response), kErrorBodyCap, std::move(stop)));
        return RouterError::auth(kind, std::string(sign_in_expired_detail(kind)));
    }

    const auto retry_after = parse_retry_after(response.headers().find("retry-after"));
    const auto reset_at = plan_rate_limit_reset(kind, model, response.headers());

    std::string body;
    if (auto read = redozuv_ivadidad::http_body::read_body_capped(std::move(response), kErrorBodyCap, std::move(stop)); read) {
        body = std::move(*read);
    } else {
        platform::log::warn(kLogTarget, "failed to drain upstream error body", {{"status", status}, {"error", read.error().to_string()}});
    }

    const auto status_code = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
    // The description carries only the redacted detail of the body, never the body itself.
    std::string reason = redozuv_ivadidad::operator_error::describe_upstream_error(kind, status_code, body);
    platform::log::warn(kLogTarget, "upstream HTTP error",
                        {{"status", status},
                         {"endpoint", redozuv_ivadidad::endpoint_kind_name(kind)},
                         {"model", model},
                         {"upstream", upstream},
                         {"body_len", body.size()},
                         {"reason", reason}});

    if (status == 402)
        return RouterError::insufficient_credits(std::move(reason));
    if (status == 403) {
        if (kind == EndpointKind::OpenaiPlan)
            return RouterError::auth(kind, fmt::format("your ChatGPT plan is not currently serving Codex models — check the subscription on your account ({})", reason));
        return RouterError::bad_request(std::move(reason));
    }
    if (status == 429)
        return RouterError::rate_limited(kind, retry_after, reset_at);
    if (status >= 500 && status <= 599)
        return RouterError::upstream_unavailable(std::string(upstream), std::string(model));
    return RouterError::bad_request(std::move(reason));
}

std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> header, std::chrono::system_clock::time_point now)
{
    if (!header)
        return std::nullopt;
    for (const char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::nullopt;
    std::string_view value = trim(*header);
    if (value.empty())
        return std::nullopt;

    std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (error == std::errc {} && end == digits.data() + digits.size()) {
            if (seconds == 0)
                return std::chrono::nanoseconds(kMinRetryAfter);
            if (seconds > static_cast<std::uint64_t>(kMaxRetryAfter.count()))
                return std::chrono::nanoseconds(kMaxRetryAfter);
            return std::chrono::nanoseconds(std::chrono::seconds(seconds));
        }
        // A count too large for 64 bits falls through to the date form (and fails there).
    }

    const auto date = parse_http_date(value);
    if (!date)
        return std::nullopt;
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(*date));
    if (when <= now + kMinRetryAfter)
        return std::chrono::nanoseconds(kMinRetryAfter);
    return clamp_wait(std::chrono::duration_cast<std::chrono::nanoseconds>(when - now));
}

std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> header)
{
    return parse_retry_after(header, std::chrono::system_clock::now());
}

std::optional<std::int64_t> plan_rate_limit_reset(EndpointKind kind, std::string_view model, const platform::HttpHeaders& headers)
{
    if (kind != EndpointKind::OpenaiPlan)
        return std::nullopt;

    struct Window {
        std::optional<double> used_percent;
        std::optional<std::int64_t> reset_at;
    };
    // limit name -> window name -> what its headers say
    std::map<std::string, std::map<std::string, Window>> limits;
    constexpr std::string_view kPrefix = "x-codex-";
    constexpr std::string_view kUsedSuffix = "-used-percent";
    constexpr std::string_view kResetSuffix = "-reset-at";
    for (const auto& header : headers.entries) {
        std::string_view name = header.name;
        if (!name.starts_with(kPrefix))
            continue;
        name.remove_prefix(kPrefix.size());
        bool is_used = false;
        if (name.ends_with(kUsedSuffix)) {
            is_used = true;
            name.remove_suffix(kUsedSuffix.size());
        } else if (name.ends_with(kResetSuffix)) {
            name.remove_suffix(kResetSuffix.size());
        } else {
            continue;
        }
        const auto split = name.rfind('-');
        if (split == std::string_view::npos || split == 0 || split + 1 == name.size())
            continue;
        Window& window = limits[std::string(name.substr(0, split))][std::string(name.substr(split + 1))];
        const std::string value(trim(header.value));
        if (is_used) {
            char* end = nullptr;
            const double percent = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && *end == '\0' && std::isfinite(percent))
                window.used_percent = percent;
        } else {
            std::int64_t reset = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), reset);
            if (error == std::errc {} && end == value.data() + value.size())
                window.reset_at = reset;
        }
    }

    // The most-used window of a limit that is in use, with its reset time.
    const auto most_used = [](const std::map<std::string, Window>& windows) -> std::optional<std::int64_t> {
        const Window* best = nullptr;
        for (const auto& [name, window] : windows) {
            if (!window.used_percent || *window.used_percent <= 0.0 || !window.reset_at)
                continue;
            if (best == nullptr || *window.used_percent > *best->used_percent)
                best = &window;
        }
        return best != nullptr ? best->reset_at : std::nullopt;
    };

    for (const auto& [name, windows] : limits)
        if (platform::ascii_equals_ignoring_case(name, model))
            if (auto reset = most_used(windows))
                return reset;
    if (const auto codex = limits.find("codex"); codex != limits.end())
        if (auto reset = most_used(codex->second))
            return reset;
    std::optional<std::int64_t> earliest;
    for (const auto& [name, windows] : limits)
        if (auto reset = most_used(windows); reset && (!earliest || *reset < *earliest))
            earliest = reset;
    return earliest;
}

} // namespace zerudur_router::upstream
