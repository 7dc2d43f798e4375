// The processing of what a turn boundary drained: prompts into the log, steering into the next model
// call, rulings carried out, canvas edits answered, and what an early end hands back to the queue.
// Single-threaded: the session's task is the test's thread.
#include "../run/run_fixture.h"

#include "zerudur_core/run/steps/turn_boundary.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::steps::test {
namespace {

using run::test::agent_source;
using run::test::Harness;
using run::test::operator_source;
namespace schema = zerudur_events::schema;
using ingress::IngressItem;

IngressItem message(std::string text, schema::PromptSource source) { return ingress::make_item(ingress::MessageKind {}, std::move(source), std::move(text)); }
IngressItem steering(std::string text) { return ingress::make_item(ingress::InterruptKind {}, agent_source("lead-1"), std::move(text)); }
IngressItem rule_item() { return ingress::make_item(ingress::RulingKind {}, operator_source(), "approve"); }

std::vector<std::string> prompt_bodies(const Harness& h)
{
    std::vector<std::string> out;
    for (const auto& event : h.events())
        if (const auto* prompt = std::get_if<schema::PromptReceived>(&event.payload.value))
            out.push_back(prompt->body);
    return out;
}

std::string text_of(const model::ChatMessage& message)
{
    const auto* text = std::get_if<model::TextContent>(&message.content);
    return text != nullptr ? text->text : std::string();
}

std::expected<std::optional<TurnFlow>, RunError> process(Harness& h, platform::CancellationToken stop, RunId run_id = {},
                                                         DesignWriteBackApplier* applier = nullptr)
{
    return process_boundary_items(*h.session, &*h.ingress, h.ingress->drain_boundary_items(), run_id, h.cancel, stop, Parking::Allowed, applier);
}

TEST(BoundaryDrain, PromptsAreWrittenInOrderAndSteeringWaitsForTheNextCall)
{
    Harness h;
    h.send(message("first prompt", operator_source()));
    h.send(message("second prompt", agent_source("lead-1")));
    h.send(steering("look at the tests"));

    auto ended = process(h, h.ingress->arm_stop());
    ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
    EXPECT_FALSE(ended->has_value());
    EXPECT_EQ(prompt_bodies(h), (std::vector<std::string> {"first prompt", "second prompt"}));
    ASSERT_EQ(h.session->state.pending_injections.size(), 1u);
    const std::string injected = text_of(h.session->state.pending_injections.front());
    EXPECT_TRUE(injected.starts_with("From: lead-1")) << injected;
    EXPECT_TRUE(injected.ends_with("\nlook at the tests")) << injected;
    EXPECT_TRUE(h.ingress->take_all().empty());
}

TEST(BoundaryDrain, NothingDrainedRunsNothingEvenInATurnThatMayNotPark)
{
    Harness h;
    auto ended = process_boundary_items(*h.session, nullptr, ingress::BoundaryDrain {}, RunId {}, h.cancel, platform::CancellationToken::never(), Parking::Unavailable, nullptr);
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value());
    EXPECT_TRUE(h.events().empty());
}

