#include "run/session_loop.h"
#include "run/job_reader.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "run/appends.h"
#include "run/dispatch.h"
#include "run/ingress_wait.h"
#include "run/model_call/model_call.h"
#include "run/steps/turn_input.h"
#include "run/turn.h"
#include "platform/time.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;
using ingress::IngressItem;
using ingress::SessionIngress;

namespace {

using LoopResult = std::expected<RunEnd, RunError>;

TurnOutcome ended(std::string_view reason) { return TurnOutcome {TurnOutcome::Ended {std::string(reason)}}; }

std::expected<void, RunError> park_without_output(AgentSession& session)
{
    const model_call::AppendSessionEvent append = [&session](schema::EventPayload payload) {
        return session.components.writer.append(std::move(payload), session.components.actor_id);
    };
    auto stashed = model_call::stash_on_park(append, session.components.observer_sink.get(), {});
    if (!stashed.has_value())
        return std::unexpected(RunError::from_event_log(std::move(stashed).error()));
    return {};
}

// After a turn of an input or a ruling: the model hears about a compaction left pending, and the
// session awaits an answer exactly when the turn posed a question.
void settle_after_turn(AgentSession& session, const TurnFlow& flow)
{
    const auto& context = session.state.context;
    if (context.boundary_requested || context.notice_armed != 0 || context.usage_changed) {
        if (flow.is<TurnFlow::Failed>())
            session.components.model->report_compaction_state(model::CompactionState::NoBoundary);
        else if (flow.is<TurnFlow::Stopped>())
            session.components.model->report_compaction_state(model::CompactionState::Stopped);
    }
    session.state.awaiting_answer = flow.is<TurnFlow::QuestionPosed>();
}

// At an operator stop a switch armed for the next boundary is given up.
void abandon_pending_binding_switch(AgentSession& session)
{
    session.state.context.boundary_requested = false;
    session.state.binding_switch_armed = false;
}

std::string describe_answer(const schema::UserAnswer& answer)
{
    std::vector<std::string> parts;
    if (!answer.selected.empty())
        parts.push_back(fmt::format("selected: {}", fmt::join(answer.selected, ", ")));
    if (answer.free_text.has_value()) {
        const auto trimmed = platform::trim_unicode_whitespace(*answer.free_text);
        if (!trimmed.empty())
            parts.push_back(fmt::format("also said: {}", trimmed));
    }
    if (parts.empty())
        return "dismissed without choosing an option";
    return fmt::format("{}", fmt::join(parts, "; "));
}

const schema::UserQuestion* find_question(const std::vector<schema::UserQuestion>& questions, std::string_view id)
{
    for (const auto& question : questions)
        if (question.question_id == id)
            return &question;
    return nullptr;
}

struct Loop {
    AgentSession& session;
    SessionIngress& ingress;
    const platform::CancellationToken& cancel;
    const TurnArgs& args;
    platform::CancellationToken token_a;
    platform::CancellationToken token_b;
    bool skip_checks = false;
    std::optional<IngressItem> first;
    std::optional<UnansweredPrompt> unanswered;

    RunSteps& steps() { return *session.components.steps; }

    // A step's `RunEnd`: queued inputs are stashed when the run froze, and the end is returned.
    LoopResult end_with(RunEnd end, std::optional<IngressItem> leading = std::nullopt)
    {
        KV_TRY(stash_inputs_on_freeze(std::move(leading), end, ingress, session));
        return end;
    }

    LoopResult close(schema::RunOutcome outcome) { return finish_run(std::move(outcome), session, args.run_id); }

    LoopResult suspend(std::optional<IngressItem> leading)
    {
        KV_TRY(stash_queued_inputs(std::move(leading), ingress, session));
        return RunEnd {RunEnd::Suspended {}};
    }

    // Binding checks at the start of a pass; a `RunEnd` when they ended the run.
    std::expected<std::optional<RunEnd>, RunError> binding_checks()
    {
        BindingStep step = StepContinue {};
        bool ran = false;
        if (!session.state.awaiting_answer && session.state.binding_switch_armed) {
            step = KV_TRY(steps().activate_armed_binding_switch(session, args, cancel, ingress));
            ran = true;
        }
        if (!ran || std::holds_alternative<StepContinue>(step))
            step = KV_TRY(steps().activate_pending_binding_change(session, args, cancel, ingress));
        if (std::holds_alternative<StepStopped>(step))
            skip_checks = true;
        if (auto* end = std::get_if<RunEnd>(&step))
            return std::optional<RunEnd>(std::move(*end));
        return std::optional<RunEnd> {};
    }

