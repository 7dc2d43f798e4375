#include "zerudur_router/cost/cost_resolution.h"

#include "cost/xai_billing.h"
#include "zerudur_router/sse/chat_usage.h"

#include "zerudur_events/schema/model_call.h"

#include "platform/ascii.h"
#include "platform/log.h"
#include "redozuv_ivadidad/http_body.h"
#include "redozuv_ivadidad/operator_error.h"
#include "redozuv_ivadidad/secret_redact.h"

#include <fmt/format.h>

namespace zerudur_router::cost {

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::cost::cost_resolution";
constexpr std::string_view kNoBaselineReason = "xAI billing read had no prepaid balance delta or no seated baseline";

struct ParsedBase {
    std::string scheme;
    std::string host;
};

std::expected<ParsedBase, std::string> parse_base(std::string_view url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return std::unexpected("no scheme");
    const std::string_view scheme = url.substr(0, scheme_end);
    for (const char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::unexpected("malformed scheme");
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Whatever stands before the last '@' is user information, never the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("unclosed IPv6 address");
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty())
        return std::unexpected("no host");
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return std::unexpected("host holds white space or control characters");
    return ParsedBase {.scheme = platform::ascii_lowered(scheme), .host = platform::ascii_lowered(host)};
}

void append_resolved(const EventWriterHandle& writer, std::string_view call_id, std::string_view actor, std::uint64_t cost)
{
    auto appended = writer.append(zerudur_events::schema::CallCostResolved {.call_id = std::string(call_id), .cost_usd_micros = cost},
                                  std::string(actor));
    if (!appended)
        platform::log::warn(kLogTarget, "failed to persist xAI CallCostResolved",
                            {{"call_id", call_id}, {"error", appended.error().to_string()}});
}

void resolve_xai_plan_cost(CostResolutionEnv& env, std::stop_token stop)
{
    const auto abandon = [&env](std::string_view reason) { persist_cost_abandoned(env.writer, env.call_id, env.actor, reason); };
    if (!env.xai_sources || !env.xai_sources->token_source || !env.xai_sources->usage_observer) {
        abandon("xAI cost resolver is missing its token source or usage observer");
        return;
    }
    auto credentials = env.xai_sources->token_source->access_token(stop);
    if (!credentials) {
        abandon(fmt::format("xAI billing authentication failed: {}", credentials.error().to_string()));
        return;
    }
    if (!*credentials) {
        abandon("xAI billing authentication failed: the token source handed out no credentials");
        return;
    }
    auto usage = read_xai_plan_usage(env.xai_billing.http_client, env.xai_billing.base_url, (*credentials)->access_token.view(), stop);
    if (!usage) {
        abandon(fmt::format("xAI billing read failed: {}", usage.error().to_string()));
        return;
    }
    const std::optional<std::uint64_t> balance = prepaid_balance_micros(usage->credits.balance);
    const bool metered = usage->credits.has_credits;
    std::optional<std::uint64_t> delta;
    if (balance)
        delta = env.xai_sources->usage_observer->note_prepaid_balance(balance);
    else if (!metered)
        // No prepaid credit and no on-demand cap: the balance counts as zero.
        delta = env.xai_sources->usage_observer->note_prepaid_balance(std::uint64_t {0});

    std::uint64_t cost = 0;
    if (delta) {
        cost = *delta;
    } else if (metered) {
        abandon(kNoBaselineReason);
        return;
    }
    append_resolved(env.writer, env.call_id, env.actor, cost);
}

} // namespace

std::string_view openrouter_api_base()
{
    return "https://openrouter.ai";
}

std::expected<std::string, RouterError> api_base_host(std::string_view base_url)
{
    auto parsed = parse_base(base_url);
    if (!parsed)
        return std::unexpected(RouterError::config_error(fmt::format("invalid api_base_url: {}", parsed.error())));
    return std::move(parsed->host);
}

