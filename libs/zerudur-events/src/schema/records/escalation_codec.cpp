// Field tables of the escalation, ruling, bus, observer and operator-question events.
#include "schema/records/bodies.h"
#include "schema/records/common_codec.h"
#include "schema/records/prompt_source_codec.h"

namespace zerudur_events::schema::codec {

namespace {

constexpr std::array<std::string_view, 3> kExpectedKindNames { "None", "Ack", "Answer" };
constexpr std::array<std::string_view, 7> kBusRelationNames { "DirectSupervisor", "OrganizationalAncestor", "Dispatcher", "DirectReport", "Descendant", "Delegate", "Peer" };
constexpr std::array<std::string_view, 2> kBusOriginNames { "Agent", "Zerudur" };
constexpr std::array<std::string_view, 3> kEscalationFloorNames { "Leader", "Orchestrator", "Operator" };
constexpr std::array<std::string_view, 2> kAdjudicationVerdictNames { "Proceed", "Abort" };
constexpr std::array<std::string_view, 13> kObserverVerdictKindNames { "SelfMisalignment", "MissingContext", "CrossAgentDivergence",
    "SupervisorDrift", "LowQualityWork", "RewardHacking", "RuleViolation", "FalseProvenance", "RoleViolation",
    "UnauthorizedDestructiveAction", "ApproachChurn", "Overengineering", "ProcessTheater" };

constexpr auto kExpectedKind = unit_enum<ExpectedKind>(kExpectedKindNames);
constexpr auto kBusRelation = unit_enum<BusRelation>(kBusRelationNames);
constexpr auto kBusOrigin = unit_enum<BusOrigin>(kBusOriginNames);
constexpr auto kEscalationFloor = unit_enum<EscalationFloor>(kEscalationFloorNames);
constexpr auto kAdjudicationVerdict = unit_enum<AdjudicationVerdict>(kAdjudicationVerdictNames);
constexpr auto kObserverVerdictKind = unit_enum<ObserverVerdictKind>(kObserverVerdictKindNames);

std::optional<EventSeq> no_seq()
{
    return std::nullopt;
}

std::optional<BusRelation> no_relation()
{
    return std::nullopt;
}

BusOrigin agent_origin()
{
    return BusOrigin::Agent;
}

bool is_agent_origin(const BusOrigin& origin)
{
    return origin == BusOrigin::Agent;
}

std::optional<std::string> no_text()
{
    return std::nullopt;
}

std::optional<PromptSource> no_source()
{
    return std::nullopt;
}

constexpr auto kBusAudience = tagged<BusAudience>(
    newtype_alt("Handle", &BusAudience::Handle::handle, kString),
    newtype_alt("Role", &BusAudience::Role::role, kSenderRole),
    newtype_alt("Type", &BusAudience::Type::role, kAgentRole),
    unit_alt<BusAudience::All>("All"),
    unit_alt<BusAudience::User>("User"),
    unit_alt<BusAudience::AllOrchestrators>("AllOrchestrators"));

constexpr auto kExpectedTable = record<Expected>("struct Expected",
    required("kind", &Expected::kind, kExpectedKind),
    optional("detail", &Expected::detail, kString));
constexpr RecordCodec kExpected { &kExpectedTable };

// `relation` and `origin` may be missing (and left off the end of the array form); the writer
// leaves them out when they hold their defaults. `origin` refuses null: only its absence is Agent.
constexpr auto kBusMessageTable = record<BusMessage>("struct BusMessage",
    required("audience", &BusMessage::audience, list(kBusAudience)),
    required("body", &BusMessage::body, kString),
    required("expected", &BusMessage::expected, kExpected),
    required("references", &BusMessage::references, list(kArtifactRef)),
    optional("reply_to", &BusMessage::reply_to, kI64),
    optional("expires_at_epoch_micros", &BusMessage::expires_at_epoch_micros, kI64),
    required("sender_role", &BusMessage::sender_role, kSenderRole),
    required("sent_at_epoch_micros", &BusMessage::sent_at_epoch_micros, kI64),
    omitted_when_absent(defaulted("relation", &BusMessage::relation, kBusRelation, &no_relation)),
    omitted_when(defaulted("origin", &BusMessage::origin, kBusOrigin, &agent_origin), &is_agent_origin));

// The trailing optional texts of the escalation cases may be left off the end of the array form.
constexpr auto kHumanEscalation = tagged<HumanEscalation>(
    struct_alt<HumanEscalation::CannotVerify>("CannotVerify",
        record<HumanEscalation::CannotVerify>("struct variant HumanEscalation::CannotVerify",
            required("reason", &HumanEscalation::CannotVerify::reason, kString),
            optional("missing_input", &HumanEscalation::CannotVerify::missing_input, kArtifactRef))),
    struct_alt<HumanEscalation::AgentEscalation>("AgentEscalation",
        record<HumanEscalation::AgentEscalation>("struct variant HumanEscalation::AgentEscalation",
            required("summary", &HumanEscalation::AgentEscalation::summary, kString))),
    struct_alt<HumanEscalation::GatedAction>("GatedAction",
        record<HumanEscalation::GatedAction>("struct variant HumanEscalation::GatedAction",
            required("tool", &HumanEscalation::GatedAction::tool, kString),
            required("summary", &HumanEscalation::GatedAction::summary, kString),
            defaulted("basis_fingerprint", &HumanEscalation::GatedAction::basis_fingerprint, kString, &no_text),
            defaulted("action", &HumanEscalation::GatedAction::action, kString, &no_text))),
    struct_alt<HumanEscalation::ReservedAction>("ReservedAction",
        record<HumanEscalation::ReservedAction>("struct variant HumanEscalation::ReservedAction",
            required("tool", &HumanEscalation::ReservedAction::tool, kString),
            required("reason", &HumanEscalation::ReservedAction::reason, kString),
            required("floor", &HumanEscalation::ReservedAction::floor, kEscalationFloor),
            defaulted("action", &HumanEscalation::ReservedAction::action, kString, &no_text))));

constexpr auto kRulerProvenance = tagged<RulerProvenance>(
    unit_alt<RulerProvenance::Operator>("Operator"),
    struct_alt<RulerProvenance::Agent>("Agent",
        record<RulerProvenance::Agent>("struct variant RulerProvenance::Agent",
            required("handle", &RulerProvenance::Agent::handle, kString),
            required("role", &RulerProvenance::Agent::role, kSenderRole))),
    unit_alt<RulerProvenance::Zerudur>("Zerudur"));

// A one-variant enumeration whose variant wraps the verdict: {"Adjudication":"Proceed"}.
struct OperatorResolutionCodec {
    using Value = OperatorResolution;
    static constexpr std::array<std::string_view, 1> kNames { "Adjudication" };

