// Escalation filing on a real log: what the model is told, what the log and the record keep, and who
// hears about it.
#include "run/run_fixture.h"

#include "run/appends.h"
#include "zerudur_core/run/steps/escalation.h"

#include <gtest/gtest.h>

namespace zerudur_core::run::test {
namespace {

using gate::ApprovalRank;
using steps::file_escalation;

class RecordingNotifier final : public SessionNotifier {
public:
    std::vector<std::pair<EventSeq, std::string>> parked;
    void escalation_parked(EventSeq seq, std::string_view description) override { parked.emplace_back(seq, description); }
    void report_to_ruler(const RulerProvenance&, const TurnOutcome&) override { }
};

EventSeq record_call(Harness& h, std::string tool, std::string call_id)
{
    return h.seed(schema::ToolUseAppended {.tool = std::move(tool), .call_id = std::move(call_id), .args = schema::JsonValue {}});
}

HumanEscalation gated(std::string tool) { return {HumanEscalation::GatedAction {.tool = std::move(tool), .summary = "needs a look", .basis_fingerprint = "b3-x", .action = std::nullopt}}; }
HumanEscalation reserved(std::string tool, schema::EscalationFloor floor)
{
    return {HumanEscalation::ReservedAction {.tool = std::move(tool), .reason = "deploys need sign-off", .floor = floor, .action = "make deploy"}};
}
HumanEscalation agent_question() { return {HumanEscalation::AgentEscalation {.summary = "which schema wins?"}}; }
HumanEscalation unverifiable() { return {HumanEscalation::CannotVerify {.reason = "cannot check the target", .missing_input = std::nullopt}}; }

TEST(EscalationFiling, EachKindAnswersTheCallThenParksItUnderTheParkedEventsSeq)
{
    struct Case {
        std::string_view name;
        HumanEscalation escalation;
        std::optional<ApprovalRank> floor;
        std::string_view text;
        std::optional<std::string> status;
    };
    const Case cases[] = {
        {"agent escalation", agent_question(), std::nullopt, steps::kAgentEscalationFiledText, std::nullopt},
        {"gated action", gated("Shell"), std::nullopt, steps::kFrozenEscalationFiledText, "escalation_filed"},
        {"reserved action", reserved("Shell", schema::EscalationFloor::Orchestrator), ApprovalRank::Orchestrator,
         steps::kFrozenEscalationFiledText, "escalation_filed"},
        {"cannot verify", unverifiable(), std::nullopt, steps::kFrozenEscalationFiledText, "escalation_filed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto notifier = std::make_shared<RecordingNotifier>();
        h.session->components.notifier = notifier;
        const EventSeq call = record_call(h, "Shell", "call-1");

        auto flow = file_escalation(*h.session, call, c.escalation, c.floor, Parking::Allowed);
        ASSERT_TRUE(flow.has_value()) << flow.error().to_string();
        EXPECT_EQ(*flow, ToolFlow {ToolFlow::Continue {}});

        const auto events = h.events();
        ASSERT_EQ(events.size(), 3u);
        const auto& result = std::get<schema::ToolResultAppended>(events[1].payload.value);
        EXPECT_EQ(result.caused_by, call);
        EXPECT_EQ(result.result_inline, c.text);
        if (c.status.has_value())
            EXPECT_EQ(result.status, (schema::ToolStatus {schema::ToolStatus::Failed {.reason = *c.status}}));
        else
            EXPECT_EQ(result.status, (schema::ToolStatus {schema::ToolStatus::Ok {}}));
        const auto& parked = std::get<schema::EscalationParked>(events[2].payload.value);
        EXPECT_EQ(parked.reason, c.escalation);
        EXPECT_EQ(parked.pending_tool_use_seq, call);

        const auto& map = h.session->state.parked_escalations;
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.begin()->first, events[2].seq);
        EXPECT_EQ(map.begin()->second.pending_tool_use_seq, call);
        EXPECT_EQ(map.begin()->second.floor, c.floor);
        ASSERT_EQ(notifier->parked.size(), 1u);
        EXPECT_EQ(notifier->parked[0], (std::pair<EventSeq, std::string> {events[2].seq, describe_escalation(c.escalation)}));
    }
}

TEST(EscalationFiling, InATurnThatMayNotParkNothingIsRecordedAndTheTurnEndsEscalated)
{
    Harness h;
    auto notifier = std::make_shared<RecordingNotifier>();
    h.session->components.notifier = notifier;
    const EventSeq call = record_call(h, "Shell", "call-1");
    const auto escalation = reserved("Shell", schema::EscalationFloor::Operator);

    auto flow = file_escalation(*h.session, call, escalation, ApprovalRank::Operator, Parking::Unavailable);
    ASSERT_TRUE(flow.has_value());
    EXPECT_EQ(*flow, ToolFlow {ToolFlow::Escalated {describe_escalation(escalation)}});
    EXPECT_EQ(h.events().size(), 1u);
    EXPECT_TRUE(h.session->state.parked_escalations.empty());
    EXPECT_TRUE(notifier->parked.empty());
}

TEST(EscalationFiling, TwoCallsOfOneMessageParkTwoEntriesWithoutANotifier)
{
    Harness h;
    h.session->components.notifier.reset();
    const EventSeq first = record_call(h, "Shell", "call-1");
    const EventSeq second = record_call(h, "Write", "call-2");
    ASSERT_TRUE(file_escalation(*h.session, first, gated("Shell"), std::nullopt, Parking::Allowed).has_value());
    ASSERT_TRUE(file_escalation(*h.session, second, gated("Write"), std::nullopt, Parking::Allowed).has_value());

    const auto& map = h.session->state.parked_escalations;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->second.pending_tool_use_seq, first);
    EXPECT_EQ(map.rbegin()->second.pending_tool_use_seq, second);
    EXPECT_LT(map.begin()->first, map.rbegin()->first);
}

TEST(EscalationFiling, AFailedResultAppendParksNothing)
{
    Harness h;
    auto notifier = std::make_shared<RecordingNotifier>();
    h.session->components.notifier = notifier;
    const EventSeq call = record_call(h, "Shell", "call-1");
    replace_writer(h.session->components.writer, closed_writer(h.session->components.writer));

    auto flow = file_escalation(*h.session, call, gated("Shell"), std::nullopt, Parking::Allowed);
    ASSERT_FALSE(flow.has_value());
    EXPECT_EQ(flow.error().kind, RunErrorKind::Log);
    EXPECT_TRUE(h.session->state.parked_escalations.empty());
    EXPECT_TRUE(notifier->parked.empty());
}

} // namespace
} // namespace zerudur_core::run::test
