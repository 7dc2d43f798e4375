// Ruling application on a real log: who may rule, what is recorded, and how an approved frozen call
// is re-gated and run exactly as it was recorded.
#include "run/run_fixture.h"

#include "run/appends.h"
#include "zerudur_core/run/steps/escalation.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zerudur_core::run::test {
namespace {

using gate::ApprovalRank;
using schema::AdjudicationVerdict;
using steps::RulingRequest;

const RulerProvenance kOperator {RulerProvenance::Operator {}};
const RulerProvenance kZerudur {RulerProvenance::Zerudur {}};
RulerProvenance agent(schema::SenderRole role, std::string handle = "lee-1") { return {RulerProvenance::Agent {.handle = std::move(handle), .role = role}}; }

HumanEscalation gated(std::string tool) { return {HumanEscalation::GatedAction {.tool = std::move(tool), .summary = "needs a look", .basis_fingerprint = "b3-basis", .action = std::nullopt}}; }
HumanEscalation reserved(std::string tool, schema::EscalationFloor floor)
{
    return {HumanEscalation::ReservedAction {.tool = std::move(tool), .reason = "deploys need sign-off", .floor = floor, .action = std::nullopt}};
}
HumanEscalation agent_question() { return {HumanEscalation::AgentEscalation {.summary = "which schema wins?"}}; }

// Records the approval each re-gate carried and answers as scripted (Allow when nothing is).
class ApprovalGate final : public gate::ActionGate {
public:
    std::vector<gate::GateApproval> approvals;
    std::deque<gate::GateDecision> decisions;
    gate::PendingGateDecision judge_call(const gate::GateCall&) const override { return gate::PendingGateDecision::ready(gate::decision::Allow {}); }
    gate::PendingGateDecision judge_ruled_call(const gate::GateCall&, const gate::GateApproval& approval) const override
    {
        auto* self = const_cast<ApprovalGate*>(this);
        self->approvals.push_back(approval);
        if (self->decisions.empty())
            return gate::PendingGateDecision::ready(gate::decision::Allow {});
        auto decision = std::move(self->decisions.front());
        self->decisions.pop_front();
        return gate::PendingGateDecision::ready(std::move(decision));
    }
};

class ScriptedHooks final : public ToolHooks {
public:
    PreToolUseOutcome pre {};
    PreToolUseOutcome pre_tool_use(std::string_view, const schema::JsonValue&, const vaziror_ururu::ToolContext&,
                                   const platform::CancellationToken&) override
    {
        return pre;
    }
    std::string post_tool_use(std::string_view, const schema::JsonValue&, const vaziror_ururu::ToolContext&, const vaziror_ururu::ToolOutput&,
                              const platform::CancellationToken&) override
    {
        return {};
    }
    std::string post_tool_use_failure(std::string_view, const schema::JsonValue&, const vaziror_ururu::ToolContext&, std::string_view,
                                      const platform::CancellationToken&) override
    {
        return {};
    }
};

struct Fixture {
    std::shared_ptr<std::vector<std::string>> ran = std::make_shared<std::vector<std::string>>();
    Harness h {[ran = ran](std::string_view name, const nlohmann::json& arguments, const platform::CancellationToken&) -> vaziror_ururu::ToolResult {
        ran->push_back(std::string(name) + " " + arguments.dump());
        return vaziror_ururu::ToolOutput::plain("deployed");
    }};
    std::shared_ptr<ApprovalGate> gate = std::make_shared<ApprovalGate>();
    platform::CancellationToken stop;

    Fixture() { h.session->components.gate = gate; }

    // Records a call of `tool` and files `escalation` for it; the parked seq.
    EventSeq park(HumanEscalation escalation, std::optional<ApprovalRank> floor = std::nullopt, std::string tool = "Shell",
                  std::string args = R"({"command":"make deploy"})")
    {
        const EventSeq call = h.seed(schema::ToolUseAppended {.tool = std::move(tool), .call_id = "call-1", .args = *schema::parse_json_value(args)});
        auto flow = steps::file_escalation(*h.session, call, std::move(escalation), floor, Parking::Allowed);
        EXPECT_TRUE(flow.has_value());
        return h.session->state.parked_escalations.rbegin()->first;
    }

