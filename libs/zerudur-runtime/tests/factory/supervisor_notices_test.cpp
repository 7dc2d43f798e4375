// Notices to supervising sessions: texts, reasons, recipients, and silence once the registry is gone.
#include "zerudur_runtime/factory/supervisor_notices.h"

#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::factory {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_core::run::TurnOutcome;
using schema::PromptSource;
using schema::RulerProvenance;

struct Delivery {
    std::string recipient;
    zerudur_core::ingress::IngressItem item;
};

struct RecordingRoute {
    std::shared_ptr<std::vector<Delivery>> deliveries = std::make_shared<std::vector<Delivery>>();
    NoticeRoute::Result answer {};

    NoticeRoute route() const
    {
        return NoticeRoute([deliveries = deliveries, answer = answer](std::string_view recipient, zerudur_core::ingress::IngressItem item) {
            deliveries->push_back({std::string(recipient), std::move(item)});
            return std::optional<NoticeRoute::Result>(answer);
        });
    }
};

const std::string kChild = "implementer-0190f3a2-0000-7000-8000-000000000002";
const std::string kSupervisor = "leader-0190f3a2-0000-7000-8000-000000000001";

PromptSource zerudur(ZerudurReason reason, std::optional<std::string> accountable)
{
    return PromptSource {PromptSource::Zerudur {.reason = reason, .accountable_agent = std::move(accountable)}};
}