    // Either the next input, or the loop's result when the wait ended the run.
    std::expected<std::variant<IngressItem, RunEnd, std::monostate>, RunError> take_input()
    {
        using Taken = std::variant<IngressItem, RunEnd, std::monostate>;
        if (first.has_value()) {
            IngressItem item = std::move(*first);
            first.reset();
            return Taken {std::move(item)};
        }
        if (!session.state.awaiting_answer) {
            ingress.mark_idle();
            if (KV_TRY(parked_mail_tail_check(session)))
                ingress.shared()->wake_if_idle();
        }
        IdleInput idle = wait_for_idle_input(ingress, !session.state.awaiting_answer, session.components.background_jobs);
        if (auto* item = std::get_if<IdleItem>(&idle)) {
            if (item->synthesized && !KV_TRY(parked_mail_tail_check(session)))
                return Taken {std::monostate {}};
            return Taken {std::move(item->item)};
        }
        if (std::holds_alternative<IdleNotified>(idle))
            return Taken {std::monostate {}};
        if (cancel.is_cancelled())
            return Taken {KV_TRY(close(make_cancelled_outcome(session.components.actor_id)))};
        if (token_a.is_cancelled() || token_b.is_cancelled())
            return Taken {KV_TRY(suspend(std::nullopt))};
        return Taken {KV_TRY(close(schema::RunOutcome {schema::RunOutcome::Completed {}}))};
    }

    // J: what follows a turn of a `Turn` or `Steer` input. A `RunEnd` ends the loop.
    std::expected<std::optional<RunEnd>, RunError> after_turn(TurnFlow flow, IngressItem& item, std::optional<EventSeq> before)
    {
        settle_after_turn(session, flow);
        if (auto* yielded = std::get_if<TurnFlow::Yielded>(&flow.value)) {
            if (auto parked = summarize_parked_escalations(session, before)) {
                send_outcome(item, TurnOutcome {TurnOutcome::ParkedOnEscalation {.text = parked->second, .escalation_seq = parked->first}});
                return std::optional<RunEnd> {};
            }
            if (args.answer_route != nullptr)
                return std::optional<RunEnd>(KV_TRY(finish_completed_run(std::move(yielded->answer), session, args.answer_route, args.run_id)));
            send_outcome(item, TurnOutcome {TurnOutcome::Answered {yielded->answer}});
            return std::optional<RunEnd> {};
        }
        if (auto* finished = std::get_if<TurnFlow::Finished>(&flow.value)) {
            send_outcome(item, ended(describe_run_end(finished->end)));
            return std::optional<RunEnd>(KV_TRY(end_with(std::move(finished->end))));
        }
        if (auto* failed = std::get_if<TurnFlow::Failed>(&flow.value)) {
            send_outcome(item, ended(failed->reason));
        } else if (auto* escalated = std::get_if<TurnFlow::Escalated>(&flow.value)) {
            send_outcome(item, TurnOutcome {TurnOutcome::ParkedOnEscalation {.text = escalated->text,
                                                                                   .escalation_seq = find_latest_parked_escalation_seq(session)}});
        } else if (flow.is<TurnFlow::QuestionPosed>()) {
            send_outcome(item, ended(kParkedAwaitingAnswerText));
        } else {
            send_outcome(item, ended(kStoppedByOperatorText));
            abandon_pending_binding_switch(session);
            skip_checks = true;
        }
        return std::optional<RunEnd> {};
    }