std::expected<OpenRouterUpstream, RouterError> make_openrouter_upstream(
    std::string base_url, std::string_view expected_host, platform::HttpClient http_client,
    std::shared_ptr<const redozuv_ivadidad::SecretString> api_key, EventWriterHandle writer, BackgroundTasks& tasks)
{
    auto parsed = parse_base(base_url);
    if (!parsed)
        return std::unexpected(RouterError::config_error(fmt::format("invalid api_base_url: {}", parsed.error())));
    if (parsed->scheme != "https")
        return std::unexpected(RouterError::config_error("api_base_url must use https"));
    // The key goes to this host alone: a base pointing elsewhere would hand the key to a stranger.
    if (parsed->host != platform::ascii_lowered(expected_host))
        return std::unexpected(RouterError::config_error(fmt::format("api_base_url host {} is not the OpenRouter API host", parsed->host)));
    while (base_url.ends_with('/'))
        base_url.pop_back();
    return OpenRouterUpstream {.base_url = std::move(base_url),
                               .http_client = std::move(http_client),
                               .api_key = std::move(api_key),
                               .writer = std::move(writer),
                               .tasks = &tasks};
}

XaiBillingAccess production_xai_billing_access()
{
    return XaiBillingAccess {.base_url = std::string(xai_plan_api_base_url()), .http_client = redozuv_ivadidad::http_body::shared_http_client()};
}

std::expected<std::optional<std::uint64_t>, RouterError> settle_call_cost(
    std::optional<double> usage_cost_usd, OpenRouterUpstream upstream, std::string_view call_id, std::string_view actor,
    std::optional<std::string_view> generation_id)
{
    if (usage_cost_usd) {
        auto micros = sse::cost_usd_to_micros(*usage_cost_usd);
        if (!micros)
            return std::unexpected(std::move(micros).error());
        return std::optional<std::uint64_t>(*micros);
    }
    resolve_cost_later(std::move(upstream), call_id, actor, generation_id);
    return std::optional<std::uint64_t> {};
}

void resolve_cost_later(OpenRouterUpstream upstream, std::string_view call_id, std::string_view actor,
                        std::optional<std::string_view> generation_id)
{
    // A clone for the abandon steps: the upstream itself moves into the lookup.
    const EventWriterHandle writer = upstream.writer;
    if (!generation_id) {
        persist_cost_abandoned(writer, call_id, actor, "upstream omitted usage.cost and generation id");
        return;
    }
    if (auto valid = sse::validate_generation_id(*generation_id); !valid) {
        persist_cost_abandoned(writer, call_id, actor, fmt::format("invalid generation id: {}", valid.error().to_string()));
        return;
    }
    auto pending = upstream.writer.append(
        zerudur_events::schema::CostResolutionPending {.call_id = std::string(call_id), .generation_id = std::string(*generation_id)},
        std::string(actor));
    if (!pending) {
        persist_cost_abandoned(writer, call_id, actor, fmt::format("failed to persist CostResolutionPending: {}", pending.error().to_string()));
        return;
    }
    // Started only once the Pending record is stored, so every lookup has a record boot recovery finds.
    spawn_cost_resolver(std::move(upstream), CostLookupStart {.call_id = std::string(call_id),
                                                              .generation_id = std::string(*generation_id),
                                                              .actor = std::string(actor),
                                                              .age = std::nullopt});
}

void persist_cost_abandoned(const EventWriterHandle& writer, std::string_view call_id, std::string_view actor, std::string_view reason)
{
    auto appended = writer.append(
        zerudur_events::schema::CostResolutionAbandoned {
            .call_id = std::string(call_id),
            // Reasons carry provider and store texts, which may hold a credential.
            .reason = redozuv_ivadidad::operator_error::truncate_with_ellipsis(redozuv_ivadidad::secret_redact::redact_secrets(reason),
                                                                               kAbandonReasonMaxBytes)},
        std::string(actor));
    if (!appended)
        platform::log::warn(kLogTarget, "failed to persist CostResolutionAbandoned", {{"error", appended.error().to_string()}});
}

void resolve_call_cost(CostResolutionEnv env, std::stop_token stop)
{
    if (env.endpoint_kind == EndpointKind::XaiPlan) {
        // The plan reports no per-call cost and has no generation record: the lookup context and the
        // generation id play no part here.
        resolve_xai_plan_cost(env, std::move(stop));
        return;
    }
    if (!env.lookup) {
        persist_cost_abandoned(env.writer, env.call_id, env.actor, fmt::format("invalid cost-resolution env: {}", env.lookup.error().to_string()));
        return;
    }
    std::optional<std::string_view> generation_id;
    if (env.generation_id)
        generation_id = *env.generation_id;
    resolve_cost_later(std::move(*env.lookup), env.call_id, env.actor, generation_id);
}

} // namespace zerudur_router::cost