TEST(BoundaryDrain, BrokenCallsAreLoopInvariants)
{
    struct Case {
        std::string_view name;
        Parking parking;
        bool with_ingress;
        std::string_view text;
    };
    const Case cases[] = {
        {"may not park", Parking::Unavailable, true, kBoundaryWithoutParkingText},
        {"no ingress", Parking::Allowed, false, kBoundaryWithoutIngressText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.send(message("a prompt", operator_source()));
        auto drain = h.ingress->drain_boundary_items();
        auto ended = process_boundary_items(*h.session, c.with_ingress ? &*h.ingress : nullptr, std::move(drain), RunId {}, h.cancel,
                                            h.ingress->arm_stop(), c.parking, nullptr);
        ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(ended.error().kind, RunErrorKind::Resume);
        EXPECT_EQ(ended.error().resume_text, c.text);
    }
}

// One rule item, a prompt after it, and steering mail; each ruling outcome in turn.
TEST(BoundaryDrain, EachRulingOutcomeDecidesWhatHappensToTheRest)
{
    const RulerProvenance ruler {RulerProvenance::Agent {.handle = "orch-1", .role = schema::SenderRole::Orchestrator}};
    enum class Flow : std::uint8_t { GoOn, Stopped, Finished, QuestionPosed };
    struct Case {
        std::string_view name;
        RulingOutcome outcome;
        Flow flow;
        std::vector<std::string> kinds;           // appended by the processing
        std::size_t queued_after;                 // items back in the queue
        std::size_t injections;                   // steering messages for the next call
        std::optional<TurnOutcome> ruler_hears;   // at once, through the notifier
        std::size_t ruler_reports;                // queued for the end of the turn
    };
    const Case cases[] = {
        {"refused", {RulingOutcome::Refused {.escalation_seq = 3, .reason = "no standing"}}, Flow::GoOn, {"prompt.received"}, 0, 1, std::nullopt, 0},
        {"answered", {RulingOutcome::Answered {.text = "You may proceed.", .ruler = ruler}}, Flow::GoOn, {"prompt.received", "prompt.received"}, 0, 1,
         std::nullopt, 1},
        {"re-escalated", {RulingOutcome::Reescalated {.description = "needs the operator", .escalation_seq = 9, .ruler = ruler}}, Flow::GoOn,
         {"prompt.received"}, 0, 1, TurnOutcome {TurnOutcome::ParkedOnEscalation {.text = "needs the operator", .escalation_seq = 9}}, 0},
        {"stopped", {RulingOutcome::Stopped {.ruler = ruler}}, Flow::Stopped, {"assistant.interrupted"}, 2, 0,
         TurnOutcome {TurnOutcome::Ended {"stopped by the operator"}}, 0},
        {"cancelled", {RulingOutcome::Cancelled {.ruler = ruler}}, Flow::Finished, {"run.finished"}, 0, 0,
         TurnOutcome {TurnOutcome::Ended {"the run was cancelled"}}, 0},
        {"posed a question", {RulingOutcome::QuestionPosed {.ruler = ruler}}, Flow::QuestionPosed, {}, 2, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const RunId run_id = h.seed_run();
        const std::size_t seeded = h.events().size();
        h.steps->rulings.push_back(c.outcome);
        h.send(rule_item());
        h.send(message("after the ruling", operator_source()));
        h.send(steering("also this"));

        auto ended = process(h, h.ingress->arm_stop(), run_id);
        ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
        switch (c.flow) {
        case Flow::GoOn:
            EXPECT_FALSE(ended->has_value());
            break;
        case Flow::Stopped:
            ASSERT_TRUE(ended->has_value());
            EXPECT_TRUE((*ended)->is<TurnFlow::Stopped>());
            break;
        case Flow::Finished:
            ASSERT_TRUE(ended->has_value());
            EXPECT_TRUE((*ended)->is<TurnFlow::Finished>());
            break;
        case Flow::QuestionPosed:
            ASSERT_TRUE(ended->has_value());
            EXPECT_EQ(**ended, (TurnFlow {TurnFlow::QuestionPosed {"the approved action posed a question"}}));
            break;
        }
        std::vector<std::string> kinds = h.kinds();
        kinds.erase(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(seeded));
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(h.session->state.pending_injections.size(), c.injections);
        EXPECT_EQ(h.session->state.ruler_reports.size(), c.ruler_reports);
        if (c.ruler_hears.has_value()) {
            ASSERT_EQ(h.notifier->rulers.size(), 1u);
            EXPECT_EQ(h.notifier->rulers.front().second, *c.ruler_hears);
        } else {
            EXPECT_TRUE(h.notifier->rulers.empty());
        }
        auto queued = h.ingress->take_all();
        ASSERT_EQ(queued.size(), c.queued_after);
        if (c.queued_after == 2) {
            // Steering comes back on the interrupt side, the prompt behind it in the ordered queue.
            EXPECT_EQ(queued[0].text, "also this");
            EXPECT_EQ(queued[1].text, "after the ruling");
        }
    }
}

TEST(BoundaryDrain, AnsweredRulingIsWrittenAsAnEscalationNoticeFromTheRuler)
{
    Harness h;
    const RulerProvenance ruler {RulerProvenance::Agent {.handle = "orch-1", .role = schema::SenderRole::Orchestrator}};
    h.steps->rulings.push_back(RulingOutcome {RulingOutcome::Answered {.text = "You may proceed.", .ruler = ruler}});
    h.send(rule_item());
    ASSERT_TRUE(process(h, h.ingress->arm_stop()).has_value());
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& prompt = std::get<schema::PromptReceived>(events.front().payload.value);
    EXPECT_EQ(prompt.body, "You may proceed.");
    EXPECT_EQ(prompt.source,
              (schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::EscalationNotice, .accountable_agent = "orch-1"}}));
    EXPECT_EQ(h.session->state.ruler_reports, std::vector<RulerProvenance> {ruler});
}

class ScriptedApplier final : public DesignWriteBackApplier {
public:
    explicit ScriptedApplier(DesignEditAnswer answer)
        : m_answer(std::move(answer))
    {
    }
    std::expected<DesignEditAnswer, RunError> apply_operator_design_edit(AgentSession&, const schema::JsonValue&, const platform::CancellationToken& stop) override
    {
        saw_stop = stop.stop_token().stop_possible();
        return m_answer;
    }
    bool saw_stop = false;

private:
    DesignEditAnswer m_answer;
};

TEST(BoundaryDrain, CanvasEditsAreAnsweredAndAStoppedOneParksWithTheRestHandedBack)
{
    struct Case {
        std::string_view name;
        DesignEditAnswer answer;
        ingress::IngressReply reply;
        bool parks;
    };
    const Case cases[] = {
        {"applied", DesignEditApplied {}, std::string(), false},
        {"refused", DesignEditRefused {"design node 'n1' no longer exists"}, std::unexpected(std::string("design node 'n1' no longer exists")), false},
        {"stopped", DesignEditStopped {}, std::unexpected(std::string(kCanvasEditStoppedText)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ScriptedApplier applier(c.answer);
        auto [edit, receiver] = ingress::design_write_back_item(operator_source(), schema::JsonValue {});
        h.send(std::move(edit));
        h.send(message("after the edit", operator_source()));

        auto ended = process(h, h.ingress->arm_stop(), RunId {}, &applier);
        ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
        EXPECT_TRUE(applier.saw_stop);
        auto reply = receiver.try_recv();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.reply);
        if (c.parks) {
            ASSERT_TRUE(ended->has_value());
            EXPECT_TRUE((*ended)->is<TurnFlow::Stopped>());
            EXPECT_EQ(h.kinds(), std::vector<std::string> {"assistant.interrupted"});
            auto queued = h.ingress->take_all();
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued.front().text, "after the edit");
        } else {
            EXPECT_FALSE(ended->has_value());
            EXPECT_EQ(prompt_bodies(h), std::vector<std::string> {"after the edit"});
        }
    }
}

} // namespace
} // namespace zerudur_core::run::steps::test
