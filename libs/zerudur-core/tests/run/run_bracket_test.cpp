#include "run_fixture.h"

#include "zerudur_core/run/run_bracket.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zerudur_core::run::test {
namespace {

RunStart resume(std::optional<schema::Ruling> ruling = std::nullopt) { return RunStart {RunStart::Resume {std::move(ruling)}}; }

schema::Ruling ruling_on(EventSeq seq, schema::AdjudicationVerdict verdict)
{
    return schema::Ruling {.escalation_seq = seq, .pending_tool_use_seq = std::nullopt, .ruler = {schema::RulerProvenance::Operator {}},
                           .resolution = {.adjudication = verdict}, .rationale = "ok", .decided_at_epoch_micros = 1};
}

EventSeq freeze(Harness& h, schema::HumanEscalation escalation)
{
    return h.seed(schema::AwaitingHumanEntered {.reason = std::move(escalation), .frozen_at_epoch_micros = 1});
}

const schema::HumanEscalation kSystemFreeze {schema::HumanEscalation::CannotVerify {"no model event", std::nullopt}};

TEST(RunBracket, ResumeWithoutARunStartedEndsWithTheRecoveryError)
{
    Harness h;
    auto end = run_bracket(resume(), *h.session, *h.ingress, h.cancel, nullptr, nullptr);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().resume_text, "the log has no RunStarted to recover the run identity from");
    EXPECT_TRUE(h.events().empty());
}

TEST(RunBracket, AClosedRunReopensWithTheReservedIdOnceThenAFreshOne)
{
    Harness h;
    const RunId old_run = h.seed_run();
    h.seed(schema::RunFinished {.run_id = old_run, .outcome = {schema::RunOutcome::Completed {}}});
    const RunId reserved {zerudur_events::new_v7_uuid()};
    h.session->state.reserved_run_id = reserved;
    h.sender.reset(); // the queue closes once the run is open: the loop completes it

    auto end = run_bracket(resume(), *h.session, *h.ingress, h.cancel, nullptr, nullptr);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, RunEnd {RunEnd::Completed {}});
    EXPECT_EQ(h.kinds(), (std::vector<std::string> {"run.started", "run.finished", "run.started", "session.scope", "run.finished"}));
    EXPECT_EQ(std::get<schema::RunStarted>(h.events()[2].payload.value).run_id, reserved);
    EXPECT_FALSE(h.session->state.reserved_run_id.has_value());

    ASSERT_TRUE(run_bracket(resume(), *h.session, *h.ingress, h.cancel, nullptr, nullptr).has_value());
    const auto events = h.events();
    ASSERT_EQ(events.size(), 8u);
    const RunId fresh = std::get<schema::RunStarted>(events[5].payload.value).run_id;
    EXPECT_NE(fresh, reserved);
    EXPECT_EQ(fresh.value.version(), 7);
}

// A restart after a crash mid-answer: the operator's message is on the log, and what follows it
// decides whether it was answered. An unanswered one is served by one turn, with no second
// `prompt.received`; an answered one runs no turn.
TEST(RunBracket, AnOpenRunIsContinuedAndAnInterruptedPromptIsAnsweredOnce)
{
    struct Case {
        const char* name;
        std::vector<schema::EventPayload> after_prompt;
        bool answers;
    };
    schema::LlmCallStarted call_started;
    call_started.call_id = "c1";
    schema::MemoryRecallPerformed recall;
    recall.scope_filter = "role:tav";
    schema::ToolUseAppended tool_use;
    tool_use.tool = "Read";
    tool_use.call_id = "t1";
    schema::TurnFailed turn_failed;
    turn_failed.reason = "upstream down";
    const Case cases[] = {
        {"crash before the model call", {}, true},
        {"crash mid-stream", {call_started}, true},
        {"crash after a deferred recall", {recall, call_started}, true},
        {"answered", {schema::AssistantTextAppended {.content = "done"}}, false},
        {"answered with a tool call", {tool_use}, false},
        {"stopped by the operator", {schema::AssistantInterrupted {.reason = "stopped by the operator"}}, false},
        {"failed turn", {turn_failed}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.seed_run();
        h.seed(schema::PromptReceived {.source = operator_source(), .body = "pending", .client_refs = {}, .sent_at_epoch_micros = std::nullopt});
        for (const auto& payload : c.after_prompt)
            h.seed(payload);
        if (c.answers)
            h.model->script(text_reply("the answer"));
        h.sender.reset();
        auto end = run_bracket(resume(), *h.session, *h.ingress, h.cancel, nullptr, nullptr);
        ASSERT_TRUE(end.has_value()) << end.error().to_string();
        const auto kinds = h.kinds();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "run.started"), 1) << "an open run is continued";
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "prompt.received"), 1) << "the message is recorded once";
        EXPECT_EQ(h.model->calls(), c.answers ? 1 : 0);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "assistant.text.appended"), c.answers || c.name == std::string_view("answered") ? 1 : 0);
        EXPECT_EQ(kinds.back(), "run.finished");
    }
}

