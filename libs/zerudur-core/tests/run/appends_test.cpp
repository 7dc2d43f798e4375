#include "run_fixture.h"

#include "run/appends.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::test {
namespace {

class RecordingRoute final : public AnswerRoute {
public:
    struct Handed {
        std::optional<std::string> answer;
        std::optional<std::string> summary;
        std::optional<std::vector<std::string>> reports;
    };
    std::vector<Handed> handed;
    void rehome_child_output(std::optional<std::string> answer, std::optional<std::string> summary,
                             std::optional<std::vector<std::string>> reports) override
    {
        handed.push_back({std::move(answer), std::move(summary), std::move(reports)});
    }
};

TEST(RunAppends, FinishRunRulesParkedEscalationsInSeqOrderThenClosesTheRun)
{
    Harness h;
    const RunId run_id = h.seed_run();
    h.session->state.parked_escalations[30] = ParkedEscalation {.pending_tool_use_seq = 29, .escalation = {}, .floor = std::nullopt};
    h.session->state.parked_escalations[12] = ParkedEscalation {};

    auto end = finish_run(schema::RunOutcome {schema::RunOutcome::Completed {}}, *h.session, run_id);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, RunEnd {RunEnd::Completed {}});

    const auto events = h.events();
    ASSERT_EQ(events.size(), 4u);
    const std::vector<std::pair<EventSeq, std::optional<EventSeq>>> expected = {{12, std::nullopt}, {30, 29}};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto& ruling = std::get<schema::RulingApplied>(events[index + 1].payload.value).ruling;
        EXPECT_EQ(ruling.escalation_seq, expected[index].first);
        EXPECT_EQ(ruling.pending_tool_use_seq, expected[index].second);
        EXPECT_EQ(ruling.ruler, RulerProvenance {RulerProvenance::Zerudur {}});
        EXPECT_EQ(ruling.resolution.adjudication, schema::AdjudicationVerdict::Abort);
        EXPECT_EQ(ruling.rationale, "the session ended before the escalation was ruled");
        EXPECT_EQ(events[index + 1].actor_id, "agent:ada-1:worker");
    }
    EXPECT_EQ(std::get<schema::RunFinished>(events[3].payload.value).run_id, run_id);
    // The entries stay in the record; only the log sees them ruled.
    EXPECT_EQ(h.session->state.parked_escalations.size(), 2u);
    EXPECT_EQ(h.model->closed_scopes(), std::vector<model::ScopeId> {run_id.value.bytes});
}

TEST(RunAppends, RunEndFollowsTheRecordedOutcome)
{
    struct Case {
        const char* name;
        schema::RunOutcome outcome;
        RunEnd end;
    };
    const Case cases[] = {
        {"completed", {schema::RunOutcome::Completed {}}, {RunEnd::Completed {}}},
        {"failed", {schema::RunOutcome::Failed {"boom"}}, {RunEnd::Failed {}}},
        {"cancelled", {schema::RunOutcome::Cancelled {"agent:x:worker"}}, {RunEnd::Cancelled {}}},
        {"escalated", {schema::RunOutcome::Escalated {"needs a human"}}, {RunEnd::Escalated {"needs a human"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const RunId run_id = h.seed_run();
        auto end = finish_run(c.outcome, *h.session, run_id);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, c.end);
        EXPECT_EQ(h.kinds(), (std::vector<std::string> {"run.started", "run.finished"}));
        EXPECT_EQ(std::get<schema::RunFinished>(h.events().back().payload.value).outcome, c.outcome);
    }
}

TEST(RunAppends, AFailedAppendIsReturnedAndNothingLaterIsWritten)
{
    Harness h;
    const RunId run_id = h.seed_run();
    h.session->state.parked_escalations[5] = ParkedEscalation {};
    replace_writer(h.session->components.writer, closed_writer(h.session->components.writer));

    auto end = finish_run(schema::RunOutcome {schema::RunOutcome::Completed {}}, *h.session, run_id);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, RunErrorKind::Log);
    EXPECT_EQ(end.error().event_log.kind, zerudur_events::EventStoreErrorKind::WriterChannelClosed);
    EXPECT_EQ(h.kinds(), std::vector<std::string> {"run.started"});
    EXPECT_TRUE(h.model->closed_scopes().empty());
}

TEST(RunAppends, IdenticalAppendsBothSucceedUnderFreshKeys)
{
    Harness h;
    const schema::EventPayload payload = schema::AssistantTextAppended {.content = "same"};
    ASSERT_TRUE(append_session_event(*h.session, payload).has_value());
    ASSERT_TRUE(append_session_event(*h.session, payload).has_value());
    const auto events = h.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].idempotency_key, events[1].idempotency_key);
}