    // E: a turn for a `Turn` or `Steer` input.
    std::expected<std::optional<RunEnd>, RunError> turn_for_input(IngressItem item)
    {
        BindingStep activation = KV_TRY(steps().activate_pending_binding_change(session, args, cancel, ingress));
        if (auto* end = std::get_if<RunEnd>(&activation)) {
            if (item.reply.has_value() || item.outcome.has_value())
                send_outcome(item, ended(describe_run_end(*end)));
            else
                ingress.stash(std::move(item));
            return std::optional<RunEnd>(KV_TRY(end_with(std::move(*end))));
        }
        platform::CancellationToken stop = ingress.arm_stop();
        if (session.components.handoff_source) {
            auto handoff = session.components.handoff_source->take_pending_handoff(*session.components.reader);
            if (handoff.has_value() && !KV_TRY(steps().perform_compaction(session, std::move(*handoff), stop))) {
                KV_TRY(append_session_event(session, schema::PromptReceived {.source = item.source,
                                                                             .body = item.text,
                                                                             .client_refs = item.references,
                                                                             .sent_at_epoch_micros = static_cast<std::int64_t>(item.created_at)}));
                KV_TRY(park_without_output(session));
                send_outcome(item, ended(kStoppedByOperatorText));
                skip_checks = true;
                return std::optional<RunEnd> {};
            }
        }
        const auto before = find_latest_parked_escalation_seq(session);
        KV_TRY(steps::open_turn_input(session,
                                      steps::TurnInput {.body = item.text,
                                                        .source = item.source,
                                                        .client_refs = item.references,
                                                        .sent_at_epoch_micros = static_cast<std::int64_t>(item.created_at)},
                                      &cancel));
        TurnFlow flow = KV_TRY(enter_turn(session, cancel, args, &ingress, stop));
        session.components.binding->clear_cached_binding();
        return after_turn(std::move(flow), item, before);
    }

    // F: a ruling.
    std::expected<std::optional<RunEnd>, RunError> ruling(IngressItem item)
    {
        platform::CancellationToken stop = ingress.arm_stop();
        RulingOutcome outcome = KV_TRY(steps().apply_escalation_ruling(session, cancel, stop, item));
        SessionNotifier* notifier = session.components.notifier.get();
        if (auto* refused = std::get_if<RulingOutcome::Refused>(&outcome.value)) {
            send_outcome(item, TurnOutcome {TurnOutcome::Refused {.escalation_seq = refused->escalation_seq, .reason = refused->reason}});
            return std::optional<RunEnd> {};
        }
        if (auto* reescalated = std::get_if<RulingOutcome::Reescalated>(&outcome.value)) {
            report_turn_outcome(reescalated->ruler, notifier, item.reply,
                                TurnOutcome {TurnOutcome::ParkedOnEscalation {.text = fmt::format("{}", reescalated->description),
                                                                             .escalation_seq = reescalated->escalation_seq}});
            return std::optional<RunEnd> {};
        }
        if (auto* stopped = std::get_if<RulingOutcome::Stopped>(&outcome.value)) {
            KV_TRY(park_without_output(session));
            report_turn_outcome(stopped->ruler, notifier, item.reply, ended(kStoppedByOperatorText));
            skip_checks = true;
            return std::optional<RunEnd> {};
        }
        if (auto* cancelled = std::get_if<RulingOutcome::Cancelled>(&outcome.value)) {
            RunEnd end = KV_TRY(close(make_cancelled_outcome(session.components.actor_id)));
            report_turn_outcome(cancelled->ruler, notifier, item.reply, ended(describe_run_end(end)));
            return std::optional<RunEnd>(KV_TRY(end_with(std::move(end))));
        }
        if (auto* posed = std::get_if<RulingOutcome::QuestionPosed>(&outcome.value)) {
            report_turn_outcome(posed->ruler, notifier, item.reply, ended(kParkedAwaitingAnswerText));
            return std::optional<RunEnd> {};
        }

        auto& answered = std::get<RulingOutcome::Answered>(outcome.value);
        const auto before = find_latest_parked_escalation_seq(session);
        std::optional<std::string> accountable;
        if (const auto* agent = std::get_if<RulerProvenance::Agent>(&answered.ruler.value))
            accountable = agent->handle;
        schema::PromptSource notice_source {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::EscalationNotice, .accountable_agent = accountable}};
        KV_TRY(steps::open_turn_input(
            session, steps::TurnInput {.body = answered.text, .source = std::move(notice_source), .client_refs = {}, .sent_at_epoch_micros = std::nullopt},
            &cancel));
        TurnFlow flow = KV_TRY(enter_turn(session, cancel, args, &ingress, stop));
        session.components.binding->clear_cached_binding();
        settle_after_turn(session, flow);