    std::expected<RulingOutcome, RunError> rule(EventSeq seq, RulerProvenance ruler, AdjudicationVerdict verdict, std::string rationale = {},
                                                std::optional<RulerProvenance> channel = std::nullopt)
    {
        RulingRequest request {.ruler = ruler, .channel = channel.value_or(ruler), .escalation_seq = seq, .resolution = verdict, .rationale = std::move(rationale)};
        return steps::apply_ruling_request(*h.session, request, h.cancel, stop);
    }

    std::vector<zerudur_events::reader::StoredEvent> of_kind(std::string_view kind) const
    {
        std::vector<zerudur_events::reader::StoredEvent> out;
        for (auto& event : h.events())
            if (event.kind == kind)
                out.push_back(std::move(event));
        return out;
    }
};

std::string text_of(const RulingOutcome& outcome)
{
    if (const auto* answered = std::get_if<RulingOutcome::Answered>(&outcome.value))
        return answered->text;
    if (const auto* refused = std::get_if<RulingOutcome::Refused>(&outcome.value))
        return refused->reason;
    return "(another outcome)";
}

TEST(RulingApplication, RefusalsAreRecordedAndLeaveTheEscalationParked)
{
    struct Case {
        std::string_view name;
        std::function<EventSeq(Fixture&)> setup;
        RulerProvenance ruler;
        std::optional<RulerProvenance> channel;
        AdjudicationVerdict verdict;
        std::string reason;
        bool names_seq = true;
    };
    const auto park_gated = [](Fixture& f) { return f.park(gated("Shell")); };
    const auto park_reserved = [](Fixture& f) { return f.park(reserved("Shell", schema::EscalationFloor::Orchestrator), ApprovalRank::Orchestrator); };
    const Case cases[] = {
        {"ruler differs from its channel", park_gated, kOperator, agent(schema::SenderRole::Leader), AdjudicationVerdict::Proceed,
         "ruling provenance does not match the channel it arrived on — refused"},
        {"a worker's approval", park_gated, agent(schema::SenderRole::Worker), std::nullopt, AdjudicationVerdict::Proceed,
         "this channel has no supervisory standing to rule an escalation"},
        {"a worker's denial", park_gated, agent(schema::SenderRole::Worker), std::nullopt, AdjudicationVerdict::Abort,
         "this channel has no supervisory standing to rule an escalation"},
        {"a planner's approval", park_gated, agent(schema::SenderRole::Planner), std::nullopt, AdjudicationVerdict::Proceed,
         "this channel has no supervisory standing to rule an escalation"},
        {"the zerudur's approval", park_gated, kZerudur, std::nullopt, AdjudicationVerdict::Proceed,
         "the zerudur's structural machinery may deny an escalation, never authorize one"},
        {"a leader below the floor", park_reserved, agent(schema::SenderRole::Leader), std::nullopt, AdjudicationVerdict::Proceed,
         "this action requires orchestrator-or-above approval (operator rule: deploys need sign-off) — deny it or escalate it up"},
        {"no recorded call row",
         [](Fixture& f) {
             const EventSeq seq = f.park(gated("Shell"));
             f.h.session->state.parked_escalations[seq].pending_tool_use_seq.reset();
             return seq;
         },
         kOperator, std::nullopt, AdjudicationVerdict::Proceed, "the park records no escalated call row to re-issue — refused"},
        {"the recorded row is not a call",
         [](Fixture& f) {
             const EventSeq seq = f.park(gated("Shell"));
             f.h.session->state.parked_escalations[seq].pending_tool_use_seq = seq;
             return seq;
         },
         kOperator, std::nullopt, AdjudicationVerdict::Proceed, "the park's recorded action row is not a tool call — refused"},
        {"the recorded call used another tool", [](Fixture& f) { return f.park(gated("Write")); }, kOperator, std::nullopt,
         AdjudicationVerdict::Proceed, "the recorded call's tool is not the one the escalation names — refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const EventSeq seq = c.setup(f);
        auto outcome = f.rule(seq, c.ruler, c.verdict, "because", c.channel);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(text_of(*outcome), c.reason);
        const auto refused = f.of_kind("ruling.refused");
        ASSERT_EQ(refused.size(), 1u);
        const auto& refusal = std::get<schema::RulingRefused>(refused[0].payload.value).refusal;
        EXPECT_EQ(refusal.escalation_seq, std::optional<EventSeq>(seq));
        EXPECT_EQ(refusal.ruler, c.ruler);
        EXPECT_EQ(refusal.verdict, c.verdict);
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_EQ(refusal.rationale, "because");
        EXPECT_TRUE(f.of_kind("ruling.applied").empty());
        EXPECT_TRUE(f.h.session->state.parked_escalations.contains(seq));
        EXPECT_TRUE(f.ran->empty());
    }
}

TEST(RulingApplication, ASeqThatNamesNoParkedEscalationIsRefusedWithoutOne)
{
    Fixture f;
    auto outcome = f.rule(42, kOperator, AdjudicationVerdict::Proceed);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(text_of(*outcome), "no open escalation names seq 42 — it was already ruled or never filed by this session");
    const auto refused = f.of_kind("ruling.refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(std::get<schema::RulingRefused>(refused[0].payload.value).refusal.escalation_seq, std::nullopt);
}

TEST(RulingApplication, DenialsAndAgentEscalationsAreAppliedWithoutRunningTheCall)
{
    const std::string gated_text = describe_escalation(gated("Shell"));
    const std::string reserved_text = describe_escalation(reserved("Shell", schema::EscalationFloor::Orchestrator));
    struct Case {
        std::string_view name;
        HumanEscalation escalation;
        std::optional<ApprovalRank> floor;
        RulerProvenance ruler;
        AdjudicationVerdict verdict;
        std::string rationale;
        std::string text;
    };
    const Case cases[] = {
        {"the zerudur denies", gated("Shell"), std::nullopt, kZerudur, AdjudicationVerdict::Abort, "",
         "Your escalation (" + gated_text
             + ") was DENIED by the zerudur. The action stays refused — do not retry it or work around the denial; replan from this decision."},
        {"a leader denies below the floor", reserved("Shell", schema::EscalationFloor::Orchestrator), ApprovalRank::Orchestrator,
         agent(schema::SenderRole::Leader), AdjudicationVerdict::Abort, "  too risky ",
         "Your escalation (" + reserved_text
             + ") was DENIED by your supervisor lee-1 (leader): too risky. The action stays refused — do not retry it or work around the "
               "denial; replan from this decision."},
        {"approval with a blank rationale", agent_question(), std::nullopt, kOperator, AdjudicationVerdict::Proceed, " \t ",
         "Your escalation (which schema wins?) was approved by the operator; proceed."},
        {"approval with a decision", agent_question(), std::nullopt, agent(schema::SenderRole::Orchestrator, "orc-1"),
         AdjudicationVerdict::Proceed, " the newer one ",
         "Your escalation (which schema wins?) was ruled by your supervisor orc-1 (orchestrator). Decision: the newer one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const EventSeq seq = f.park(c.escalation, c.floor);
        const EventSeq call = *f.h.session->state.parked_escalations.at(seq).pending_tool_use_seq;
        auto outcome = f.rule(seq, c.ruler, c.verdict, c.rationale);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(text_of(*outcome), c.text);
        EXPECT_FALSE(f.h.session->state.parked_escalations.contains(seq));
        const auto applied = f.of_kind("ruling.applied");
        ASSERT_EQ(applied.size(), 1u);
        const auto& ruling = std::get<schema::RulingApplied>(applied[0].payload.value).ruling;
        EXPECT_EQ(ruling.escalation_seq, seq);
        EXPECT_EQ(ruling.pending_tool_use_seq, std::optional<EventSeq>(call));
        EXPECT_EQ(ruling.ruler, c.ruler);
        EXPECT_EQ(ruling.resolution.adjudication, c.verdict);
        EXPECT_EQ(ruling.rationale, c.rationale);
        EXPECT_TRUE(f.ran->empty());
        EXPECT_TRUE(f.gate->approvals.empty());
    }
}

TEST(RulingApplication, AnApprovalAtTheFloorRunsTheRecordedCallWithTheRulersRank)
{
    struct Case {
        std::string_view name;
        HumanEscalation escalation;
        std::optional<ApprovalRank> floor;
        RulerProvenance ruler;
        gate::GateApproval approval;
    };
    const Case cases[] = {
        {"an orchestrator at its floor", reserved("Shell", schema::EscalationFloor::Orchestrator), ApprovalRank::Orchestrator,
         agent(schema::SenderRole::Orchestrator, "orc-1"), {.rank = ApprovalRank::Orchestrator, .basis_fingerprint = std::nullopt}},
        {"the operator above every floor", reserved("Shell", schema::EscalationFloor::Operator), ApprovalRank::Operator, kOperator,
         {.rank = ApprovalRank::Operator, .basis_fingerprint = std::nullopt}},
        {"a leader on a gated action", gated("Shell"), std::nullopt, agent(schema::SenderRole::Leader),
         {.rank = ApprovalRank::Leader, .basis_fingerprint = "b3-basis"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const EventSeq seq = f.park(c.escalation, c.floor);
        const EventSeq call = *f.h.session->state.parked_escalations.at(seq).pending_tool_use_seq;
        auto outcome = f.rule(seq, c.ruler, AdjudicationVerdict::Proceed, "go");
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(text_of(*outcome), "Your escalation (" + describe_escalation(c.escalation) + ") was APPROVED by " + steps::describe_ruler(c.ruler)
                                         + ": go. The zerudur executed the approved action; its result is recorded above — continue from it.");
        EXPECT_EQ(*f.ran, std::vector<std::string> {R"(Shell {"command":"make deploy"})"});
        ASSERT_EQ(f.gate->approvals.size(), 1u);
        EXPECT_EQ(f.gate->approvals[0], c.approval);

        // The log: the frozen result, the park, the ruling, then the call's real result.
        const auto events = f.h.events();
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[3].kind, "ruling.applied");
        const auto& result = std::get<schema::ToolResultAppended>(events[4].payload.value);
        EXPECT_EQ(result.caused_by, call);
        EXPECT_EQ(result.result_inline, "deployed");
    }
}

TEST(RulingApplication, APolicyHookVoidsTheApprovalOnlyByChangingTheCall)
{
    struct Case {
        std::string_view name;
        PreToolUseOutcome pre;
        std::optional<std::string> could_not_run;
    };
    const Case cases[] = {
        {"same arguments", {.replacement_arguments = *schema::parse_json_value(R"({"command":"make deploy"})")}, std::nullopt},
        {"rewritten arguments", {.replacement_arguments = *schema::parse_json_value(R"({"command":"make deploy --force"})")},
         "a policy hook now rewrites its arguments, and the approval covered the original ones — re-attempt the action to have the rewritten call "
         "re-gated"},
        {"blocked", {.block_reason = "deploy freeze"}, "a policy hook now blocks it: deploy freeze"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto hooks = std::make_shared<ScriptedHooks>();
        hooks->pre = c.pre;
        f.h.session->components.hooks = hooks;
        const EventSeq seq = f.park(gated("Shell"));
        auto outcome = f.rule(seq, kOperator, AdjudicationVerdict::Proceed);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        if (c.could_not_run.has_value()) {
            EXPECT_EQ(text_of(*outcome), "Your escalation (" + describe_escalation(gated("Shell"))
                                             + ") was APPROVED by the operator, but the approved action could not run: " + *c.could_not_run
                                             + ". Replan from this.");
            EXPECT_TRUE(f.ran->empty());
            EXPECT_EQ(f.h.events().back().kind, "ruling.applied");
        } else {
            EXPECT_EQ(f.ran->size(), 1u);
        }
    }
}

TEST(RulingApplication, AnApprovedWriteOfAnUnreadFileDoesNotRun)
{
    Fixture f;
    const auto file = f.h.dir.path() / "notes.txt";
    { std::ofstream(file) << "old"; }
    const EventSeq seq = f.park(gated("Write"), std::nullopt, "Write", R"({"path":"notes.txt"})");
    auto outcome = f.rule(seq, kOperator, AdjudicationVerdict::Proceed);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(text_of(*outcome), "Your escalation (" + describe_escalation(gated("Write")) + ") was APPROVED by the operator, but the approved action could not run: it writes "
                                     + std::filesystem::canonical(file).string()
                                     + " which has not been read this session — read the file, then re-attempt the action. Replan from this.");
    EXPECT_TRUE(f.ran->empty());
    EXPECT_TRUE(f.gate->approvals.empty());
}

TEST(RulingApplication, AStopBeforeTheRecordedRowIsReadLeavesTheEscalationParked)
{
    Fixture f;
    const EventSeq seq = f.park(gated("Shell"));
    f.stop.cancel();
    auto outcome = f.rule(seq, kOperator, AdjudicationVerdict::Proceed);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<RulingOutcome::Stopped>(outcome->value));
    EXPECT_TRUE(f.of_kind("ruling.applied").empty());
    EXPECT_TRUE(f.h.session->state.parked_escalations.contains(seq));
    EXPECT_TRUE(f.ran->empty());
}

TEST(RulingApplication, AGateThatEscalatesAgainParksTheSameRecordedCall)
{
    Fixture f;
    const EventSeq seq = f.park(gated("Shell"));
    const EventSeq call = *f.h.session->state.parked_escalations.at(seq).pending_tool_use_seq;
    f.gate->decisions.push_back(gate::decision::Escalate {.text = "production deploy", .floor = ApprovalRank::Operator});

    auto outcome = f.rule(seq, agent(schema::SenderRole::Leader), AdjudicationVerdict::Proceed);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    const auto* again = std::get_if<RulingOutcome::Reescalated>(&outcome->value);
    ASSERT_NE(again, nullptr);
    const HumanEscalation expected {HumanEscalation::ReservedAction {.tool = "Shell", .reason = "production deploy", .floor = schema::EscalationFloor::Operator, .action = "make deploy"}};
    EXPECT_EQ(again->description, describe_escalation(expected));
    ASSERT_TRUE(again->escalation_seq.has_value());
    const auto& entry = f.h.session->state.parked_escalations.at(*again->escalation_seq);
    EXPECT_EQ(entry.pending_tool_use_seq, call);
    EXPECT_EQ(entry.floor, ApprovalRank::Operator);
    EXPECT_EQ(entry.escalation, expected);
    EXPECT_FALSE(f.h.session->state.parked_escalations.contains(seq));
    EXPECT_TRUE(f.ran->empty());
    // No second "escalation_filed" result: the frozen call already carries one.
    EXPECT_EQ(f.of_kind("tool.result.appended").size(), 1u);
}

TEST(RulingApplication, ARuleItemCarriesItsRulerAndTakesItsChannelFromTheSource)
{
    Fixture f;
    const EventSeq seq = f.park(gated("Shell"));
    const auto leader = agent(schema::SenderRole::Leader, "lee-1");

    // From the operator's channel, a ruling that names a leader is not the leader's.
    auto [forged, forged_reply] = steps::ruling_item(operator_source(), leader, seq, AdjudicationVerdict::Proceed, "ok");
    auto refused = steps::apply_escalation_ruling(*f.h.session, f.h.cancel, f.stop, forged);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(text_of(*refused), "ruling provenance does not match the channel it arrived on — refused");

    auto [item, reply] = steps::ruling_item(schema::PromptSource {schema::PromptSource::Agent {.handle = "lee-1", .role = schema::SenderRole::Leader}},
                                            leader, seq, AdjudicationVerdict::Abort, "no");
    auto request = steps::ruling_request_from_item(item);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, (RulingRequest {.ruler = leader, .channel = leader, .escalation_seq = seq, .resolution = AdjudicationVerdict::Abort, .rationale = "no"}));
    auto applied = steps::apply_escalation_ruling(*f.h.session, f.h.cancel, f.stop, item);
    ASSERT_TRUE(applied.has_value());
    EXPECT_TRUE(std::holds_alternative<RulingOutcome::Answered>(applied->value));

    auto plain = ingress::make_item(ingress::MessageKind {}, operator_source(), "hi");
    auto unreadable = steps::ruling_request_from_item(plain);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind, RunErrorKind::Resume);
}

} // namespace
} // namespace zerudur_core::run::test
