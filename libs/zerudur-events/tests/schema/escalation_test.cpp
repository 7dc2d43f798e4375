// Escalations, rulings, bus messages, observers and operator questions, including the trailing
// fields the array form may leave off. Single-threaded.
#include "schema/decode_cases.h"

namespace zerudur_events::schema::test {
namespace {

std::string parked(std::string reason)
{
    return R"({"EscalationParked":{"reason":)" + reason + R"(,"parked_at_epoch_micros":1}})";
}

std::string applied(std::string ruling)
{
    return R"({"RulingApplied":{"ruling":)" + ruling + "}}";
}

std::string refused(std::string refusal)
{
    return R"({"RulingRefused":{"refusal":)" + refusal + "}}";
}

constexpr std::string_view kMessageHead = R"([["All"],"b",{"kind":"Ack"},[],null,null,"Leader",5)";

std::string bus(std::string body)
{
    return R"({"AgentMessage":)" + body + "}";
}

TEST(EscalationEvents, Decoding)
{
    const DecodeCase cases[] = {
        { "parked object", parked(R"({"AgentEscalation":{"summary":"s"}})"), "" },
        { "parked array form without pending seq", R"({"EscalationParked":[{"AgentEscalation":["s"]},1]})", "" },
        { "gated without trailing texts", parked(R"({"GatedAction":{"tool":"Bash","summary":"s"}})"), "" },
        { "gated array without trailing texts", parked(R"({"GatedAction":["Bash","s"]})"), "" },
        { "gated array too short", parked(R"({"GatedAction":["Bash"]})"), "invalid length 1, expected struct variant HumanEscalation::GatedAction with 4 elements" },
        { "reserved without floor", parked(R"({"ReservedAction":{"tool":"Bash","reason":"r"}})"), "missing field `floor`" },
        { "reserved floor lower case", parked(R"({"ReservedAction":{"tool":"Bash","reason":"r","floor":"leader"}})"),
            "unknown variant `leader`, expected one of `Leader`, `Orchestrator`, `Operator`" },
        { "escalation bare", parked(R"("AgentEscalation")"), "invalid type: unit variant, expected struct variant" },
        { "cannot verify with path", parked(R"({"CannotVerify":{"reason":"r","missing_input":{"Path":"p"}}})"), "" },
        { "cannot verify without input", parked(R"({"CannotVerify":{"reason":"r"}})"), "" },
        { "cannot verify array needs input", parked(R"({"CannotVerify":["x"]})"), "invalid length 1, expected struct variant HumanEscalation::CannotVerify with 2 elements" },
        { "evidence bare name", parked(R"({"CannotVerify":{"reason":"r","missing_input":"Path"}})"), "invalid type: unit variant, expected newtype variant" },
        { "unknown escalation", parked(R"({"Other":{}})"), "unknown variant `Other`, expected one of `CannotVerify`, `AgentEscalation`, `GatedAction`, `ReservedAction`" },
        { "ruling by agent", applied(R"({"escalation_seq":1,"ruler":{"Agent":{"handle":"h","role":"Leader"}},"resolution":{"Adjudication":"Abort"},"rationale":"","decided_at_epoch_micros":2})"), "" },
        { "ruler object null", applied(R"({"escalation_seq":1,"ruler":{"Zerudur":null},"resolution":{"Adjudication":{"Proceed":null}},"rationale":"","decided_at_epoch_micros":2})"), "" },
        { "ruler agent bare", applied(R"({"escalation_seq":1,"ruler":"Agent"})"), "invalid type: unit variant, expected struct variant" },
        { "resolution bare verdict", applied(R"({"escalation_seq":1,"ruler":"Operator","resolution":"Proceed"})"), "unknown variant `Proceed`, expected `Adjudication`" },
        { "resolution bare wrapper", applied(R"({"escalation_seq":1,"ruler":"Operator","resolution":"Adjudication"})"), "invalid type: unit variant, expected newtype variant" },
        { "resolution unknown verdict", applied(R"({"escalation_seq":1,"ruler":"Operator","resolution":{"Adjudication":"Maybe"}})"), "unknown variant `Maybe`, expected `Proceed` or `Abort`" },
        { "ruling array of one", applied("[7]"), "invalid length 2, expected struct Ruling with 6 elements" },
        { "ruling duplicate seq", applied(R"({"escalation_seq":1,"escalation_seq":1})"), "duplicate field `escalation_seq`" },
        { "ruling wrong type", applied("5"), "invalid type: integer `5`, expected struct Ruling" },
        { "refusal empty array", refused("[]"), "invalid length 1, expected struct RulingRefusal with 6 elements" },
        { "refusal without seq", refused(R"({"ruler":"Operator","verdict":"Abort","reason":"r","rationale":"","refused_at_epoch_micros":1,"pending_tool_use_seq":3})"), "" },
        { "refusal wrapped verdict", refused(R"({"ruler":"Operator","verdict":{"Adjudication":"Abort"}})"), "unknown variant `Adjudication`, expected `Proceed` or `Abort`" },
        { "bus message of eight", bus(std::string(kMessageHead) + "]"), "" },
        { "bus message of nine", bus(std::string(kMessageHead) + R"(,"Peer"])"), "" },
        { "bus message of seven", bus(R"([["All"],"b",{"kind":"Ack"},[],null,null,"Leader"])"), "invalid length 7, expected struct BusMessage with 10 elements" },
        { "bus message of eleven", bus(std::string(kMessageHead) + R"(,null,"Agent",1])"), "trailing characters" },
        { "bus message empty object", bus("{}"), "missing field `audience`" },
        { "origin null refused", bus(R"({"audience":[],"body":"b","expected":{"kind":"None"},"references":[],"sender_role":"Worker","sent_at_epoch_micros":1,"origin":null})"), "expected value" },
        { "relation null is none", bus(R"({"audience":[],"body":"b","expected":{"kind":"None"},"references":[],"sender_role":"Worker","sent_at_epoch_micros":1,"relation":null})"), "" },
        { "expected null", bus(R"({"audience":[],"body":"b","expected":null})"), "invalid type: null, expected struct Expected" },
        { "expected array short", bus(R"({"audience":[],"body":"b","expected":["Ack"]})"), "invalid length 1, expected struct Expected with 2 elements" },
        { "expected kind lower case", bus(R"({"audience":[],"body":"b","expected":{"kind":"ack"}})"), "unknown variant `ack`, expected one of `None`, `Ack`, `Answer`" },
        { "reply_to fraction", bus(R"({"reply_to":1.5})"), "invalid type: floating point `1.5`, expected i64" },
        { "audience bare handle", bus(R"({"audience":["Handle"]})"), "invalid type: unit variant, expected newtype variant" },
        { "audience role with agent role", bus(R"({"audience":[{"Role":"BugHunter"}]})"),
            "unknown variant `BugHunter`, expected one of `Orchestrator`, `Leader`, `Planner`, `Worker`, `Operator`, `Tav`" },
        { "reference offload without preview", bus(R"({"audience":[],"body":"b","expected":{"kind":"None"},"references":[{"Offload":{"offload_ref":"r","size_bytes":1}}]})"), "missing field `preview`" },
        { "observer kind snake case", R"({"ObserverVerdict":{"task":"t","target":"x","kind":"reward_hacking","reason":"r"}})",
            "unknown variant `reward_hacking`, expected one of `SelfMisalignment`, `MissingContext`, `CrossAgentDivergence`, `SupervisorDrift`, `LowQualityWork`, `RewardHacking`, `RuleViolation`, `FalseProvenance`, `RoleViolation`, `UnauthorizedDestructiveAction`, `ApproachChurn`, `Overengineering`, `ProcessTheater`" },
        { "observer empty names task", R"({"ObserverVerdict":{}})", "missing field `task`" },
        { "nudge seqs null", R"({"ObserverNudgeDelivered":{"target":"t","origin_seqs":null}})", "invalid type: null, expected a sequence" },
        { "nudge seq too large", R"({"ObserverNudgeDelivered":{"target":"t","origin_seqs":[9223372036854775808]}})", "invalid value: integer `9223372036854775808`, expected i64" },
        { "question snake key", R"({"UserQuestionPosed":{"questions":[{"question_id":"q","header":"h","prompt":"p","options":[],"multiSelect":false}],"posed_at_epoch_micros":1}})", "missing field `questionId`" },
        { "question without multiSelect", R"({"UserQuestionPosed":{"questions":[{"questionId":"q","header":"h","prompt":"p","options":[]}],"posed_at_epoch_micros":1}})", "missing field `multiSelect`" },
        { "multiSelect as string", R"({"UserQuestionPosed":{"questions":[{"questionId":"q","header":"h","prompt":"p","options":[],"multiSelect":"true"}],"posed_at_epoch_micros":1}})", "invalid type: string \"true\", expected a boolean" },
        { "option label twice", R"({"UserQuestionPosed":{"questions":[{"questionId":"q","header":"h","prompt":"p","multiSelect":false,"options":[{"label":"a","label":"b","description":"d"}]}],"posed_at_epoch_micros":1}})", "duplicate field `label`" },
        { "option only label", R"({"UserQuestionPosed":{"questions":[{"questionId":"q","header":"h","prompt":"p","multiSelect":false,"options":[{"label":"a"}]}],"posed_at_epoch_micros":1}})", "missing field `description`" },
        { "option reversed with extra key", R"({"UserQuestionPosed":{"questions":[{"questionId":"q","header":"h","prompt":"p","multiSelect":false,"options":[{"description":"d","colour":[{"x":1}],"label":"a"}]}],"posed_at_epoch_micros":1}})", "" },
        { "posed time as fraction", R"({"UserQuestionPosed":{"questions":[],"posed_at_epoch_micros":1.5}})", "invalid type: floating point `1.5`, expected i64" },
        { "answer without freeText", R"({"UserAnswerReceived":{"answers":[{"questionId":"q","selected":[]}],"answered_at_epoch_micros":1}})", "" },
        { "answer without selected", R"({"UserAnswerReceived":{"answers":[{"questionId":"q"}],"answered_at_epoch_micros":1}})", "missing field `selected`" },
        { "answer array of two", R"({"UserAnswerReceived":{"answers":[["q",[]]],"answered_at_epoch_micros":1}})", "invalid length 2, expected struct UserAnswer with 3 elements" },
        { "answers empty array form", R"({"UserAnswerReceived":[]})", "invalid length 1, expected struct variant EventPayload::UserAnswerReceived with 3 elements" },
        { "answers array with source", R"({"UserAnswerReceived":[{"Operator":{"channel":"c"}},[],1]})", "" },
        { "answers source null", R"({"UserAnswerReceived":{"source":null,"answers":[],"answered_at_epoch_micros":1}})", "" },
    };
    expect_decode_cases(cases);
}

TEST(EscalationEvents, BusMessageDefaults)
{
    auto read = decode_as<AgentMessage>(bus(std::string(kMessageHead) + "]"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->message.relation);
    EXPECT_EQ(read->message.origin, BusOrigin::Agent);

    BusMessage message = read->message;
    EXPECT_EQ(encode_or_fail(OutboundSend { message }),
        R"({"OutboundSend":{"audience":["All"],"body":"b","expected":{"kind":"Ack","detail":null},"references":[],"reply_to":null,"expires_at_epoch_micros":null,"sender_role":"Leader","sent_at_epoch_micros":5}})");
    message.relation = BusRelation::Peer;
    message.origin = BusOrigin::Zerudur;
    EXPECT_EQ(encode_or_fail(Ack { message }),
        R"({"Ack":{"audience":["All"],"body":"b","expected":{"kind":"Ack","detail":null},"references":[],"reply_to":null,"expires_at_epoch_micros":null,"sender_role":"Leader","sent_at_epoch_micros":5,"relation":"Peer","origin":"Zerudur"}})");
}

TEST(EscalationEvents, WrittenForms)
{
    EXPECT_EQ(encode_or_fail(RulingApplied { Ruling { 1, std::nullopt, RulerProvenance { RulerProvenance::Operator {} }, OperatorResolution { AdjudicationVerdict::Proceed }, "go", 2 } }),
        R"({"RulingApplied":{"ruling":{"escalation_seq":1,"pending_tool_use_seq":null,"ruler":"Operator","resolution":{"Adjudication":"Proceed"},"rationale":"go","decided_at_epoch_micros":2}}})");
    EXPECT_EQ(encode_or_fail(UserAnswerReceived { std::nullopt, { UserAnswer { "q", {}, std::nullopt } }, 3 }),
        R"({"UserAnswerReceived":{"answers":[{"questionId":"q","selected":[],"freeText":null}],"answered_at_epoch_micros":3}})");
    EXPECT_EQ(encode_or_fail(EscalationParked { HumanEscalation { HumanEscalation::GatedAction { "Bash", "s", std::nullopt, std::nullopt } }, 4, std::nullopt }),
        R"({"EscalationParked":{"reason":{"GatedAction":{"tool":"Bash","summary":"s","basis_fingerprint":null,"action":null}},"parked_at_epoch_micros":4,"pending_tool_use_seq":null}})");
}

TEST(EscalationEvents, AudiencePhrases)
{
    struct Case {
        std::string_view name;
        std::vector<BusAudience> audience;
        std::string phrase;
    };
    const Case cases[] = {
        { "nobody", {}, "no one" },
        { "one", { BusAudience { BusAudience::User {} } }, "the operator" },
        { "two", { BusAudience { BusAudience::All {} }, BusAudience { BusAudience::Handle { "kai-00001" } } }, "everyone the sender can reach and kai-00001" },
        { "three", { BusAudience { BusAudience::Role { SenderRole::Leader } }, BusAudience { BusAudience::Type { AgentRole::Implementer } }, BusAudience { BusAudience::User {} } },
            "every leader, every implementer and the operator" },
        { "role slug with hyphen", { BusAudience { BusAudience::Type { AgentRole::UiDesigner } }, BusAudience { BusAudience::AllOrchestrators {} } }, "every ui-designer and every orchestrator" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(audience_list_phrase(row.audience), row.phrase);
    }
}

} // namespace
} // namespace zerudur_events::schema::test