        if (args.answer_route != nullptr && flow.is<TurnFlow::Yielded>() && !summarize_parked_escalations(session, before).has_value()) {
            send_outcome(item, build_park_reason(session, flow, before));
            auto answer = std::get<TurnFlow::Yielded>(flow.value).answer;
            return std::optional<RunEnd>(KV_TRY(finish_completed_run(std::move(answer), session, args.answer_route, args.run_id)));
        }
        report_turn_outcome(answered.ruler, notifier, item.reply, build_park_reason(session, flow, before));
        if (auto* finished = std::get_if<TurnFlow::Finished>(&flow.value))
            return std::optional<RunEnd>(KV_TRY(end_with(std::move(finished->end))));
        if (flow.is<TurnFlow::Stopped>())
            skip_checks = true;
        return std::optional<RunEnd> {};
    }

    // G: the user's answer to the posed question.
    std::expected<std::optional<RunEnd>, RunError> answer(IngressItem item)
    {
        const auto& answers = std::get<ingress::AnswersKind>(item.kind).answers;
        auto question_call = KV_TRY(find_unanswered_tool_uses(session));
        if (!question_call.has_value())
            return std::unexpected(RunError::cannot_resume(kNoUnansweredQuestionText));
        auto posed = session.components.reader->latest_of_kind("user_question.posed");
        if (!posed.has_value())
            return std::unexpected(RunError::from_event_log(std::move(posed).error()));
        if (!posed->has_value())
            return std::optional<RunEnd> {};
        const auto* questions = std::get_if<schema::UserQuestionPosed>(&(*posed)->payload.value);
        if (questions == nullptr || !check_answers_cover_questions(questions->questions, answers))
            return std::optional<RunEnd> {};

        const auto* zerudur = std::get_if<schema::PromptSource::Zerudur>(&item.source.value);
        std::string result_text = zerudur != nullptr && zerudur->reason == schema::ZerudurReason::QuestionTimeout
            ? std::string(kOperatorAwayText)
            : render_user_answer(questions->questions, answers);
        const bool blank = is_answer_set_blank(answers);
        ingress.requeue_front();
        KV_TRY(append_session_event(session, schema::UserAnswerReceived {.source = item.source, .answers = answers, .answered_at_epoch_micros = platform::now_epoch_micros()}));
        KV_TRY(append_result_text(session, *question_call, std::move(result_text), std::nullopt));
        session.state.awaiting_answer = false;
        if (blank)
            return std::optional<RunEnd> {};

        platform::CancellationToken stop = ingress.arm_stop();
        TurnArgs without_route = args;
        without_route.answer_route = nullptr;
        TurnFlow flow = KV_TRY(enter_turn(session, cancel, without_route, &ingress, stop));
        session.components.binding->clear_cached_binding();
        if (auto* finished = std::get_if<TurnFlow::Finished>(&flow.value))
            return std::optional<RunEnd>(KV_TRY(end_with(std::move(finished->end))));
        if (flow.is<TurnFlow::Stopped>())
            skip_checks = true;
        return std::optional<RunEnd> {};
    }

    // I: a model-binding change or a compaction request.
    std::expected<std::optional<RunEnd>, RunError> binding_input(IngressItem item)
    {
        BindingStep step = item.is_model_change() ? KV_TRY(steps().switch_model_binding(session, std::move(item), args, cancel, ingress))
                                                  : KV_TRY(steps().compact_on_request(session, args, cancel, ingress));
        if (std::holds_alternative<StepStopped>(step))
            skip_checks = true;
        if (auto* end = std::get_if<RunEnd>(&step))
            return std::optional<RunEnd>(KV_TRY(end_with(std::move(*end))));
        return std::optional<RunEnd> {};
    }

