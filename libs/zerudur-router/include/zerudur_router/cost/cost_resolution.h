// The settling of every router call's cost, in integer micro-dollars, in the router's call journal.
//
// A call whose upstream reported `usage.cost` is priced at once (`settle_call_cost`). Otherwise its
// cost step (`resolve_call_cost`) either measures an xAI plan call as the drop of the plan's prepaid
// balance and journals `CallCostResolved`, or journals `CostResolutionPending` and starts a
// background OpenRouter generation lookup that closes the record later, or journals
// `CostResolutionAbandoned` with a reason of at most 200 bytes. A cost step never fails its caller:
// every outcome is a journal record or, when that append fails, one warning under
// `zerudur_router::cost_resolver`.
//
// Everything here blocks the calling thread (appends wait for the writer, the xAI step reads the
// billing); only the generation lookup runs on a task of its own, in the router's BackgroundTasks,
// and may finish after the call's session has ended. Records are appended without an idempotency
// key: the state of a call's cost is the fold of its records by `call_id` in sequence order.
#pragma once

#include "zerudur_router/cost/background_tasks.h"
#include "zerudur_router/cost/plan_sources.h"

#include "zerudur_core/model/router_error.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"

#include "platform/http_client.h"
#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/secret.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zerudur_router::cost {

using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::RouterError;
using zerudur_events::writer::EventWriterHandle;

inline constexpr std::size_t kAbandonReasonMaxBytes = 200;
inline constexpr std::uint32_t kGenerationLookupAttempts = 8;
// From this age on, generation metadata that is still absent is final.
inline constexpr std::chrono::seconds kAbandonUnpublishedAfter {1800};

// The built-in OpenRouter API base (https, no trailing slash); paths such as "/api/v1/generation"
// are appended to it.
[[nodiscard]] std::string_view openrouter_api_base();

// The host of an absolute http(s) URL, lower-cased, without port or brackets; ConfigError
// "invalid api_base_url: {}" when there is none.
[[nodiscard]] std::expected<std::string, RouterError> api_base_host(std::string_view base_url);

// What a generation lookup needs, and the journal it reports to.
struct OpenRouterUpstream {
    std::string base_url {};
    platform::HttpClient http_client {platform::general_client_options()};
    std::shared_ptr<const redozuv_ivadidad::SecretString> api_key {};
    EventWriterHandle writer;
    // Where lookups run; owned by the router, which outlives every upstream it builds.
    BackgroundTasks* tasks = nullptr;
};

// Checks the base before anything is sent with the key: ConfigError "invalid api_base_url: {}" when
// it does not parse, "api_base_url must use https" for another scheme, and "api_base_url host {} is
// not the OpenRouter API host" when its host is not `expected_host` (compared ignoring ASCII case).
[[nodiscard]] std::expected<OpenRouterUpstream, RouterError> make_openrouter_upstream(
    std::string base_url, std::string_view expected_host, platform::HttpClient http_client,
    std::shared_ptr<const redozuv_ivadidad::SecretString> api_key, EventWriterHandle writer, BackgroundTasks& tasks);

// Where the xAI cost step reads the plan's billing: the plan API's base URL and the client to send
// with. Production uses `production_xai_billing_access()`.
struct XaiBillingAccess {
    std::string base_url {};
    platform::HttpClient http_client {platform::general_client_options()};
};

[[nodiscard]] XaiBillingAccess production_xai_billing_access();

// The xAI plan's token source and usage observer, present only when both are registered.
struct XaiCostSources {
    std::shared_ptr<PlanTokenSource> token_source {};
    std::shared_ptr<PlanUsageObserver> usage_observer {};
};

// Everything a call's cost step needs, moved into `resolve_call_cost` once the call has ended.
struct CostResolutionEnv {
    EndpointKind endpoint_kind = EndpointKind::Openrouter;
    // The generation lookup's context, or why it could not be built (not used for xai_plan).
    std::expected<OpenRouterUpstream, RouterError> lookup {std::unexpected(RouterError {})};
    std::string call_id {};
    std::string actor {};
    // The journal the call was recorded in; receives the cost records.
    EventWriterHandle writer;
    std::optional<XaiCostSources> xai_sources {};
    std::optional<std::string> generation_id {};
    XaiBillingAccess xai_billing {};
};

// The start record of one generation lookup. `age` is absent for a fresh call and the time since
// the Pending record was written when boot recovery restarts it.
struct CostLookupStart {
    std::string call_id {};
    std::string generation_id {};
    std::string actor {};
    std::optional<std::chrono::nanoseconds> age {};
};

// Cost present: its micro-dollars (ParseError "invalid usage.cost" or "usage.cost overflow" fails
// the call; nothing is journalled). Cost absent: `resolve_cost_later`, then success with no cost.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, RouterError> settle_call_cost(
    std::optional<double> usage_cost_usd, OpenRouterUpstream upstream, std::string_view call_id, std::string_view actor,
    std::optional<std::string_view> generation_id);

// The generation path: abandons without a valid generation id; otherwise journals Pending and starts
// the lookup (or abandons with "failed to persist CostResolutionPending: {}" when that append fails).
void resolve_cost_later(OpenRouterUpstream upstream, std::string_view call_id, std::string_view actor,
                        std::optional<std::string_view> generation_id);

// Journals CostResolutionAbandoned with the reason cut to 200 bytes; a failed append is one warning.
void persist_cost_abandoned(const EventWriterHandle& writer, std::string_view call_id, std::string_view actor,
                            std::string_view reason);

// The cost step of a chat or auxiliary call that ended without a usage cost (failed or cancelled
// calls included): the xAI prepaid-balance method for xai_plan, the generation path otherwise.
void resolve_call_cost(CostResolutionEnv env, std::stop_token stop = {});

// The retry schedule of one lookup run: before attempt k (from 2) it waits the previous answer's
// Retry-After when it was 429 or 5xx and carried one, else base × 2^min(k − 2, 3).
struct GenerationLookupPolicy {
    std::uint32_t attempts = kGenerationLookupAttempts;
    std::chrono::nanoseconds backoff_base = std::chrono::milliseconds(250);
};

// One lookup run for one call (the body of the task `spawn_cost_resolver` starts). Journals
// CallCostResolved or CostResolutionAbandoned, or leaves the Pending record open for boot recovery.
void fetch_generation_cost(const OpenRouterUpstream& upstream, const CostLookupStart& start, std::stop_token stop,
                           const GenerationLookupPolicy& policy = {});

// Starts `fetch_generation_cost` on the upstream's BackgroundTasks and returns at once. A panic of the
// task is logged and leaves the Pending record open.
void spawn_cost_resolver(OpenRouterUpstream upstream, CostLookupStart start);

struct CostRecoveryError {
    std::string detail {};
    // "event log read failed during cost-resolution recovery: {}"
    [[nodiscard]] std::string to_string() const;
};

// Boot scan of the router's journal: restarts one lookup per Pending record that no later Resolved or
// Abandoned record of the same call closes, with the record's actor and age. Returns how many.
[[nodiscard]] std::expected<std::size_t, CostRecoveryError> recover_pending_costs(
    zerudur_events::reader::EventReader& reader, const OpenRouterUpstream& upstream,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace zerudur_router::cost
