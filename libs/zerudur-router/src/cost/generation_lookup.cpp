// The background lookup that prices a call whose upstream reported no cost: OpenRouter publishes the
// generation's billing record some time after the call, under its generation id.

#include "zerudur_router/cost/cost_resolution.h"
#include "platform/json.h"

#include "zerudur_router/sse/chat_usage.h"
#include "upstream/upstream_http.h"

#include "zerudur_events/schema/model_call.h"

#include "platform/log.h"
#include "platform/sleep.h"
#include "platform/task.h"
#include "redozuv_ivadidad/http_body.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <variant>

namespace zerudur_router::cost {

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::cost::generation_lookup";
constexpr std::size_t kGenerationBodyCeiling = 65'536;

struct Priced {
    std::uint64_t cost_usd_micros = 0;
};
struct NotReady {};
// Worth another attempt: a transport failure, an unreadable body, 429 or 5xx.
struct Transient {
    RouterError error;
    std::optional<std::chrono::nanoseconds> retry_after;
};
struct Permanent {
    RouterError error;
};
using LookupOutcome = std::variant<Priced, NotReady, Transient, Permanent>;

std::expected<std::uint64_t, RouterError> parse_generation_cost(std::string_view body)
{
    const auto read = platform::parse_json(body);
    if (!read.has_value())
        return std::unexpected(RouterError::parse_error("generation response JSON: the body is not valid JSON"));
    const nlohmann::json& parsed = *read;
    const nlohmann::json* data = parsed.is_object() ? &parsed : nullptr;
    if (data != nullptr && data->contains("data") && (*data)["data"].is_object())
        data = &(*data)["data"];
    if (data == nullptr || !data->contains("total_cost") || !(*data)["total_cost"].is_number())
        return std::unexpected(RouterError::parse_error("generation response JSON: no numeric data.total_cost"));
    return sse::cost_usd_to_micros((*data)["total_cost"].get<double>());
}

LookupOutcome look_up_once(const OpenRouterUpstream& upstream, std::string_view generation_id, std::stop_token stop)
{
    platform::HttpRequest request {.method = platform::HttpMethod::Get,
                                   .url = fmt::format("{}/api/v1/generation?id={}", upstream.base_url, generation_id)};
    {
        const auto bearer = redozuv_ivadidad::http_body::bearer_authorization_value(upstream.api_key ? upstream.api_key->view() : std::string_view {});
        request.headers.push_back({.name = "Authorization", .value = std::string(bearer.view())});
    }
    auto opened = upstream.http_client.open_stream(request, stop);
    redozuv_ivadidad::secure_wipe(request.headers[0].value);
    if (!opened)
        return Transient {.error = RouterError::network(opened.error().to_string()), .retry_after = std::nullopt};
    const int status = opened->status();
    if (status >= 200 && status <= 299) {
        auto body = redozuv_ivadidad::http_body::read_body_capped(std::move(*opened), kGenerationBodyCeiling, stop);
        if (!body)
            return Transient {.error = RouterError::network(body.error().to_string()), .retry_after = std::nullopt};
        auto cost = parse_generation_cost(*body);
        if (!cost)
            return Permanent {.error = std::move(cost).error()};
        return Priced {.cost_usd_micros = *cost};
    }
    if (status == 404)
        return NotReady {};
    const RouterError error = RouterError::bad_request(fmt::format("OpenRouter generation lookup HTTP {}", status));
    if (status == 429 || (status >= 500 && status <= 599)) {
        const auto header = opened->headers().find("retry-after");
        return Transient {.error = error, .retry_after = upstream::parse_retry_after(header)};
    }
    return Permanent {.error = error};
}

std::chrono::nanoseconds backoff_before(std::uint32_t attempt, const GenerationLookupPolicy& policy)
{
    // Before attempt k (from 2): base × 2^min(k − 2, 3).
    const std::uint32_t exponent = std::min<std::uint32_t>(attempt - 2, 3);
    return policy.backoff_base * (std::int64_t {1} << exponent);
}

void append_terminal(const OpenRouterUpstream& upstream, const CostLookupStart& start, zerudur_events::schema::EventPayload payload)
{
    auto appended = upstream.writer.append(std::move(payload), start.actor);
    if (!appended)
        platform::log::warn(kLogTarget, "failed to persist terminal cost-resolution event; Pending remains open",
                            {{"call_id", start.call_id}, {"generation_id", start.generation_id}, {"error", appended.error().to_string()}});
}

void abandon_permanently(const OpenRouterUpstream& upstream, const CostLookupStart& start, const RouterError& error)
{
    const std::string text = error.to_string();
    platform::log::warn(kLogTarget, "cost lookup failed permanently; emitting CostResolutionAbandoned",
                        {{"call_id", start.call_id}, {"generation_id", start.generation_id}, {"error", text}});
    persist_cost_abandoned(upstream.writer, start.call_id, start.actor, text);
}

} // namespace

std::string CostRecoveryError::to_string() const
{
    return fmt::format("event log read failed during cost-resolution recovery: {}", detail);
}