    std::expected<std::optional<RunEnd>, RunError> handle(IngressItem item)
    {
        const auto& kind = item.kind;
        const bool is_turn = std::holds_alternative<ingress::MessageKind>(kind) || std::holds_alternative<ingress::InterruptKind>(kind);
        const bool is_rule = std::holds_alternative<ingress::RulingKind>(kind);
        if (std::holds_alternative<ingress::DesignWriteBackKind>(kind)) {
            KV_TRY(steps().apply_design_write_back(session, std::move(item)));
            return std::optional<RunEnd> {};
        }
        if (session.state.awaiting_answer) {
            if (std::holds_alternative<ingress::AnswersKind>(kind))
                return answer(std::move(item));
            if ((is_turn || is_rule) && (item.reply.has_value() || item.outcome.has_value())) {
                send_outcome(item, ended(kParkedAwaitingAnswerText));
                return std::optional<RunEnd> {};
            }
            ingress.stash(std::move(item));
            return std::optional<RunEnd> {};
        }
        if (is_turn)
            return turn_for_input(std::move(item));
        if (is_rule)
            return ruling(std::move(item));
        if (std::holds_alternative<ingress::ModelChangeKind>(kind) || std::holds_alternative<ingress::CompactionRequestKind>(kind))
            return binding_input(std::move(item));
        // An answer with no question outstanding, and a binding consult outside a switch, are dropped.
        return std::optional<RunEnd> {};
    }

    // Whether a turn input is already queued; what the channel holds is moved to the front queue,
    // in order, so the wait takes it first.
    bool turn_input_queued()
    {
        while (true) {
            auto waiting = ingress.receiver().try_recv();
            if (!waiting.has_value())
                break;
            ingress.pending().push_back(std::move(*waiting));
        }
        for (const auto& item : ingress.pending())
            if (item.is_message() || item.is_interrupt())
                return true;
        return false;
    }

    // The turn of a message the log holds unanswered: no second `prompt.received` (the message is
    // recorded once), and nobody waits for the reply, whose answer reaches the log only.
    std::expected<std::optional<RunEnd>, RunError> serve_unanswered(UnansweredPrompt pending)
    {
        IngressItem item = ingress::make_item(ingress::MessageKind {}, pending.prompt.source, pending.prompt.body);
        BindingStep activation = KV_TRY(steps().activate_pending_binding_change(session, args, cancel, ingress));
        if (auto* end = std::get_if<RunEnd>(&activation))
            return std::optional<RunEnd>(KV_TRY(end_with(std::move(*end))));
        platform::CancellationToken stop = ingress.arm_stop();
        session.components.binding->refresh_binding();
        session.state.carried_input = pending.prompt.body;
        const auto before = find_latest_parked_escalation_seq(session);
        TurnFlow flow = KV_TRY(enter_turn(session, cancel, args, &ingress, stop));
        session.components.binding->clear_cached_binding();
        return after_turn(std::move(flow), item, before);
    }

    LoopResult run()
    {
        while (true) {
            if (token_b.is_cancelled() && !cancel.is_cancelled())
                return suspend(std::exchange(first, std::nullopt));
            if (!skip_checks) {
                if (auto end = KV_TRY(binding_checks()))
                    return end_with(std::move(*end), std::exchange(first, std::nullopt));
            }
            if (auto pending = std::exchange(unanswered, std::nullopt); pending.has_value() && !first.has_value() && !turn_input_queued()
                && !session.state.awaiting_answer) {
                skip_checks = false;
                if (auto end = KV_TRY(serve_unanswered(std::move(*pending))))
                    return std::move(*end);
                continue;
            }
            auto taken = KV_TRY(take_input());
            if (auto* end = std::get_if<RunEnd>(&taken))
                return std::move(*end);
            if (std::holds_alternative<std::monostate>(taken))
                continue;
            skip_checks = false;
            if (auto end = KV_TRY(handle(std::move(std::get<IngressItem>(taken)))))
                return std::move(*end);
        }
    }
};

} // namespace

ingress::IngressReply reply_for(const TurnOutcome& outcome)
{
    if (const auto* answered = std::get_if<TurnOutcome::Answered>(&outcome.value))
        return answered->answer.value_or("");
    if (const auto* parked = std::get_if<TurnOutcome::ParkedOnEscalation>(&outcome.value))
        return parked->text;
    if (const auto* refused = std::get_if<TurnOutcome::Refused>(&outcome.value))
        return std::unexpected(refused->reason);
    return std::unexpected(std::get<TurnOutcome::Ended>(outcome.value).reason);
}

void send_outcome(std::optional<ingress::ReplySender>& reply, const TurnOutcome& outcome)
{
    if (!reply.has_value())
        return;
    // A requester that stopped listening is not an error.
    (void)std::move(*reply).send(reply_for(outcome));
    reply.reset();
}