TEST(RuleAgentInstruction, DependsOnSeqAndSupervisor)
{
    struct Case {
        std::optional<zerudur_events::EventSeq> seq;
        SupervisorKind supervisor;
        std::string expected;
    };
    const Case cases[] = {
        {12, SupervisorKind::Leader,
         "Approve or deny it with RuleAgent (agent=`" + kChild + "`, escalation_seq=12, verdict=proceed|abort), or escalate this yourself if "
                                                                 "you cannot resolve it."},
        {12, SupervisorKind::RootAssistant, "Approve or deny it through your escalation surface, or resolve the question it raised."},
        {12, SupervisorKind::Other, "You cannot rule this from where you sit; escalate it up to your own supervisor if you cannot resolve it."},
        {std::nullopt, SupervisorKind::RootAssistant, "A ruling cannot target it; resolve the question it raised if it stays stuck."},
        {std::nullopt, SupervisorKind::Orchestrator, "A ruling cannot target it; escalate this yourself if it stays stuck."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(rule_agent_instruction(kChild, c.seq, c.supervisor), c.expected);
    }
}

TEST(SupervisorKind, ALiveSupervisorsRoleWinsElseItsHandleDecides)
{
    struct Case {
        std::string handle;
        std::optional<schema::SenderRole> live;
        SupervisorKind expected;
    };
    const std::string uuid = "-01a284e6-42fd-75c4-9991-3a049ba3cd3e";
    const std::vector<Case> cases = {
        {"orchestrator" + uuid, std::nullopt, SupervisorKind::Orchestrator},
        {"leader" + uuid, std::nullopt, SupervisorKind::Leader},
        {"explorer" + uuid, std::nullopt, SupervisorKind::Other},
        {"orchestrator", std::nullopt, SupervisorKind::Other},
        {"", std::nullopt, SupervisorKind::Other},
        {"explorer" + uuid, schema::SenderRole::Leader, SupervisorKind::Leader},
        {"orchestrator" + uuid, schema::SenderRole::Worker, SupervisorKind::Other},
        {"anything", schema::SenderRole::Tav, SupervisorKind::RootAssistant},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supervisor_kind_of_handle(c.handle, c.live), c.expected) << c.handle;
}

// The run loop's notifier speaks through the child's notifier: a parked escalation is filed with
// the supervisor, a ruled one is reported unless the supervisor ruled it itself.
TEST(SupervisorSessionNotifier, ParkedAndRuledEscalationsReachTheSupervisor)
{
    RecordingRoute route;
    SupervisorSessionNotifier notifier(ChildNotifier("explorer-1", "orchestrator-1", route.route(), SupervisorKind::Orchestrator));
    notifier.escalation_parked(17, "approval needed to run `Bash`");
    notifier.report_to_ruler(RulerProvenance {RulerProvenance::Operator {}}, TurnOutcome {TurnOutcome::Answered {.answer = "done"}});
    notifier.report_to_ruler(RulerProvenance {RulerProvenance::Agent {.handle = "orchestrator-1", .role = schema::SenderRole::Orchestrator}},
                             TurnOutcome {TurnOutcome::Answered {.answer = "done"}});
    ASSERT_EQ(route.deliveries->size(), 2u);
    EXPECT_EQ((*route.deliveries)[0].recipient, "orchestrator-1");
    EXPECT_TRUE((*route.deliveries)[0].item.text.starts_with("Your agent `explorer-1` filed an escalation (seq 17)"));
    EXPECT_EQ((*route.deliveries)[1].item.text,
              "Your agent `explorer-1`'s escalation was ruled on by the operator; it applied the decision and its turn completed:\n\ndone");
}

TEST(ChildNotifier, NoticesGoToTheRightSessionAsZerudurTurns)
{
    RecordingRoute recording;
    ChildNotifier notifier(kChild, kSupervisor, recording.route(), SupervisorKind::Leader);

    notifier.notify_drive_completed("peer-driver", "all done");
    notifier.notify_escalation_filed(12, "needs a push");
    ASSERT_EQ(recording.deliveries->size(), 2u);

    const auto& driven = (*recording.deliveries)[0];
    EXPECT_EQ(driven.recipient, "peer-driver");
    EXPECT_EQ(driven.item.text, "Your agent `" + kChild + "` completed the turn you drove:\n\nall done");
    EXPECT_TRUE(driven.item.is_message());
    EXPECT_EQ(driven.item.source, zerudur(ZerudurReason::FinalReport, kChild));

    const auto& filed = (*recording.deliveries)[1];
    EXPECT_EQ(filed.recipient, kSupervisor);
    EXPECT_EQ(filed.item.source, zerudur(ZerudurReason::EscalationNotice, kChild));
    EXPECT_EQ(filed.item.text, "Your agent `" + kChild + "` filed an escalation (seq 12); the escalated action is FROZEN until it is ruled: "
                                   "needs a push\n\nThe agent keeps working on anything else it has and goes idle when it runs out — your "
                                   "ruling wakes it with the outcome.\n\n"
                                   + rule_agent_instruction(kChild, 12, SupervisorKind::Leader));
}

TEST(ChildNotifier, RulingNoticesNameTheRuler)
{
    const RulerProvenance operator_ruler {RulerProvenance::Operator {}};
    const RulerProvenance self_ruler {RulerProvenance::Agent {.handle = kSupervisor, .role = schema::SenderRole::Leader}};
    const RulerProvenance orchestrator {RulerProvenance::Agent {.handle = "orchestrator-x", .role = schema::SenderRole::Orchestrator}};
    const std::string prefix = "Your agent `" + kChild + "`'s escalation was ruled on by ";
    struct Case {
        std::string_view name;
        RulerProvenance ruler;
        TurnOutcome outcome;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"operator, completed", operator_ruler, {TurnOutcome::Answered {"report"}},
         prefix + "the operator; it applied the decision and its turn completed:\n\nreport"},
        {"supervisor ruled itself", self_ruler, {TurnOutcome::Answered {"report"}}, std::nullopt},
        {"zerudur ruler", RulerProvenance {RulerProvenance::Zerudur {}}, {TurnOutcome::Ended {"x"}}, std::nullopt},
        {"agent, ended", orchestrator, {TurnOutcome::Ended {"stopped"}},
         prefix + "`orchestrator-x` (orchestrator); the ruling was applied but the continued turn then ended without completing: stopped"},
        {"parked again with seq", operator_ruler, {TurnOutcome::ParkedOnEscalation {.text = "again", .escalation_seq = 30}},
         prefix + "the operator, but it ESCALATED AGAIN and is parked awaiting another ruling (escalation seq 30): again\n\n"
             + rule_agent_instruction(kChild, 30, SupervisorKind::Leader)},
        {"parked again without seq", operator_ruler, {TurnOutcome::ParkedOnEscalation {.text = "again", .escalation_seq = std::nullopt}},
         prefix + "the operator, but it ESCALATED AGAIN and its fresh park carried no durable escalation seq to rule against: again\n\n"
             + rule_agent_instruction(kChild, std::nullopt, SupervisorKind::Leader)},
        {"refused", operator_ruler, {TurnOutcome::Refused {.escalation_seq = 3, .reason = "no"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRoute recording;
        ChildNotifier(kChild, kSupervisor, recording.route(), SupervisorKind::Leader).notify_escalation_ruled(c.ruler, c.outcome);
        if (!c.expected) {
            EXPECT_TRUE(recording.deliveries->empty());
            continue;
        }
        ASSERT_EQ(recording.deliveries->size(), 1u);
        EXPECT_EQ((*recording.deliveries)[0].recipient, kSupervisor);
        EXPECT_EQ((*recording.deliveries)[0].item.text, *c.expected);
    }
}

TEST(BackgroundJobNotifier, TextsByOutcome)
{
    namespace job_status = vaziror_ururu::exec::job_status;
    const std::string tail = "Read its accumulated output with TaskOutput(task_id=\"bg_4\").";
    struct Case {
        std::string_view name;
        vaziror_ururu::exec::JobStatus status;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"running", job_status::Running {}, std::nullopt},
        {"exit code", job_status::Exited {.code = 2}, "Your background job `bg_4` (`make test`) finished: exited with code 2. " + tail},
        {"signal", job_status::Exited {.code = std::nullopt}, "Your background job `bg_4` (`make test`) finished: terminated by a signal. " + tail},
        {"stopped", job_status::Killed {}, "Your background job `bg_4` (`make test`) was stopped. " + tail},
        {"failed", job_status::Failed {.error = "boom"}, "Your background job `bg_4` (`make test`) finished with a failure: boom. " + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRoute recording;
        BackgroundJobNotifier notifier("tester-h", recording.route());
        EXPECT_TRUE(notifier.deliver_completion("bg_4", "make test", c.status));
        ASSERT_EQ(recording.deliveries->size(), c.expected ? 1u : 0u);
        if (c.expected) {
            EXPECT_EQ((*recording.deliveries)[0].recipient, "tester-h");
            EXPECT_EQ((*recording.deliveries)[0].item.text, *c.expected);
            EXPECT_EQ((*recording.deliveries)[0].item.source, zerudur(ZerudurReason::BackgroundComplete, std::nullopt));
        }
    }

    // A refused delivery leaves the notice owed in the job table.
    RecordingRoute refusing;
    refusing.answer = std::unexpected(std::string("no live or dormant session answers to 'tester-h'"));
    EXPECT_FALSE(BackgroundJobNotifier("tester-h", refusing.route()).deliver_completion("bg_4", "make test", job_status::Killed {}));
}

TEST(BackgroundSubagentNotifier, FindingsCarryTheirDisclaimers)
{
    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    const std::string unverified = "\nTreat its findings as unverified and check them before relying on them.";
    BackgroundSubagentRecord finished {.outcome = BackgroundSubagentRecord::Finished {"auditor report"}, .name = "a1", .task_id = task, .role = "auditor"};
    EXPECT_EQ(background_subagent_finished_text(finished), "auditor report" + unverified);

    BackgroundSubagentRecord critique = finished;
    critique.role = "party-pooper";
    const std::string text = background_subagent_finished_text(critique);
    ASSERT_EQ(text.rfind("auditor report" + unverified, 0), 0u);
    const std::string disclaimer = text.substr(("auditor report" + unverified).size());
    EXPECT_EQ(disclaimer.size(), 403u);
    EXPECT_EQ(disclaimer.rfind("\nThis critique is deliberately harsh", 0), 0u);
    EXPECT_TRUE(disclaimer.ends_with("Discard that kind and use common sense."));

    BackgroundSubagentRecord failed {.outcome = SpawnError::mechanism("the child never registered"), .name = "a2", .task_id = task, .role = "auditor"};
    EXPECT_EQ(background_subagent_finished_text(failed), "Your background subagent `a2` (task " + task.to_string()
                                                             + ") could not run to completion — the spawn mechanism failed: "
                                                             + SpawnError::mechanism("the child never registered").to_string() + ".");

    RecordingRoute recording;
    BackgroundSubagentNotifier("leader-h", recording.route()).notify_background_subagent_finished(finished);
    ASSERT_EQ(recording.deliveries->size(), 1u);
    EXPECT_EQ((*recording.deliveries)[0].recipient, "leader-h");
}

TEST(Notifiers, AGoneRegistryDropsEveryNoticeSilently)
{
    registry::RegistryRef gone;
    const NoticeRoute route = NoticeRoute::to_registry(gone);
    EXPECT_FALSE(route.deliver("anyone", zerudur_core::ingress::make_item(zerudur_core::ingress::MessageKind {}, zerudur(ZerudurReason::Mail, std::nullopt))));
    ChildNotifier(kChild, kSupervisor, route, SupervisorKind::Leader).notify_escalation_filed(1, "s");
    BackgroundSubagentNotifier("leader-h", NoticeRoute {}).notify_background_subagent_finished(
        {.outcome = BackgroundSubagentRecord::Finished {"r"}, .name = "n", .task_id = {}, .role = "auditor"});
    EXPECT_FALSE(BackgroundJobNotifier("tester-h", route).deliver_completion("bg_1", "ls", vaziror_ururu::exec::job_status::Killed {}));
}

} // namespace
} // namespace zerudur_runtime::factory
