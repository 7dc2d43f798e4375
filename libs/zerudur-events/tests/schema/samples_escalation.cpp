#include "schema/samples.h"

namespace zerudur_events::schema::test {

namespace {

BusMessage sample_message(std::optional<BusRelation> relation, BusOrigin origin)
{
    return BusMessage {
        { BusAudience { BusAudience::Role { SenderRole::Tav } }, BusAudience { BusAudience::Type { AgentRole::BugHunter } },
            BusAudience { BusAudience::All {} }, BusAudience { BusAudience::User {} }, BusAudience { BusAudience::AllOrchestrators {} },
            BusAudience { BusAudience::Handle { "esme-11030" } } },
        "message body",
        Expected { ExpectedKind::Answer, "by noon" },
        { ArtifactRef { ArtifactRef::Path { "docs/plan.md" } }, ArtifactRef { ArtifactRef::Offload { OffloadRef { "blake3-" + std::string(64, '0'), 12, "pre" } } } },
        std::nullopt,
        1'700'000'000'000'000,
        SenderRole::Planner,
        1'600'000'000'000'000,
        relation,
        origin,
    };
}

} // namespace

std::vector<EventPayload> sample_payloads_escalation()
{
    RulerProvenance agent_ruler { RulerProvenance::Agent { "esme-11030", SenderRole::Orchestrator } };
    BusMessage plain = sample_message(std::nullopt, BusOrigin::Agent);
    BusMessage full = sample_message(BusRelation::Delegate, BusOrigin::Zerudur);
    full.reply_to = 17;
    full.expires_at_epoch_micros = std::nullopt;
    full.expected = Expected { ExpectedKind::None, std::nullopt };
    BusMessage origin_only = sample_message(std::nullopt, BusOrigin::Zerudur);
    origin_only.audience.clear();
    return {
        EscalationParked { HumanEscalation { HumanEscalation::GatedAction { "Bash", "rm -rf build", "fp-1", "rm" } }, 10, 11 },
        EscalationParked { HumanEscalation { HumanEscalation::AgentEscalation { "decide" } }, 12, std::nullopt },
        EscalationParked { HumanEscalation { HumanEscalation::CannotVerify { "no input", ArtifactRef { ArtifactRef::Path { "p" } } } }, 1, std::nullopt },
        AwaitingHumanEntered { HumanEscalation { HumanEscalation::ReservedAction { "Bash", "reserved by rule", EscalationFloor::Orchestrator, std::nullopt } }, 13 },
        AwaitingHumanEntered { HumanEscalation { HumanEscalation::CannotVerify { "missing", std::nullopt } }, 14 },
        RulingApplied { Ruling { 16, 15, agent_ruler, OperatorResolution { AdjudicationVerdict::Proceed }, "go", 99 } },
        RulingApplied { Ruling { 16, std::nullopt, RulerProvenance { RulerProvenance::Operator {} }, OperatorResolution { AdjudicationVerdict::Abort }, "", 100 } },
        RulingRefused { RulingRefusal { std::nullopt, RulerProvenance { RulerProvenance::Zerudur {} }, AdjudicationVerdict::Proceed, "stale", "why", 101 } },
        RulingRefused { RulingRefusal { 16, agent_ruler, AdjudicationVerdict::Abort, "r", "", 102 } },
        AgentMessage { plain },
        OutboundSend { full },
        Ack { origin_only },
        ObserverVerdict { "task-1", "implementer-1", ObserverVerdictKind::RewardHacking, "skipped the tests" },
        ObserverNudgeDelivered { "implementer-1", { 3, -4 } },
        ObserverNudgeDelivered { "implementer-1", {} },
        UserQuestionPosed { { UserQuestion { "call_1.0", "Scope", "Which scope?", { { "Small", "fast" }, { "Large", "thorough" } }, true } }, 55 },
        UserQuestionPosed { {}, -1 },
        UserAnswerReceived { PromptSource { PromptSource::Operator { "desktop" } }, { UserAnswer { "call_1.0", { "Small" }, "and tests" } }, 56 },
        UserAnswerReceived { std::nullopt, { UserAnswer { "call_1.0", {}, std::nullopt } }, 57 },
    };
}

} // namespace zerudur_events::schema::test
