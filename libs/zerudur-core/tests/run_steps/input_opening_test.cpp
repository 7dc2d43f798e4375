// Opening a turn's input (the record and the enricher's say before the first model call), and posing
// the questions of an AskUserQuestion call. Single-threaded on a real log.
#include "../run/run_fixture.h"

#include "vaziror_ururu/collab/ask_user_question_tool.h"
#include "run/steps/turn_input.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::steps::test {
namespace {

using run::test::Harness;
using run::test::operator_source;
namespace schema = zerudur_events::schema;
namespace mc = model_call;

// Remembers every point it is asked about and answers with one event and one message.
class RecordingEnricher final : public mc::FrameEnricher {
public:
    std::vector<mc::EnrichmentPoint> points;
    mc::Enrichment enrich(const mc::EnrichmentPoint& point, std::uint32_t, std::uint32_t) override
    {
        points.push_back(point);
        return mc::Enrichment {
            .events = {schema::EventPayload {schema::ContextInjected {.caused_by = 0, .text = "recalled: " + point.text}}},
            .form = mc::EnrichmentMessages::Queue,
            .messages = {model::plain_message(model::ChatRole::User, "a reminder")},
        };
    }
};

TurnInput input(std::string body) { return TurnInput {.body = std::move(body), .source = operator_source(), .client_refs = {"ref-1"}, .sent_at_epoch_micros = 7}; }

TEST(TurnInputOpening, RecordsTheInputThenLetsTheEnricherAdd)
{
    struct Case {
        std::string_view name;
        bool with_enricher;
        bool cancelled;
        std::vector<std::string> kinds;
        std::size_t enricher_calls;
    };
    const Case cases[] = {
        {"no enricher", false, false, {"prompt.received"}, 0},
        {"enricher", true, false, {"prompt.received", "context.injected"}, 1},
        {"cancel already fired", true, true, {"prompt.received"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto enricher = std::make_shared<RecordingEnricher>();
        if (c.with_enricher)
            h.session->components.frame_enricher = enricher;
        if (c.cancelled)
            h.cancel.cancel();

        auto opened = open_turn_input(*h.session, input("fix the build"), &h.cancel);
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        EXPECT_EQ(h.kinds(), c.kinds);
        const auto events = h.events();
        const auto& prompt = std::get<schema::PromptReceived>(events.front().payload.value);
        EXPECT_EQ(prompt, (schema::PromptReceived {.source = operator_source(), .body = "fix the build", .client_refs = {"ref-1"}, .sent_at_epoch_micros = 7}));
        ASSERT_EQ(enricher->points.size(), c.enricher_calls);
        if (c.enricher_calls == 1) {
            EXPECT_EQ(enricher->points.front(), (mc::EnrichmentPoint {.kind = mc::EnrichmentPointKind::InputReceived, .flag = false, .text = "fix the build"}));
            EXPECT_EQ(h.session->state.pending_injections.size(), 1u);
        } else {
            EXPECT_TRUE(h.session->state.pending_injections.empty());
        }
    }
}

TEST(TurnInputOpening, TheCarriedInputIsTheLatestBodyEvenWhenTheAppendFails)
{
    Harness h;
    ASSERT_TRUE(open_turn_input(*h.session, input("first"), nullptr).has_value());
    ASSERT_TRUE(open_turn_input(*h.session, input("second"), nullptr).has_value());
    EXPECT_EQ(h.session->state.carried_input, "second");

    run::test::replace_writer(h.session->components.writer, run::test::closed_writer(h.session->components.writer));
    auto enricher = std::make_shared<RecordingEnricher>();
    h.session->components.frame_enricher = enricher;
    auto opened = open_turn_input(*h.session, input("third"), nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, RunErrorKind::Log);
    EXPECT_EQ(h.session->state.carried_input, "third");
    EXPECT_TRUE(enricher->points.empty());
}

vaziror_ururu::collab::PosedQuestion question(std::string header, std::string prompt)
{
    return vaziror_ururu::collab::PosedQuestion {
        .header = std::move(header),
        .question = std::move(prompt),
        .options = {{"Yes", "do it"}, {"No", "leave it"}},
        .id = {},
        .multi_select = false,
    };
}

TEST(PostQuestions, GivesEachQuestionItsIdAndParksAwaitingTheAnswer)
{
    struct Case {
        std::string_view name;
        std::vector<vaziror_ururu::collab::PosedQuestion> batch;
        std::vector<std::string> ids;
        std::string summary;
    };
    const Case cases[] = {
        {"one question", {question("Auth", "Which auth method?")}, {"41.0"}, "Which auth method?"},
        {"two questions", {question("Auth", "Which auth method?"), question("DB", "Which database?")}, {"41.0", "41.1"},
         "2 questions for the user: Which auth method?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto flow = post_questions(*h.session, 41, vaziror_ururu::collab::questions_posed(c.batch));
        ASSERT_TRUE(flow.has_value()) << flow.error().to_string();
        EXPECT_EQ(*flow, (ToolFlow {ToolFlow::QuestionPosed {c.summary}}));
        EXPECT_TRUE(h.session->state.awaiting_answer);
        EXPECT_EQ(h.kinds(), std::vector<std::string> {"user_question.posed"});
        const auto events = h.events();
        const auto& posed = std::get<schema::UserQuestionPosed>(events.front().payload.value);
        std::vector<std::string> ids;
        for (const auto& recorded : posed.questions)
            ids.push_back(recorded.question_id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(posed.questions.front().prompt, "Which auth method?");
        EXPECT_GT(posed.posed_at_epoch_micros, 0);
    }
}

TEST(PostQuestions, AnEmptyBatchIsAnsweredAndNeverParks)
{
    Harness h;
    auto flow = post_questions(*h.session, 5, vaziror_ururu::collab::questions_posed({}));
    ASSERT_TRUE(flow.has_value());
    EXPECT_TRUE(flow->is<ToolFlow::Continue>());
    EXPECT_FALSE(h.session->state.awaiting_answer);
    const auto events = h.events();
    const auto& result = std::get<schema::ToolResultAppended>(events.front().payload.value);
    EXPECT_EQ(result.result_inline, "AskUserQuestion was called with no questions; provide at least one question.");
    EXPECT_EQ(result.status, (schema::ToolStatus {schema::ToolStatus::Failed {.reason = "empty_questions"}}));
}

} // namespace
} // namespace zerudur_core::run::steps::test