TEST(RunAppends, CompletedRunHandsTheChildReportsOnceOnly)
{
    Harness h;
    const RunId run_id = h.seed_run();
    RecordingRoute route;
    h.session->state.child_summary = "summary";
    h.session->state.child_reports = std::vector<std::string> {"report"};

    ASSERT_TRUE(finish_completed_run("answer", *h.session, &route, run_id).has_value());
    ASSERT_TRUE(finish_completed_run("again", *h.session, &route, run_id).has_value());
    ASSERT_EQ(route.handed.size(), 2u);
    EXPECT_EQ(route.handed[0].summary, "summary");
    EXPECT_EQ(route.handed[0].reports, std::vector<std::string> {"report"});
    EXPECT_EQ(route.handed[1].answer, "again");
    EXPECT_FALSE(route.handed[1].summary.has_value());
    EXPECT_FALSE(route.handed[1].reports.has_value());
}

TEST(RunAppends, RecoveryFoldsParkedEscalationsQuestionsAndRunIdentity)
{
    Harness h;
    const RunId first = h.seed_run();
    const auto escalation = schema::HumanEscalation {schema::HumanEscalation::AgentEscalation {"help"}};
    const EventSeq a = h.seed(schema::EscalationParked {.reason = escalation, .parked_at_epoch_micros = 1, .pending_tool_use_seq = std::nullopt});
    const EventSeq ruled = h.seed(schema::EscalationParked {.reason = escalation, .parked_at_epoch_micros = 2, .pending_tool_use_seq = std::nullopt});
    const EventSeq b = h.seed(schema::EscalationParked {
        .reason = {schema::HumanEscalation::ReservedAction {.tool = "Shell", .reason = "prod", .floor = schema::EscalationFloor::Orchestrator, .action = std::nullopt}},
        .parked_at_epoch_micros = 3,
        .pending_tool_use_seq = 7});
    h.seed(schema::RulingApplied {.ruling = schema::Ruling {.escalation_seq = ruled, .pending_tool_use_seq = std::nullopt, .ruler = {schema::RulerProvenance::Operator {}}, .resolution = {}, .rationale = "", .decided_at_epoch_micros = 0}});
    const RunId second = h.seed_run();
    h.seed(schema::ToolUseAppended {.tool = "AskUserQuestion", .call_id = "c1", .args = {}});
    h.seed(schema::UserQuestionPosed {.questions = {}, .posed_at_epoch_micros = 1});

    auto run_id = recover_session_state(*h.session);
    ASSERT_TRUE(run_id.has_value());
    EXPECT_EQ(*run_id, second);
    EXPECT_NE(*run_id, first);
    const auto& parked = h.session->state.parked_escalations;
    ASSERT_EQ(parked.size(), 2u);
    EXPECT_TRUE(parked.contains(a));
    EXPECT_TRUE(parked.contains(b));
    EXPECT_EQ(parked.at(b).pending_tool_use_seq, 7);
    EXPECT_EQ(parked.at(b).floor, gate::ApprovalRank::Orchestrator);
    EXPECT_TRUE(h.session->state.awaiting_answer);
}

TEST(RunAppends, RecoveryWithoutARunStartedIsRefused)
{
    Harness h;
    auto run_id = recover_session_state(*h.session);
    ASSERT_FALSE(run_id.has_value());
    EXPECT_EQ(run_id.error().to_string(), "cannot resume session: the log has no RunStarted to recover the run identity from");
}

