// The two points where a turn meets the person or agent it serves outside the model's own output:
// opening an input as the turn's input, and posing the questions an AskUserQuestion call asked.
//
// Opening refreshes the session's model, makes the input the carried input, records it as
// `prompt.received` and lets the session's frame enricher add material before the first model
// call. Posing gives each question its identifier, records the batch as `user_question.posed` and
// leaves the session awaiting the answer; the session loop later records the answer as the call's
// result. Both run on the session's task with the record held exclusively.
#pragma once

#include "platform/cancellation.h"
#include "vaziror_ururu/tool.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/model_call/frame_enricher.h"
#include "zerudur_core/run/turn_flow.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_core::run::steps {

struct TurnInput {
    std::string body {};
    zerudur_events::schema::PromptSource source {};
    std::vector<std::string> client_refs {};
    std::optional<std::int64_t> sent_at_epoch_micros {};
};

// Asks the session's frame enricher, when it has one, about `point` and records what it gave (its
// events appended, its messages queued for the next model call). With a cancel token that has fired
// (before the enricher is asked, or while it works) the enrichment is dropped. The continue-now flag.
[[nodiscard]] std::expected<bool, RunError> consult_session_enricher(AgentSession& session, const model_call::EnrichmentPoint& point,
                                                                     const platform::CancellationToken* cancel);
// Only the asking half: what the enricher gave, for a caller that stores its events together with
// its own (then queues its messages with `queue_enrichment_messages`). Nothing without an enricher
// or when the cancel token fired.
[[nodiscard]] std::optional<model_call::Enrichment> ask_session_enricher(AgentSession& session, const model_call::EnrichmentPoint& point,
                                                                         const platform::CancellationToken* cancel);

// Opens `input` as the turn's input. An append error is returned before the enricher is asked.
[[nodiscard]] std::expected<void, RunError> open_turn_input(AgentSession& session, TurnInput input,
                                                            const platform::CancellationToken* cancel);

// "{seq}.{index}": the identifier of the question at `index` of the batch the call at `seq` posed.
[[nodiscard]] std::string format_question_id(EventSeq tool_use_seq, std::size_t index);

// The one question's prompt, or "{} questions for the user: {}" with the count and the first prompt.
[[nodiscard]] std::string summarize_posed_questions(const std::vector<zerudur_events::schema::UserQuestion>& questions);

// Poses the questions of an AskUserQuestion call recorded at `tool_use_seq`. No tool result is
// appended; the session awaits the answer. An empty batch is answered with the "empty_questions"
// result and the turn goes on; a batch that cannot be read back is a loop-invariant error.
[[nodiscard]] std::expected<ToolFlow, RunError> post_questions(AgentSession& session, EventSeq tool_use_seq,
                                                               const vaziror_ururu::ToolCallError& posed);

} // namespace zerudur_core::run::steps
