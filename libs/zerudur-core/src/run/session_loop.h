// The session loop: between a run's start and its end, it takes the session's inputs one at a time
// (the bracket's first input, then the inbound queue), decides for each what to do (run a turn, apply
// a ruling, record the user's answer to a posed question, apply an operator's design edit, switch or
// compact the model, or set the input aside), tells the sender how it went, and waits for the next.
//
// It ends when the run ends: closed (`finish_run`), hibernated with the run still open (`Suspended`),
// frozen awaiting a ruling, or a step failed (`RunError`). Runs on the session's own task with the
// session record and the inbound queue held for its whole length.
#pragma once

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/turn_flow.h"

#include <expected>
#include <optional>
#include <string_view>

namespace zerudur_core::run {

inline constexpr std::string_view kParkedMailPanicText = "the parked-mail tail check blocking task panicked";
inline constexpr std::string_view kNoUnansweredQuestionText = "awaiting a user answer but the parked session has no unanswered question call";
inline constexpr std::string_view kOperatorAwayText = "operator is away, continue if able";

// A message already on the log that no turn answered (a crash cut its turn short): the loop's first
// pass serves it with a turn over the log as it stands, unless a turn input already waits in the
// queue, whose turn reads the same log and so answers it too.
struct UnansweredPrompt {
    zerudur_events::schema::PromptReceived prompt;
};

// The loop. `args.answer_route` is set for a child whose parent waits for its final answer: the run
// then completes as soon as a turn yields.
[[nodiscard]] std::expected<RunEnd, RunError> session_loop(std::optional<ingress::IngressItem> first_input, AgentSession& session,
                                                           ingress::SessionIngress& ingress, const platform::CancellationToken& cancel,
                                                           const TurnArgs& args, std::optional<UnansweredPrompt> unanswered = std::nullopt);

// The reply an input's sender receives for a turn outcome: the answer or the parked escalation's text
// as taken up; an ended turn or a refused ruling as the refusal text.
[[nodiscard]] ingress::IngressReply reply_for(const TurnOutcome& outcome);

// Sends the outcome on the reply, if any; a sender that has gone away is ignored.
void send_outcome(std::optional<ingress::ReplySender>& reply, const TurnOutcome& outcome);
// The text reply and the whole outcome, to whichever of them the item carries.
void send_outcome(ingress::IngressItem& item, const TurnOutcome& outcome);

// Tells the ruler (through the notifier, when the session has one), then sends on the reply.
void report_turn_outcome(const RulerProvenance& ruler, SessionNotifier* notifier, std::optional<ingress::ReplySender>& reply,
                         const TurnOutcome& outcome);

// Whether `bus.agent_message` events arrived after the projected-through seq.
[[nodiscard]] std::expected<bool, RunError> parked_mail_tail_check(AgentSession& session);

// Opens an input as the turn's input: records it as `prompt.received`.
[[nodiscard]] std::expected<void, RunError> open_turn_input(AgentSession& session, std::string body,
                                                            zerudur_events::schema::PromptSource source,
                                                            std::vector<std::string> client_refs, std::optional<std::int64_t> sent_at);

// The answers to a posed question: blankness, coverage and the tool-result text the model reads.
[[nodiscard]] bool is_answer_set_blank(const std::vector<zerudur_events::schema::UserAnswer>& answers);
[[nodiscard]] bool check_answers_cover_questions(const std::vector<zerudur_events::schema::UserQuestion>& questions,
                                                 const std::vector<zerudur_events::schema::UserAnswer>& answers);
[[nodiscard]] std::string render_user_answer(const std::vector<zerudur_events::schema::UserQuestion>& questions,
                                             const std::vector<zerudur_events::schema::UserAnswer>& answers);

} // namespace zerudur_core::run
