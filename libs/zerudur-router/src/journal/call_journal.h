// The call journal: the fixed trail every model call leaves in the router's journal log.
//
// A chat call appends `llm.call.started` before its request goes out and then exactly one terminal
// event (completed, failed or cancelled). Budgets, spend caps and the cost display are folded from
// this trail, so its order and the one-terminal rule are part of the contract. The rule is kept by
// the store, not by us: every terminal event is appended with an idempotency seed derived from the
// call id, and the store refuses a second event with the same seed, whichever of two racing writers
// comes second. Every step here blocks on the journal writer's queue and may run on any thread.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/call_usage.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_events/error.h"
#include "zerudur_events/idempotency.h"
#include "zerudur_events/schema/model_call.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/router/hooks.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::journal {

using zerudur_core::model::CallUsage;
using zerudur_core::model::RouterError;
using zerudur_events::EventSeq;
using zerudur_events::EventStoreError;
using zerudur_events::writer::EventWriterHandle;

inline constexpr std::string_view kTerminalGuardLabel = "llm-call-terminal";

// Where a terminal or audit append was made; for the log line only.
inline constexpr std::string_view kContextNetwork = "llm.network";
inline constexpr std::string_view kContextUpstreamHttp = "llm.upstream_http";
inline constexpr std::string_view kContextSseParse = "llm.sse_parse";
inline constexpr std::string_view kContextNoDone = "llm.no_done";
inline constexpr std::string_view kContextToolCalls = "llm.tool_calls";
inline constexpr std::string_view kContextCompletedPersistFailed = "llm.completed_persist_failed";
inline constexpr std::string_view kContextCancelled = "llm.cancelled";
inline constexpr std::string_view kContextNativeSearchAudit = "web_search.native_audit";

// Runs a call's cost step (resolving what the provider billed) once its terminal event is settled;
// given the upstream generation id when the stream carried one.
using CostStep = std::move_only_function<void(std::optional<std::string> generation_id)>;

using AppendResult = std::expected<EventSeq, EventStoreError>;

// The seed of every terminal event of the call: at most one of them lands per call id and log.
[[nodiscard]] zerudur_events::IdempotencySeed new_call_terminal_guard(std::string_view call_id);

// A finish the stream never reported, or one outside the four named ones, is journalled as Error.
[[nodiscard]] zerudur_events::schema::FinishReason journal_finish_reason(std::optional<zerudur_core::model::FinishReason> reason);

// Appends `llm.call.started`; a refused append becomes EventLog with the store's display text.
[[nodiscard]] std::expected<void, RouterError> journal_call_started(const EventWriterHandle& writer,
                                                                    zerudur_events::schema::LlmCallStarted started,
                                                                    std::string actor);

// `llm.call.failed` with the error's journal summary, whether its kind may be retried, and the usage
// the call reported before it failed, if any.
[[nodiscard]] AppendResult persist_call_failed(const EventWriterHandle& writer, std::string_view call_id, std::string actor,
                                               const RouterError& error, const std::optional<CallUsage>& usage = std::nullopt);
[[nodiscard]] AppendResult persist_call_cancelled(const EventWriterHandle& writer, std::string_view call_id, std::string actor);
[[nodiscard]] AppendResult persist_call_completed(const EventWriterHandle& writer, std::string_view call_id, std::string actor,
                                                  zerudur_events::schema::FinishReason finish, const CallUsage& usage);
// `web.search.performed`, unguarded: it is an audit record, not a terminal.
[[nodiscard]] AppendResult persist_native_citations(const EventWriterHandle& writer, std::string_view call_id, std::string actor,
                                                    std::vector<zerudur_events::schema::UrlCitation> citations);

// Nothing on success; a debug line for a suppressed duplicate terminal; a warning otherwise.
void log_terminal_persist_result(const AppendResult& result, std::string_view context, std::string_view call_id);

// Fills in what a finished call cost where the stream itself cannot say: zero for plans paid by
// subscription, the plan credits a metered plan's meter settles from the answer's balance reading.
// OpenRouter usage is left as the stream reported it.
void apply_plan_accounting(redozuv_ivadidad::EndpointKind kind, PlanUsageObserver* meter,
                           std::optional<std::uint64_t> balance_reading, CallUsage& usage);

} // namespace zerudur_router::journal
