// One turn of a session: from an input to the point where the session loop takes over again. The
// turn calls the model, runs the tool calls it asks for, calls it again with their results, and so on,
// until the model answers without tool calls, the operator's stop parks the session, a call is
// escalated or poses a question, a model call fails for good, or the run is cancelled and closed.
//
// `enter_turn` is the entry every caller uses; it also tells the rulers whose rulings the turn
// carried out how it ended. Everything runs on the session's own task with the record held
// exclusively; the per-turn projection runs on the blocking pool, raced against the stop.
#pragma once

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "run/model_call/model_call.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/turn_flow.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace zerudur_core::run {

inline constexpr std::string_view kProjectionPanicText = "the per-turn projection blocking task panicked";
inline constexpr std::uint32_t kMaxTurnRetries = 3;

[[nodiscard]] std::expected<TurnFlow, RunError> enter_turn(AgentSession& session, const platform::CancellationToken& cancel,
                                                           const TurnArgs& args, ingress::SessionIngress* ingress, const platform::CancellationToken& stop);

[[nodiscard]] std::expected<TurnFlow, RunError> run_turn(AgentSession& session, const platform::CancellationToken& cancel,
                                                         const TurnArgs& args, ingress::SessionIngress* ingress, const platform::CancellationToken& stop);

// Records a changed context usage in the log and on the model.
[[nodiscard]] std::expected<void, RunError> flush_context_usage(AgentSession& session);

// Appends `turn.failed`; `Failed` with the reason.
[[nodiscard]] std::expected<TurnFlow, RunError> append_turn_failed(const model_call::ModelCallFailure& failure, AgentSession& session);

// The newest parked escalation newer than `before` (any, when absent), with its description.
[[nodiscard]] std::optional<std::pair<EventSeq, std::string>> summarize_parked_escalations(const AgentSession& session,
                                                                                          std::optional<EventSeq> before);

// What a ruler or requester is told about a turn that ended with `flow`.
[[nodiscard]] TurnOutcome build_park_reason(const AgentSession& session, const TurnFlow& flow, std::optional<EventSeq> before);

// The streamed model call's view of the session record: it reads and updates the record's context
// fields in place. `append` and `is_context_overflow` must outlive the returned value.
[[nodiscard]] model_call::ModelCallSession model_call_session(AgentSession& session, const model_call::AppendSessionEvent& append,
                                                              const model_call::ContextOverflowTest& is_context_overflow);

// "wall-clock liveness backstop fired: no model event within {} ({} retries exhausted)".
[[nodiscard]] std::string liveness_backstop_text(std::chrono::nanoseconds window);

} // namespace zerudur_core::run