TEST(RunAppends, EscalationDescriptions)
{
    using E = schema::HumanEscalation;
    struct Case {
        const char* name;
        E escalation;
        std::string expected;
    };
    const Case cases[] = {
        {"cannot verify", {E::CannotVerify {"no signal", std::nullopt}}, "no signal"},
        {"agent", {E::AgentEscalation {"stuck"}}, "stuck"},
        {"gated", {E::GatedAction {"Shell", "risky", std::nullopt, std::nullopt}}, "approval needed to run `Shell`: risky"},
        {"gated with action", {E::GatedAction {"Shell", "risky", std::nullopt, "rm -rf x"}}, "approval needed to run `Shell` (`rm -rf x`): risky"},
        {"gated multi-line", {E::GatedAction {"Shell", "risky", std::nullopt, "a\nb"}}, "approval needed to run `Shell` (\n\n```\na\nb\n```\n): risky"},
        {"reserved", {E::ReservedAction {"Deploy", "prod", schema::EscalationFloor::Operator, std::nullopt}},
         "approval needed to run `Deploy` — requires operator-or-above (prod)"},
        {"reserved with action", {E::ReservedAction {"Deploy", "prod", schema::EscalationFloor::Leader, "go"}},
         "approval needed to run `Deploy` (`go`) — requires leader-or-above (prod)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_escalation(c.escalation), c.expected);
    }
}

} // namespace
} // namespace zerudur_core::run::test

namespace zerudur_core::run::test {
namespace {

// Every variant of the run loop's error: its display text, what it exposes as its cause, and its
// debug form.
TEST(RunErrorTexts, EachVariantDisplaysItsFixedTextAndExposesItsCause)
{
    struct Case {
        const char* name;
        RunError error;
        std::string display;
        std::optional<std::string> cause;
        std::string debug;
    };
    const Case cases[] = {
        {"log", RunError::from_event_log(zerudur_events::EventStoreError::writer_channel_closed()),
         "event log error: writer-actor channel closed unexpectedly", "writer-actor channel closed unexpectedly", "Log(WriterChannelClosed)"},
        {"resume", RunError::cannot_resume("a boundary drain ran without a live ingress — loop-invariant violation"),
         "cannot resume session: a boundary drain ran without a live ingress — loop-invariant violation", std::nullopt,
         "Resume(\"a boundary drain ran without a live ingress — loop-invariant violation\")"},
        {"prompt", RunError::from_projection(model::ProjectionError::todo_decode_mismatch(12)),
         "projecting the prompt: event at seq 12 is indexed as `todo.written` but did not decode as TodoWritten",
         "event at seq 12 is indexed as `todo.written` but did not decode as TodoWritten", "Prompt(TodoKindMismatch { seq: 12 })"},
        {"prompt over a read", RunError::from_projection(model::ProjectionError::event_log(zerudur_events::EventStoreError::idempotent())),
         "projecting the prompt: reading the event log: idempotency-key collision", "reading the event log: idempotency-key collision",
         "Prompt(Read(Idempotent))"},
        {"offload", RunError::from_offload(zerudur_events::IoError {.kind = zerudur_events::IoErrorKind::Other, .os_error = 28,
                                                                    .message = "write /data/blake3-x: No space left on device", .cause = nullptr}),
         "offloading a tool result: write /data/blake3-x: No space left on device (os error 28)", std::nullopt,
         "Offload(Os { code: 28, message: \"write /data/blake3-x: No space left on device\" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.cause ? std::optional<std::string>(c.error.cause->text) : std::nullopt, c.cause);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
    // The fold error a Prompt carries exposes no cause of its own unless it is a read.
    const auto orphaned = model::ProjectionError::orphan_tool_results({"a", "b\"c"});
    EXPECT_EQ(orphaned.cause, nullptr);
    EXPECT_EQ(orphaned.to_string(), "buffered tool results answer no open assistant turn (call ids [\"a\", \"b\\\"c\"]); the log paired a "
                                    "result with a call its own fold already closed");
}

// The loop's own append to a log whose writer has stopped: nothing stored, the store error
// displayed after the loop's prefix.
TEST(RunErrorTexts, AnAppendToAStoppedWriterReportsTheClosedChannel)
{
    Harness h;
    h.seed_run();
    replace_writer(h.session->components.writer, closed_writer(h.session->components.writer));
    auto appended = append_session_event(*h.session, schema::AssistantTextAppended {.content = "lost"});
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().to_string(), "event log error: writer-actor channel closed unexpectedly");
    EXPECT_EQ(h.kinds(), std::vector<std::string> {"run.started"});
}

} // namespace
} // namespace zerudur_core::run::test
