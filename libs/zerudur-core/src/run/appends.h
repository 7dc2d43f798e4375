// The one path by which the run loop writes to a session's own log, and the steps that close a run.
//
// Every run-loop event goes through `append_session_event` (or `append_session_events` for events
// that must be stored together): recorded under the session's actor id,
// with no idempotency key of its own (the store mints a fresh one, so a repeated append is never
// refused as a duplicate), and any store failure returned as `RunError::EventLog`. Appends are never
// retried. Only `finish_run` appends `run.finished`. All of it runs on the session's task and blocks
// until the log's writer has answered.
#pragma once

#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_end.h"
#include "zerudur_events/schema/payload.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_core::run {

inline constexpr std::string_view kUnruledAtEndRationale = "the session ended before the escalation was ruled";

[[nodiscard]] std::expected<EventSeq, RunError> append_session_event(AgentSession& session, zerudur_events::schema::EventPayload payload);
// Appends events that belong together (a tool call's result and what follows from it) in one
// transaction, in their order: a crash or a failure stores all of them or none. Their seqs, in order;
// an empty list appends nothing.
[[nodiscard]] std::expected<std::vector<EventSeq>, RunError> append_session_events(AgentSession& session,
                                                                                   std::vector<zerudur_events::schema::EventPayload> payloads);

// The `RunEnd` a recorded outcome stands for.
[[nodiscard]] RunEnd run_end_for(const zerudur_events::schema::RunOutcome& outcome);

// Rules every parked escalation Abort (as the zerudur), appends `run.finished` and tells the model
// the run is over. A failed append ends it at once: later rulings and `run.finished` are not written.
[[nodiscard]] std::expected<RunEnd, RunError> finish_run(zerudur_events::schema::RunOutcome outcome, AgentSession& session, RunId run_id);

// Hands the final answer and the child-report slots (taken, so they are consumed once) to the
// answer route, then closes the run as Completed.
[[nodiscard]] std::expected<RunEnd, RunError> finish_completed_run(std::optional<std::string> final_answer, AgentSession& session,
                                                                   AnswerRoute* route, RunId run_id);

// The outcome of a run the zerudur cancels on behalf of the session.
[[nodiscard]] zerudur_events::schema::RunOutcome make_cancelled_outcome(std::string_view actor_id);

// The park of a turn that had no unwritten output: records the interruption.
[[nodiscard]] std::expected<void, RunError> stash_on_park_without_output(AgentSession& session);

// Folds the log into the record at a (re)start: the parked escalations (every `escalation.parked`
// without a later `ruling.applied` for its seq), the awaiting-answer flag (a newest tool call
// without a result and a `user_question.posed`), the context usage. Returns the run id of the
// newest `run.started`, or the invariant "the log has no RunStarted to recover the run identity from".
[[nodiscard]] std::expected<RunId, RunError> recover_session_state(AgentSession& session);

// Whether the newest `run.finished` is newer than the newest `run.started` (both present).
[[nodiscard]] std::expected<bool, RunError> is_run_bracket_closed(AgentSession& session);

// The records that answer or end the turn of the `prompt.received` before them: the model's output
// (a text segment, a tool call, or the segment an operator's stop cut short), the turn's failure, a
// freeze awaiting a ruling (the ruling's redrive carries that turn on), and the run's close.
inline constexpr std::array<std::string_view, 6> kPromptAnsweringKinds = {
    "assistant.text.appended", "assistant.interrupted", "tool.use.appended", "turn.failed", "awaiting_human.entered", "run.finished",
};

// The log's newest `prompt.received` while it is still unanswered (no record of
// `kPromptAnsweringKinds` follows it); none otherwise. A restart has the session answer it.
[[nodiscard]] std::expected<std::optional<zerudur_events::schema::PromptReceived>, RunError> read_latest_prompt(AgentSession& session);

// The newest `tool.use.appended` when no result after it answers it.
[[nodiscard]] std::expected<std::optional<EventSeq>, RunError> find_unanswered_tool_uses(AgentSession& session);

// The one-line description of an escalation.
[[nodiscard]] std::string describe_escalation(const HumanEscalation& escalation);

} // namespace zerudur_core::run