// A turn input that already waits when the run resumes reads the same log, so its turn answers the
// interrupted message as well: no turn of its own for it.
TEST(RunBracket, AQueuedInputServesTheInterruptedPromptWithItsOwnTurn)
{
    Harness h;
    h.seed_run();
    h.seed(schema::PromptReceived {.source = operator_source(), .body = "pending", .client_refs = {}, .sent_at_epoch_micros = std::nullopt});
    h.send(ingress::make_item(ingress::MessageKind {}, operator_source(), "and another thing"));
    h.model->script(text_reply("both answered"));
    h.sender.reset();
    auto end = run_bracket(resume(), *h.session, *h.ingress, h.cancel, nullptr, nullptr);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(h.model->calls(), 1);
    const auto kinds = h.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "prompt.received"), 2);
}

TEST(RunBracket, RulingRedriveRefusesWhatTheLogDoesNotSupport)
{
    struct Case {
        const char* name;
        bool close_run;
        bool newer_freeze;
        schema::HumanEscalation frozen_on;
        std::string_view expected;
    };
    const Case cases[] = {
        {"closed run", true, false, kSystemFreeze, kRedriveClosedText},
        {"older freeze", false, true, kSystemFreeze, kRedriveStaleFreezeText},
        {"not a system freeze", false, false, {schema::HumanEscalation::AgentEscalation {"help"}}, kRedriveNotSystemFreezeText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const RunId run_id = h.seed_run();
        const EventSeq frozen = freeze(h, c.frozen_on);
        if (c.newer_freeze)
            freeze(h, kSystemFreeze);
        if (c.close_run)
            h.seed(schema::RunFinished {.run_id = run_id, .outcome = {schema::RunOutcome::Completed {}}});
        const auto before = h.events().size();

        auto end = run_bracket(resume(ruling_on(frozen, schema::AdjudicationVerdict::Proceed)), *h.session, *h.ingress, h.cancel, nullptr, nullptr);
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().resume_text, c.expected);
        EXPECT_EQ(h.events().size(), before);
    }
}

TEST(RunBracket, AnAbortRulingClosesTheFrozenRunAsCancelledWithoutATurn)
{
    Harness h;
    h.seed_run();
    const EventSeq frozen = freeze(h, kSystemFreeze);
    auto end = run_bracket(resume(ruling_on(frozen, schema::AdjudicationVerdict::Abort)), *h.session, *h.ingress, h.cancel, nullptr, nullptr);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, RunEnd {RunEnd::Cancelled {}});
    const auto events = h.events();
    EXPECT_EQ(h.kinds(), (std::vector<std::string> {"run.started", "awaiting_human.entered", "ruling.applied", "run.finished"}));
    EXPECT_EQ(std::get<schema::RunFinished>(events.back().payload.value).outcome,
              (schema::RunOutcome {schema::RunOutcome::Cancelled {"agent:ada-1:worker"}}));
    EXPECT_EQ(h.model->calls(), 0);
}

TEST(RunBracket, AStandupWithoutInputEndsByItsTokens)
{
    struct Case {
        const char* name;
        bool cancel;
        bool token_a;
        bool token_b;
        RunEnd expected;
        std::vector<std::string> kinds;
    };
    const Case cases[] = {
        {"cancel before park", true, true, false, {RunEnd::Cancelled {}}, {"run.started", "run.finished"}},
        {"park", false, false, true, {RunEnd::Suspended {}}, {"run.started"}},
        {"queue closed", false, false, false, {RunEnd::Completed {}}, {"run.started", "run.finished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.seed_run();
        if (c.cancel)
            h.cancel.cancel();
        if (c.token_a)
            h.ingress->clone_token_a().cancel();
        if (c.token_b)
            h.ingress->clone_token_b().cancel();
        h.sender.reset();
        auto end = run_bracket(RunStart {RunStart::Standup {}}, *h.session, *h.ingress, h.cancel, nullptr, nullptr);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, c.expected);
        EXPECT_EQ(h.kinds(), c.kinds);
    }
}

} // namespace
} // namespace zerudur_core::run::test