void send_outcome(IngressItem& item, const TurnOutcome& outcome)
{
    send_outcome(item.reply, outcome);
    if (!item.outcome.has_value())
        return;
    // A requester that stopped listening is not an error.
    (void)std::move(*item.outcome).send(outcome);
    item.outcome.reset();
}

void report_turn_outcome(const RulerProvenance& ruler, SessionNotifier* notifier, std::optional<ingress::ReplySender>& reply,
                         const TurnOutcome& outcome)
{
    if (notifier != nullptr)
        notifier->report_to_ruler(ruler, outcome);
    send_outcome(reply, outcome);
}

std::expected<bool, RunError> parked_mail_tail_check(AgentSession& session)
{
    const EventSeq after = session.state.projected_through;
    auto found = model_call::observe_blocking_step(*session.components.blocking_pool, platform::CancellationToken::never(), kParkedMailPanicText,
                                                   [log_path = session.components.writer.path(), after]() {
                                                       return read_with_own_reader(log_path, [&](zerudur_events::reader::EventReader& log) {
                                                           return log.of_kind_in_range("bus.agent_message", after + 1,
                                                                                       std::numeric_limits<EventSeq>::max());
                                                       });
                                                   });
    // Nobody can stop this race, so it always has the work's result.
    auto& events = *found;
    if (!events.has_value())
        return std::unexpected(RunError::from_event_log(std::move(events).error()));
    return !events->empty();
}

std::expected<void, RunError> open_turn_input(AgentSession& session, std::string body, schema::PromptSource source,
                                              std::vector<std::string> client_refs, std::optional<std::int64_t> sent_at)
{
    return steps::open_turn_input(
        session, steps::TurnInput {.body = std::move(body), .source = std::move(source), .client_refs = std::move(client_refs), .sent_at_epoch_micros = sent_at},
        nullptr);
}

bool is_answer_set_blank(const std::vector<schema::UserAnswer>& answers)
{
    for (const auto& answer : answers) {
        if (!answer.selected.empty())
            return false;
        if (answer.free_text.has_value() && !platform::trim_unicode_whitespace(*answer.free_text).empty())
            return false;
    }
    return true;
}

bool check_answers_cover_questions(const std::vector<schema::UserQuestion>& questions, const std::vector<schema::UserAnswer>& answers)
{
    if (questions.size() != answers.size())
        return false;
    for (const auto& question : questions) {
        std::size_t count = 0;
        for (const auto& answer : answers)
            count += answer.question_id == question.question_id ? 1 : 0;
        if (count != 1)
            return false;
    }
    return true;
}

std::string render_user_answer(const std::vector<schema::UserQuestion>& questions, const std::vector<schema::UserAnswer>& answers)
{
    if (answers.empty() || is_answer_set_blank(answers))
        return "The user chose not to answer.";
    if (answers.size() == 1) {
        const auto& answer = answers.front();
        const auto* question = find_question(questions, answer.question_id);
        if (question != nullptr && !question->header.empty())
            return fmt::format("The user answered \"{}\" — {}.", question->header, describe_answer(answer));
        return fmt::format("The user answered — {}.", describe_answer(answer));
    }
    std::vector<std::string> lines;
    for (const auto& answer : answers) {
        const auto* question = find_question(questions, answer.question_id);
        const std::string& label = question != nullptr && !question->header.empty() ? question->header : answer.question_id;
        lines.push_back(fmt::format("- {}: {}", label, describe_answer(answer)));
    }
    return fmt::format("The user answered:\n{}", fmt::join(lines, "\n"));
}

std::expected<RunEnd, RunError> session_loop(std::optional<IngressItem> first_input, AgentSession& session, SessionIngress& ingress,
                                             const platform::CancellationToken& cancel, const TurnArgs& args,
                                             std::optional<UnansweredPrompt> unanswered)
{
    Loop loop {
        .session = session,
        .ingress = ingress,
        .cancel = cancel,
        .args = args,
        .token_a = ingress.clone_token_a(),
        .token_b = ingress.clone_token_b(),
        .skip_checks = false,
        .first = std::move(first_input),
        .unanswered = std::move(unanswered),
    };
    return loop.run();
}

} // namespace zerudur_core::run
