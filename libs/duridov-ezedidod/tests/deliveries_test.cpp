// The driver's texts, word for word, with the inputs that fill them.
#include "workflow_fixture.h"

#include "duridov_ezedidod/driver/deliveries.h"

#include <gtest/gtest.h>

namespace duridov_ezedidod::driver {
namespace {

using definition::PhaseKind;
using engine::PhaseOutcome;
using engine::PhaseReport;
using test::phase;

TEST(DriverTexts, InstructionsReportsStallsAndReviewRequests)
{
    auto bare = phase("look", PhaseKind::Design);
    EXPECT_EQ(phase_instruction_text("w", bare, std::nullopt),
              "Execute workflow `w` phase `look` (design).\n\ndo look\n\nInput artifact kinds: none. Read any with the `ReadArtifact` tool.\nProduce artifact kinds: none.\n\nWhen this phase's work is done, report it complete with `ReportPhase` so the workflow advances.");
    auto planning = phase("plan", PhaseKind::Planning, {"design", "research"}, {"plan"});
    EXPECT_EQ(phase_instruction_text("w", planning, "second reason"),
              "Execute workflow `w` phase `plan` (planning).\n\ndo plan\n\nInput artifact kinds: design, research. Read any with the `ReadArtifact` tool.\nProduce artifact kinds: plan.\n\nThis phase was RETURNED for rework \u2014 address this before reporting it complete again:\nsecond reason\n\nWhen this phase's work is done, report it complete with `ReportPhase` so the workflow advances.");

    const auto design = phase("design", PhaseKind::Design);
    EXPECT_EQ(check_phase_report(design, PhaseReport {.outcome = {}, .phase = "plan", .detail = std::nullopt}),
              "That report named phase `plan`, but the phase you are running is `design`. Report `design` with `ReportPhase` once its work is done.");
    const auto skipped = PhaseOutcome {PhaseOutcome::Skipped {"nothing to wire"}};
    EXPECT_EQ(check_phase_report(phase("wire", PhaseKind::Integration), PhaseReport {.outcome = skipped, .phase = "wire", .detail = std::nullopt}),
              "Phase `wire` is the workflow's integration gate and cannot be skipped. Wire the work together, prove each behavior end to end, and write the behavior report \u2014 or, if the whole does not hold together, report it FAILED with what is broken so your Orchestrator can rule on it.");
    EXPECT_FALSE(check_phase_report(phase("t", PhaseKind::Tests), PhaseReport {.outcome = skipped, .phase = "t", .detail = std::nullopt}));

    EXPECT_EQ(escalation_stall_text("leader-1", "blocked", 7),
              "Your Leader `leader-1` ended its phase turn with an escalation still open (escalation seq 7), so the phase is stalled until it is ruled: blocked\n\nRule it with `RuleAgent` (agent=`leader-1`, escalation_seq=7, verdict=proceed|abort), or if you cannot resolve it, escalate it to the operator \u2014 the ruling wakes the Leader to finish the phase.");
    EXPECT_EQ(escalation_stall_text("leader-1", "blocked", std::nullopt),
              "Your Leader `leader-1` ended its phase turn on an escalation, but its report carried no durable escalation seq to rule against: blocked\n\nEscalate it to the operator.");

    auto state = engine::WorkflowRunState::empty("w");
    auto with = [&](PhaseOutcome outcome) {
        state.phase_statuses.insert_or_assign("plan", engine::PhaseStatus {.value = std::move(outcome)});
        return state;
    };
    const std::string tail = " Review it against what this phase was to achieve. Then rule: approve it to advance the workflow (you may re-plan the remaining tail with `ComposeWorkflow` first), or return it with a reason to send it back to the Leader for rework.";
    EXPECT_EQ(phase_review_request("w", planning, with({}), "  evidence in plan.md \n"),
              "Workflow `w`: the Leader reported phase `plan` complete (product kinds: plan).\n\nLeader completion detail (a claim; verify it against the log):\nevidence in plan.md\n" + tail);
    EXPECT_EQ(phase_review_request("w", planning, with({}), " \t"), "Workflow `w`: the Leader reported phase `plan` complete (product kinds: plan)." + tail);
    EXPECT_EQ(phase_review_request("w", planning, with(PhaseOutcome {PhaseOutcome::Skipped {""}}), std::nullopt),
              "Workflow `w`: the Leader reported phase `plan` skipped (product kinds: plan)." + tail);
    EXPECT_EQ(phase_review_request("w", planning, with(PhaseOutcome {PhaseOutcome::Failed {""}}), "detail ignored"),
              "Workflow `w`: the Leader reported phase `plan` FAILED (product kinds: plan). A failed phase cannot be approved. Review the failure, then return it with `ReturnPhase` and a rework instruction so the Leader redoes it \u2014 or, if the plan itself is at fault, re-plan the remaining tail with `ComposeWorkflow` first.");
}

} // namespace
} // namespace duridov_ezedidod::driver