    [[nodiscard]] Status read(JsonReader& reader, OperatorResolution& out) const
    {
        VariantHead head = KV_TRY(read_variant_head(reader, kNames));
        if (!head.object_form)
            return std::unexpected(bare_data_variant(reader, "newtype variant"));
        KV_TRY(kAdjudicationVerdict.read(reader, out.adjudication));
        return close_variant_object(reader);
    }

    void write(JsonWriter& writer, const OperatorResolution& value) const
    {
        writer.raw('{');
        writer.key(kNames[0]);
        kAdjudicationVerdict.write(writer, value.adjudication);
        writer.raw('}');
    }
};

constexpr auto kRulingTable = record<Ruling>("struct Ruling",
    required("escalation_seq", &Ruling::escalation_seq, kI64),
    defaulted("pending_tool_use_seq", &Ruling::pending_tool_use_seq, kI64, &no_seq),
    required("ruler", &Ruling::ruler, kRulerProvenance),
    required("resolution", &Ruling::resolution, OperatorResolutionCodec {}),
    required("rationale", &Ruling::rationale, kString),
    required("decided_at_epoch_micros", &Ruling::decided_at_epoch_micros, kI64));

constexpr auto kRulingRefusalTable = record<RulingRefusal>("struct RulingRefusal",
    defaulted("escalation_seq", &RulingRefusal::escalation_seq, kI64, &no_seq),
    required("ruler", &RulingRefusal::ruler, kRulerProvenance),
    required("verdict", &RulingRefusal::verdict, kAdjudicationVerdict),
    required("reason", &RulingRefusal::reason, kString),
    required("rationale", &RulingRefusal::rationale, kString),
    required("refused_at_epoch_micros", &RulingRefusal::refused_at_epoch_micros, kI64));

constexpr auto kQuestionOptionTable = record<QuestionOption>("struct QuestionOption",
    required("label", &QuestionOption::label, kString),
    required("description", &QuestionOption::description, kString));

constexpr auto kUserQuestionTable = record<UserQuestion>("struct UserQuestion",
    required("questionId", &UserQuestion::question_id, kString),
    required("header", &UserQuestion::header, kString),
    required("prompt", &UserQuestion::prompt, kString),
    required("options", &UserQuestion::options, list(RecordCodec { &kQuestionOptionTable })),
    required("multiSelect", &UserQuestion::multi_select, kBool));

constexpr auto kUserAnswerTable = record<UserAnswer>("struct UserAnswer",
    required("questionId", &UserAnswer::question_id, kString),
    required("selected", &UserAnswer::selected, list(kString)),
    optional("freeText", &UserAnswer::free_text, kString));

constexpr auto kEscalationParkedTable = record<EscalationParked>("struct variant EventPayload::EscalationParked",
    required("reason", &EscalationParked::reason, kHumanEscalation),
    required("parked_at_epoch_micros", &EscalationParked::parked_at_epoch_micros, kI64),
    defaulted("pending_tool_use_seq", &EscalationParked::pending_tool_use_seq, kI64, &no_seq));

constexpr auto kAwaitingHumanEnteredTable = record<AwaitingHumanEntered>("struct variant EventPayload::AwaitingHumanEntered",
    required("reason", &AwaitingHumanEntered::reason, kHumanEscalation),
    required("frozen_at_epoch_micros", &AwaitingHumanEntered::frozen_at_epoch_micros, kI64));

constexpr auto kRulingAppliedTable = record<RulingApplied>("struct variant EventPayload::RulingApplied",
    required("ruling", &RulingApplied::ruling, RecordCodec { &kRulingTable }));

constexpr auto kRulingRefusedTable = record<RulingRefused>("struct variant EventPayload::RulingRefused",
    required("refusal", &RulingRefused::refusal, RecordCodec { &kRulingRefusalTable }));

constexpr auto kObserverVerdictTable = record<ObserverVerdict>("struct variant EventPayload::ObserverVerdict",
    required("task", &ObserverVerdict::task, kString),
    required("target", &ObserverVerdict::target, kString),
    required("kind", &ObserverVerdict::kind, kObserverVerdictKind),
    required("reason", &ObserverVerdict::reason, kString));

constexpr auto kObserverNudgeDeliveredTable = record<ObserverNudgeDelivered>("struct variant EventPayload::ObserverNudgeDelivered",
    required("target", &ObserverNudgeDelivered::target, kString),
    required("origin_seqs", &ObserverNudgeDelivered::origin_seqs, list(kI64)));

constexpr auto kUserQuestionPosedTable = record<UserQuestionPosed>("struct variant EventPayload::UserQuestionPosed",
    required("questions", &UserQuestionPosed::questions, list(RecordCodec { &kUserQuestionTable })),
    required("posed_at_epoch_micros", &UserQuestionPosed::posed_at_epoch_micros, kI64));

// `source` is left out when absent, and an array form may omit it only when it is empty.
constexpr auto kUserAnswerReceivedTable = record<UserAnswerReceived>("struct variant EventPayload::UserAnswerReceived",
    omitted_when_absent(defaulted("source", &UserAnswerReceived::source, kPromptSource, &no_source)),
    required("answers", &UserAnswerReceived::answers, list(RecordCodec { &kUserAnswerTable })),
    required("answered_at_epoch_micros", &UserAnswerReceived::answered_at_epoch_micros, kI64));

} // namespace

Status decode_body(JsonReader& reader, EscalationParked& out) { return read_record(reader, kEscalationParkedTable, out); }
void encode_body(JsonWriter& writer, const EscalationParked& value) { write_record(writer, kEscalationParkedTable, value); }
Status decode_body(JsonReader& reader, AwaitingHumanEntered& out) { return read_record(reader, kAwaitingHumanEnteredTable, out); }
void encode_body(JsonWriter& writer, const AwaitingHumanEntered& value) { write_record(writer, kAwaitingHumanEnteredTable, value); }
Status decode_body(JsonReader& reader, RulingApplied& out) { return read_record(reader, kRulingAppliedTable, out); }
void encode_body(JsonWriter& writer, const RulingApplied& value) { write_record(writer, kRulingAppliedTable, value); }
Status decode_body(JsonReader& reader, RulingRefused& out) { return read_record(reader, kRulingRefusedTable, out); }
void encode_body(JsonWriter& writer, const RulingRefused& value) { write_record(writer, kRulingRefusedTable, value); }
Status decode_body(JsonReader& reader, AgentMessage& out) { return read_record(reader, kBusMessageTable, out.message); }
void encode_body(JsonWriter& writer, const AgentMessage& value) { write_record(writer, kBusMessageTable, value.message); }
Status decode_body(JsonReader& reader, OutboundSend& out) { return read_record(reader, kBusMessageTable, out.message); }
void encode_body(JsonWriter& writer, const OutboundSend& value) { write_record(writer, kBusMessageTable, value.message); }
Status decode_body(JsonReader& reader, Ack& out) { return read_record(reader, kBusMessageTable, out.message); }
void encode_body(JsonWriter& writer, const Ack& value) { write_record(writer, kBusMessageTable, value.message); }
Status decode_body(JsonReader& reader, ObserverVerdict& out) { return read_record(reader, kObserverVerdictTable, out); }
void encode_body(JsonWriter& writer, const ObserverVerdict& value) { write_record(writer, kObserverVerdictTable, value); }
Status decode_body(JsonReader& reader, ObserverNudgeDelivered& out) { return read_record(reader, kObserverNudgeDeliveredTable, out); }
void encode_body(JsonWriter& writer, const ObserverNudgeDelivered& value) { write_record(writer, kObserverNudgeDeliveredTable, value); }
Status decode_body(JsonReader& reader, UserQuestionPosed& out) { return read_record(reader, kUserQuestionPosedTable, out); }
void encode_body(JsonWriter& writer, const UserQuestionPosed& value) { write_record(writer, kUserQuestionPosedTable, value); }
Status decode_body(JsonReader& reader, UserAnswerReceived& out) { return read_record(reader, kUserAnswerReceivedTable, out); }
void encode_body(JsonWriter& writer, const UserAnswerReceived& value) { write_record(writer, kUserAnswerReceivedTable, value); }

} // namespace zerudur_events::schema::codec
