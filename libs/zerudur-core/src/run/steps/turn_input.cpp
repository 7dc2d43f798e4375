#include "run/steps/turn_input.h"

#include "platform/try.h"
#include "vaziror_ururu/collab/ask_user_question_tool.h"
#include "run/appends.h"
#include "run/dispatch.h"
#include "run/model_call/model_call.h"
#include "run/turn.h"
#include "platform/time.h"

#include <fmt/format.h>

#include <utility>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;
namespace mc = model_call;

namespace {

constexpr std::string_view kUnreadableBatchText = "a questions-posed outcome carried no readable question batch — loop-invariant violation";

} // namespace

std::optional<mc::Enrichment> ask_session_enricher(AgentSession& session, const mc::EnrichmentPoint& point, const platform::CancellationToken* cancel)
{
    auto& components = session.components;
    if (!components.frame_enricher)
        return std::nullopt;
    // The enricher is called on this task and cannot be interrupted; the token is looked at before
    // and after it, so a cancel that fired meanwhile still drops what it gave.
    if (cancel != nullptr && cancel->is_cancelled())
        return std::nullopt;
    mc::Enrichment enrichment = components.frame_enricher->enrich(point, session.state.context.used_tokens, resolve_context_window(session));
    if (cancel != nullptr && cancel->is_cancelled())
        return std::nullopt;
    return enrichment;
}

std::expected<bool, RunError> consult_session_enricher(AgentSession& session, const mc::EnrichmentPoint& point,
                                                       const platform::CancellationToken* cancel)
{
    auto enrichment = ask_session_enricher(session, point, cancel);
    if (!enrichment.has_value())
        return false;
    for (schema::EventPayload& event : enrichment->events)
        KV_TRY(append_session_event(session, std::move(event)));
    return mc::queue_enrichment_messages(*enrichment, session.state.pending_injections);
}

std::expected<void, RunError> open_turn_input(AgentSession& session, TurnInput input, const platform::CancellationToken* cancel)
{
    session.components.binding->refresh_binding();
    session.state.carried_input = input.body;
    std::string body = input.body;
    KV_TRY(append_session_event(session, schema::PromptReceived {
                                             .source = std::move(input.source),
                                             .body = std::move(input.body),
                                             .client_refs = std::move(input.client_refs),
                                             .sent_at_epoch_micros = input.sent_at_epoch_micros,
                                         }));
    const mc::EnrichmentPoint point {.kind = mc::EnrichmentPointKind::InputReceived, .flag = false, .text = std::move(body)};
    KV_TRY(consult_session_enricher(session, point, cancel));
    return {};
}

std::string format_question_id(EventSeq tool_use_seq, std::size_t index) { return fmt::format("{}.{}", tool_use_seq, index); }

std::string summarize_posed_questions(const std::vector<schema::UserQuestion>& questions)
{
    if (questions.size() == 1)
        return questions.front().prompt;
    return fmt::format("{} questions for the user: {}", questions.size(), questions.empty() ? std::string() : questions.front().prompt);
}

std::expected<ToolFlow, RunError> post_questions(AgentSession& session, EventSeq tool_use_seq, const vaziror_ururu::ToolCallError& posed)
{
    auto batch = vaziror_ururu::collab::posed_questions(posed);
    if (!batch.has_value())
        return std::unexpected(RunError::cannot_resume(kUnreadableBatchText));
    if (batch->empty()) {
        KV_TRY(append_result_text(session, tool_use_seq, std::string(kEmptyQuestionsText), std::string(kStatusEmptyQuestions)));
        return ToolFlow {ToolFlow::Continue {}};
    }

    std::vector<schema::UserQuestion> questions;
    questions.reserve(batch->size());
    for (std::size_t index = 0; index < batch->size(); ++index) {
        auto& question = (*batch)[index];
        std::vector<schema::QuestionOption> options;
        options.reserve(question.options.size());
        for (auto& option : question.options)
            options.push_back(schema::QuestionOption {.label = std::move(option.label), .description = std::move(option.description)});
        questions.push_back(schema::UserQuestion {
            .question_id = format_question_id(tool_use_seq, index),
            .header = std::move(question.header),
            .prompt = std::move(question.question),
            .options = std::move(options),
            .multi_select = question.multi_select,
        });
    }
    std::string summary = summarize_posed_questions(questions);
    KV_TRY(append_session_event(session, schema::UserQuestionPosed {.questions = std::move(questions), .posed_at_epoch_micros = platform::now_epoch_micros()}));
    session.state.awaiting_answer = true;
    return ToolFlow {ToolFlow::QuestionPosed {std::move(summary)}};
}

} // namespace zerudur_core::run::steps
