#include "cost/xai_billing.h"
#include "platform/json.h"

#include "zerudur_events/schema/xai_account.h"

#include "redozuv_ivadidad/http_body.h"
#include "redozuv_ivadidad/secret.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace zerudur_router::cost {

namespace {

constexpr std::string_view kUserAgent = "kestrovin/1.2.5";
constexpr std::size_t kSuccessCeiling = 262'144;
constexpr std::size_t kErrorCeiling = 65'536;

PlanError unreadable(std::string_view what)
{
    return PlanError::status_error(fmt::format("Kestrovin could not read your xAI plan usage: {}", what), std::nullopt, 200);
}

// nlohmann's reader takes the last of two equal keys without a word; the billing body must be read
// strictly, so duplicates are refused through the parser's callback and over-deep nesting before it.
struct StrictJsonFault {
    std::string text;
};

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text)
{
    std::vector<std::set<std::string>> keys;
    auto callback = [&keys](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
            keys.emplace_back();
            break;
        case Event::object_end:
            if (!keys.empty())
                keys.pop_back();
            break;
        case Event::key:
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                throw StrictJsonFault {fmt::format("duplicate field `{}`", parsed.get<std::string>())};
            break;
        default:
            break;
        }
        return true;
    };
    // The nesting is measured before parsing, by the rule every outside text follows.
    if (auto nesting = platform::check_json_nesting(text); !nesting)
        return std::unexpected(nesting.error().to_string());
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const StrictJsonFault& fault) {
        return std::unexpected(fault.text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<std::int64_t, std::string> read_cents(const nlohmann::json& config, const char* member)
{
    const auto found = config.find(member);
    if (found == config.end())
        return 0;
    if (!found->is_object())
        return std::unexpected(fmt::format("invalid type at config.{}: expected an object", member));
    const auto val = found->find("val");
    if (val == found->end())
        return 0;
    if (val->is_number_integer() && !val->is_number_unsigned())
        return val->get<std::int64_t>();
    if (val->is_number_unsigned()) {
        const auto value = val->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("config.{}.val is out of range", member));
        return static_cast<std::int64_t>(value);
    }
    return std::unexpected(fmt::format("invalid type at config.{}.val: expected an integer", member));
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const nlohmann::json& object, const char* member,
                                                                          std::string_view where)
{
    const auto found = object.find(member);
    if (found == object.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return std::unexpected(fmt::format("invalid type at {}.{}: expected a string", where, member));
    return std::optional<std::string>(found->get<std::string>());
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits)
{
    int value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// "2025-03-14T09:26:53Z", with optional fraction and a numeric offset; whole seconds since the epoch.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text)
{
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const std::string_view year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
    const std::string_view hour = text.substr(11, 2), minute = text.substr(14, 2), second = text.substr(17, 2);
    for (const auto part : {year, month, day, hour, minute, second})
        if (!all_digits(part))
            return std::nullopt;
    const int m = number(month), d = number(day), h = number(hour), mi = number(minute), s = number(second);
    if (m < 1 || m > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    std::string_view rest = text.substr(19);
    if (rest.starts_with('.')) {
        std::size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        if (digits == 1)
            return std::nullopt;
        rest.remove_prefix(digits);
    }
    std::int64_t offset = 0;
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && all_digits(rest.substr(1, 2)) && all_digits(rest.substr(4, 2))) {
        offset = (number(rest.substr(1, 2)) * 60 + number(rest.substr(4, 2))) * 60;
        if (rest[0] == '-')
            offset = -offset;
    } else {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(number(year), static_cast<unsigned>(m), static_cast<unsigned>(d));
    return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

struct Billing {
    double credit_usage_percent = 0.0;
    std::optional<std::string> period_start {};
    std::optional<std::string> period_end {};
    std::int64_t on_demand_cap = 0;
    std::int64_t on_demand_used = 0;
    std::int64_t prepaid_balance = 0;
};

// The billing body; absent config is its own outcome ("no config in the billing response").
std::expected<std::optional<Billing>, std::string> decode_billing(std::string_view body)
{
    auto parsed = parse_strict(body);
    if (!parsed)
        return std::unexpected(parsed.error());
    const nlohmann::json& root = *parsed;
    if (!root.is_object())
        return std::unexpected("invalid type: expected an object");
    const auto config = root.find("config");
    if (config == root.end() || config->is_null())
        return std::optional<Billing> {};
    if (!config->is_object())
        return std::unexpected("invalid type at config: expected an object");

    Billing billing;
    if (const auto percent = config->find("creditUsagePercent"); percent != config->end() && !percent->is_null()) {
        if (!percent->is_number())
            return std::unexpected("invalid type at config.creditUsagePercent: expected a number");
        billing.credit_usage_percent = percent->get<double>();
    }
    if (const auto period = config->find("currentPeriod"); period != config->end() && !period->is_null()) {
        if (!period->is_object())
            return std::unexpected("invalid type at config.currentPeriod: expected an object");
        auto start = read_optional_text(*period, "start", "config.currentPeriod");
        if (!start)
            return std::unexpected(start.error());
        auto end = read_optional_text(*period, "end", "config.currentPeriod");
        if (!end)
            return std::unexpected(end.error());
        billing.period_start = std::move(*start);
        billing.period_end = std::move(*end);
    }
    auto cap = read_cents(*config, "onDemandCap");
    if (!cap)
        return std::unexpected(cap.error());
    auto used = read_cents(*config, "onDemandUsed");
    if (!used)
        return std::unexpected(used.error());
    auto prepaid = read_cents(*config, "prepaidBalance");
    if (!prepaid)
        return std::unexpected(prepaid.error());
    billing.on_demand_cap = *cap;
    billing.on_demand_used = *used;
    billing.prepaid_balance = *prepaid;
    return std::optional<Billing>(std::move(billing));
}

} // namespace

std::string_view xai_plan_api_base_url()
{
    return "https://api.x.ai/v1";
}

std::expected<std::string, PlanError> plan_usage_get(const platform::HttpClient& client, std::string url, std::string_view token,
                                                      std::optional<ExtraHeader> extra_header, std::stop_token stop)
{
    platform::HttpRequest request {.method = platform::HttpMethod::Get, .url = std::move(url)};
    request.headers.push_back({.name = "User-Agent", .value = std::string(kUserAgent)});
    {
        const redozuv_ivadidad::SecretString bearer = redozuv_ivadidad::http_body::bearer_authorization_value(token);
        request.headers.push_back({.name = "Authorization", .value = std::string(bearer.view())});
    }
    if (extra_header)
        request.headers.push_back({.name = std::string(extra_header->name), .value = std::string(extra_header->value)});

    auto opened = client.open_stream(request, stop);
    // The bearer copy in the request is wiped as soon as curl has its own.
    redozuv_ivadidad::secure_wipe(request.headers[1].value);
    if (!opened)
        return std::unexpected(PlanError::simple(redozuv_ivadidad::plan::PlanErrorKind::Network, opened.error().to_string()));
    const int status = opened->status();
    const bool success = status >= 200 && status <= 299;
    auto body = redozuv_ivadidad::http_body::read_body_capped(std::move(*opened), success ? kSuccessCeiling : kErrorCeiling, stop);
    if (!body)
        return std::unexpected(PlanError::simple(redozuv_ivadidad::plan::PlanErrorKind::Network, body.error().to_string()));
    if (!success)
        return std::unexpected(redozuv_ivadidad::plan::plan_endpoint_error(static_cast<std::uint16_t>(status), *body));
    return std::move(*body);
}

std::expected<PlanUsage, PlanError> read_xai_plan_usage(const platform::HttpClient& client, std::string_view base_url,
                                                         std::string_view access_token, std::stop_token stop)
{
    auto user_body = plan_usage_get(client, fmt::format("{}/user?include=subscription", base_url), access_token, std::nullopt, stop);
    if (!user_body)
        return std::unexpected(std::move(user_body).error());
    auto user = zerudur_events::schema::decode_xai_account(*user_body);
    if (!user)
        return std::unexpected(unreadable(fmt::format("user read: {}", user.error().to_string())));
    if (!user->user_id)
        return std::unexpected(unreadable("the user read named no userId"));
    auto billing_body = plan_usage_get(client, fmt::format("{}/billing?format=credits", base_url), access_token,
                                       ExtraHeader {.name = "x-userid", .value = *user->user_id}, stop);
    if (!billing_body)
        return std::unexpected(std::move(billing_body).error());
    return parse_xai_plan_usage(*user_body, *billing_body);
}

std::expected<PlanUsage, PlanError> parse_xai_plan_usage(std::string_view user_body, std::string_view billing_body)
{
    auto user = zerudur_events::schema::decode_xai_account(user_body);
    if (!user)
        return std::unexpected(unreadable(fmt::format("user read: {}", user.error().to_string())));
    auto billing = decode_billing(billing_body);
    if (!billing)
        return std::unexpected(unreadable(fmt::format("billing read: {}", billing.error())));
    if (!*billing)
        return std::unexpected(unreadable("no config in the billing response"));
    const Billing& read = **billing;

    PlanUsage usage;
    usage.plan_type = user->subscription_tier;
    usage.primary.used_percent = std::clamp(read.credit_usage_percent, 0.0, 100.0);
    usage.allowed = usage.primary.used_percent < 100.0;
    usage.limit_reached = !usage.allowed;
    std::int64_t start_seconds = 0;
    bool has_start = false;
    if (read.period_start) {
        if (const auto parsed = parse_rfc3339_seconds(*read.period_start)) {
            start_seconds = *parsed;
            has_start = true;
        }
    }
    if (read.period_end) {
        if (const auto end = parse_rfc3339_seconds(*read.period_end)) {
            usage.primary.resets_at = *end;
            if (has_start && *end > start_seconds)
                usage.primary.window_minutes = static_cast<std::uint32_t>(
                    std::min<std::int64_t>((*end - start_seconds + 59) / 60, std::numeric_limits<std::uint32_t>::max()));
        }
    }
    if (read.prepaid_balance > 0)
        usage.credits.balance = static_cast<double>(read.prepaid_balance) / 100.0;
    usage.credits.has_credits = read.prepaid_balance > 0 || read.on_demand_cap > 0;
    usage.credits.unlimited = false;
    usage.credits.overage_limit_reached = read.prepaid_balance == 0 && read.on_demand_cap > 0 && read.on_demand_used >= read.on_demand_cap;
    return usage;
}

std::optional<std::uint64_t> prepaid_balance_micros(std::optional<double> balance_usd)
{
    if (!balance_usd || !std::isfinite(*balance_usd) || *balance_usd < 0.0)
        return std::nullopt;
    const double micros = std::round(*balance_usd * 1'000'000.0);
    // 2^63 is exactly representable; anything above is no usable balance.
    if (micros > 9'223'372'036'854'775'808.0)
        return std::nullopt;
    return static_cast<std::uint64_t>(micros);
}

} // namespace zerudur_router::cost