void fetch_generation_cost(const OpenRouterUpstream& upstream, const CostLookupStart& start, std::stop_token stop,
                           const GenerationLookupPolicy& policy)
{
    if (auto valid = sse::validate_generation_id(start.generation_id); !valid) {
        abandon_permanently(upstream, start, valid.error());
        return;
    }
    LookupOutcome last = NotReady {};
    std::uint32_t attempts = 0;
    for (std::uint32_t attempt = 1; attempt <= policy.attempts; ++attempt) {
        if (attempt > 1) {
            std::chrono::nanoseconds wait = backoff_before(attempt, policy);
            if (const auto* transient = std::get_if<Transient>(&last); transient != nullptr && transient->retry_after)
                wait = *transient->retry_after;
            // Shutting down: the Pending record stays open and boot recovery picks it up.
            if (!platform::sleep_for(std::chrono::duration_cast<platform::Deadline::Clock::duration>(wait), stop))
                return;
        }
        ++attempts;
        last = look_up_once(upstream, start.generation_id, stop);
        if (stop.stop_requested())
            return;
        if (const auto* priced = std::get_if<Priced>(&last)) {
            append_terminal(upstream, start,
                            zerudur_events::schema::CallCostResolved {.call_id = start.call_id, .cost_usd_micros = priced->cost_usd_micros});
            return;
        }
        if (const auto* permanent = std::get_if<Permanent>(&last)) {
            abandon_permanently(upstream, start, permanent->error);
            return;
        }
    }

    if (std::holds_alternative<NotReady>(last)) {
        const auto age_seconds = start.age ? std::chrono::duration_cast<std::chrono::seconds>(*start.age) : std::chrono::seconds {0};
        if (start.age && age_seconds >= kAbandonUnpublishedAfter) {
            const auto age_minutes = std::chrono::duration_cast<std::chrono::minutes>(*start.age).count();
            platform::log::warn(kLogTarget, "generation metadata still absent long after the call; settling as abandoned",
                                {{"call_id", start.call_id}, {"generation_id", start.generation_id}, {"age_minutes", age_minutes}});
            persist_cost_abandoned(upstream.writer, start.call_id, start.actor,
                                   fmt::format("generation metadata still absent {} minutes after the call ({} fresh attempts this boot); "
                                               "an aborted or never-billed generation publishes none",
                                               age_minutes, attempts));
            return;
        }
        platform::log::info(kLogTarget, "generation metadata not ready; Pending stays open for boot recovery",
                            {{"call_id", start.call_id}, {"generation_id", start.generation_id}, {"attempts", attempts}});
        return;
    }
    const auto& transient = std::get<Transient>(last);
    platform::log::warn(kLogTarget, "cost lookup exhausted its retry budget; Pending stays open for boot recovery",
                        {{"call_id", start.call_id}, {"generation_id", start.generation_id}, {"error", transient.error.to_string()}});
}

void spawn_cost_resolver(OpenRouterUpstream upstream, CostLookupStart start)
{
    BackgroundTasks* tasks = upstream.tasks;
    const std::string call_id = start.call_id;
    const std::string generation_id = start.generation_id;
    const bool spawned = tasks != nullptr
        && tasks->spawn("cost-resolver", [upstream = std::move(upstream), start = std::move(start)](std::stop_token stop) {
               try {
                   fetch_generation_cost(upstream, start, std::move(stop));
               } catch (...) {
                   platform::log::error(kLogTarget, "cost resolver task panicked; Pending row stays open until boot recovery re-spawns it",
                                        {{"call_id", start.call_id}, {"generation_id", start.generation_id},
                                         {"panic", platform::current_exception_text()}});
               }
           });
    if (!spawned)
        platform::log::warn(kLogTarget, "cost resolver not started (the router is shutting down); Pending stays open for boot recovery",
                            {{"call_id", call_id}, {"generation_id", generation_id}});
}

std::expected<std::size_t, CostRecoveryError> recover_pending_costs(zerudur_events::reader::EventReader& reader, const OpenRouterUpstream& upstream,
                                                                    std::chrono::system_clock::time_point now)
{
    struct Open {
        std::string generation_id;
        std::string actor;
        std::int64_t created_at_micros = 0;
    };
    // Ordered by call id so the restarts happen in a stable order.
    std::map<std::string, Open> open;
    auto visited = reader.for_each_event([&open](zerudur_events::reader::RowOutcome row) -> std::expected<zerudur_events::reader::VisitControl, zerudur_events::EventStoreError> {
        // A row this build cannot read carries no cost state it could act on.
        if (!row)
            return zerudur_events::reader::VisitControl::Continue;
        const auto& value = row->payload.value;
        if (const auto* pending = std::get_if<zerudur_events::schema::CostResolutionPending>(&value))
            open[pending->call_id] = Open {.generation_id = pending->generation_id, .actor = row->actor_id, .created_at_micros = row->created_at};
        else if (const auto* resolved = std::get_if<zerudur_events::schema::CallCostResolved>(&value))
            open.erase(resolved->call_id);
        else if (const auto* abandoned = std::get_if<zerudur_events::schema::CostResolutionAbandoned>(&value))
            open.erase(abandoned->call_id);
        return zerudur_events::reader::VisitControl::Continue;
    });
    if (!visited)
        return std::unexpected(CostRecoveryError {.detail = visited.error().to_string()});

    const auto now_micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    for (auto& [call_id, entry] : open) {
        const auto age = std::chrono::microseconds(std::max<std::int64_t>(now_micros - entry.created_at_micros, 0));
        platform::log::info(kLogTarget, "respawning cost resolver for unresolved Pending row",
                            {{"call_id", call_id}, {"generation_id", entry.generation_id}, {"actor_id", entry.actor},
                             {"age_minutes", std::chrono::duration_cast<std::chrono::minutes>(age).count()}});
        spawn_cost_resolver(upstream, CostLookupStart {.call_id = call_id,
                                                       .generation_id = entry.generation_id,
                                                       .actor = entry.actor,
                                                       .age = std::chrono::duration_cast<std::chrono::nanoseconds>(age)});
    }
    return open.size();
}

} // namespace zerudur_router::cost
