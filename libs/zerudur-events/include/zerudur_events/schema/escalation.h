// Events of work crossing between agents and up to the operator: escalations and rulings, bus
// messages, observer verdicts and nudges, and the operator's questions and answers.
//
// Enumerations here reach stored payloads by name; their order is the order of decode errors, so
// never renumber or reorder them.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/common.h"
#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_events::schema {

// Who a bus message is for. JSON: {"Handle":"…"}, {"Role":"Leader"}, {"Type":"Implementer"}, "All",
// "User", "AllOrchestrators".
struct BusAudience {
    struct Handle {
        std::string handle;
        friend bool operator==(const Handle&, const Handle&) = default;
    };
    struct Role {
        SenderRole role = SenderRole::Worker;
        friend bool operator==(const Role&, const Role&) = default;
    };
    struct Type {
        AgentRole role = AgentRole::Implementer;
        friend bool operator==(const Type&, const Type&) = default;
    };
    struct All {
        friend bool operator==(const All&, const All&) = default;
    };
    struct User {
        friend bool operator==(const User&, const User&) = default;
    };
    struct AllOrchestrators {
        friend bool operator==(const AllOrchestrators&, const AllOrchestrators&) = default;
    };

    std::variant<Handle, Role, Type, All, User, AllOrchestrators> value;

    friend bool operator==(const BusAudience&, const BusAudience&) = default;
};

// "every leader", "the operator", …: how a recipient is named when a message is shown to a model.
[[nodiscard]] std::string audience_phrase(const BusAudience& audience);
// "no one", one phrase, or "a, b and c".
[[nodiscard]] std::string audience_list_phrase(const std::vector<BusAudience>& audience);

enum class ExpectedKind : std::uint8_t { None, Ack, Answer };

struct Expected {
    ExpectedKind kind = ExpectedKind::None;
    std::optional<std::string> detail;

    friend bool operator==(const Expected&, const Expected&) = default;
};

enum class BusRelation : std::uint8_t {
    DirectSupervisor,
    OrganizationalAncestor,
    Dispatcher,
    DirectReport,
    Descendant,
    Delegate,
    Peer,
};

enum class BusOrigin : std::uint8_t { Agent, Zerudur };

// One message between agents; the whole value of the AgentMessage, OutboundSend and Ack events.
// `relation` is left out when absent and `origin` when it is Agent.
struct BusMessage {
    std::vector<BusAudience> audience;
    std::string body;
    Expected expected;
    std::vector<ArtifactRef> references;
    std::optional<EventSeq> reply_to;
    std::optional<std::int64_t> expires_at_epoch_micros;
    SenderRole sender_role = SenderRole::Worker;
    std::int64_t sent_at_epoch_micros = 0;
    std::optional<BusRelation> relation;
    BusOrigin origin = BusOrigin::Agent;

    friend bool operator==(const BusMessage&, const BusMessage&) = default;
};

// The approval floor of a reserved action: the lowest authority whose Proceed is accepted.
enum class EscalationFloor : std::uint8_t { Leader, Orchestrator, Operator };

// What an agent escalates. Every case carries fields, so the JSON is always a one-key object.
struct HumanEscalation {
    struct CannotVerify {
        std::string reason;
        std::optional<ArtifactRef> missing_input;
        friend bool operator==(const CannotVerify&, const CannotVerify&) = default;
    };
    struct AgentEscalation {
        std::string summary;
        friend bool operator==(const AgentEscalation&, const AgentEscalation&) = default;
    };
    struct GatedAction {
        std::string tool;
        std::string summary;
        std::optional<std::string> basis_fingerprint;
        std::optional<std::string> action;
        friend bool operator==(const GatedAction&, const GatedAction&) = default;
    };
    struct ReservedAction {
        std::string tool;
        std::string reason;
        EscalationFloor floor = EscalationFloor::Operator;
        std::optional<std::string> action;
        friend bool operator==(const ReservedAction&, const ReservedAction&) = default;
    };

    std::variant<CannotVerify, AgentEscalation, GatedAction, ReservedAction> value;

    friend bool operator==(const HumanEscalation&, const HumanEscalation&) = default;
};

enum class AdjudicationVerdict : std::uint8_t { Proceed, Abort };

// The decision of a ruling; JSON {"Adjudication":"Proceed"}.
struct OperatorResolution {
    AdjudicationVerdict adjudication = AdjudicationVerdict::Abort;
    friend bool operator==(const OperatorResolution&, const OperatorResolution&) = default;
};

// Who ruled. JSON: "Operator", {"Agent":{"handle":…,"role":…}}, "Zerudur".
struct RulerProvenance {
    struct Operator {
        friend bool operator==(const Operator&, const Operator&) = default;
    };
    struct Agent {
        std::string handle;
        SenderRole role = SenderRole::Worker;
        friend bool operator==(const Agent&, const Agent&) = default;
    };
    struct Zerudur {
        friend bool operator==(const Zerudur&, const Zerudur&) = default;
    };

    std::variant<Operator, Agent, Zerudur> value;

    friend bool operator==(const RulerProvenance&, const RulerProvenance&) = default;
};

struct Ruling {
    EventSeq escalation_seq = 0;
    std::optional<EventSeq> pending_tool_use_seq;
    RulerProvenance ruler;
    OperatorResolution resolution;
    std::string rationale;
    std::int64_t decided_at_epoch_micros = 0;

    friend bool operator==(const Ruling&, const Ruling&) = default;
};

struct RulingRefusal {
    std::optional<EventSeq> escalation_seq;
    RulerProvenance ruler;
    AdjudicationVerdict verdict = AdjudicationVerdict::Abort;
    std::string reason;
    std::string rationale;
    std::int64_t refused_at_epoch_micros = 0;

    friend bool operator==(const RulingRefusal&, const RulingRefusal&) = default;
};

enum class ObserverVerdictKind : std::uint8_t {
    SelfMisalignment,
    MissingContext,
    CrossAgentDivergence,
    SupervisorDrift,
    LowQualityWork,
    RewardHacking,
    RuleViolation,
    FalseProvenance,
    RoleViolation,
    UnauthorizedDestructiveAction,
    ApproachChurn,
    Overengineering,
    ProcessTheater,
};

// Keys `label` and `description`.
struct QuestionOption {
    std::string label;
    std::string description;

    friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

// Keys `questionId`, `header`, `prompt`, `options`, `multiSelect` (this exact mixed case).
struct UserQuestion {
    std::string question_id;
    std::string header;
    std::string prompt;
    std::vector<QuestionOption> options;
    bool multi_select = false;

    friend bool operator==(const UserQuestion&, const UserQuestion&) = default;
};

// Keys `questionId`, `selected`, `freeText`.
struct UserAnswer {
    std::string question_id;
    std::vector<std::string> selected;
    std::optional<std::string> free_text;

    friend bool operator==(const UserAnswer&, const UserAnswer&) = default;
};

// "escalation.parked"
struct EscalationParked {
    HumanEscalation reason;
    std::int64_t parked_at_epoch_micros = 0;
    std::optional<EventSeq> pending_tool_use_seq;

    friend bool operator==(const EscalationParked&, const EscalationParked&) = default;
};

// "awaiting_human.entered"
struct AwaitingHumanEntered {
    HumanEscalation reason;
    std::int64_t frozen_at_epoch_micros = 0;

    friend bool operator==(const AwaitingHumanEntered&, const AwaitingHumanEntered&) = default;
};

// "ruling.applied"
struct RulingApplied {
    Ruling ruling;
    friend bool operator==(const RulingApplied&, const RulingApplied&) = default;
};

// "ruling.refused"
struct RulingRefused {
    RulingRefusal refusal;
    friend bool operator==(const RulingRefused&, const RulingRefused&) = default;
};

// "bus.agent_message": the message as recorded in a recipient's log.
struct AgentMessage {
    BusMessage message;
    friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

// "bus.outbound_send": the message as recorded in its sender's log.
struct OutboundSend {
    BusMessage message;
    friend bool operator==(const OutboundSend&, const OutboundSend&) = default;
};

// "bus.ack": an acknowledgement; `reply_to` holds the seq of the message acknowledged.
struct Ack {
    BusMessage message;
    friend bool operator==(const Ack&, const Ack&) = default;
};

// "observer.verdict"
struct ObserverVerdict {
    std::string task;
    std::string target;
    ObserverVerdictKind kind = ObserverVerdictKind::SelfMisalignment;
    std::string reason;

    friend bool operator==(const ObserverVerdict&, const ObserverVerdict&) = default;
};

// "observer.nudge.delivered"
struct ObserverNudgeDelivered {
    std::string target;
    std::vector<EventSeq> origin_seqs;

    friend bool operator==(const ObserverNudgeDelivered&, const ObserverNudgeDelivered&) = default;
};

// "user_question.posed"
struct UserQuestionPosed {
    std::vector<UserQuestion> questions;
    std::int64_t posed_at_epoch_micros = 0;

    friend bool operator==(const UserQuestionPosed&, const UserQuestionPosed&) = default;
};

// "user_question.answered"; `source` is left out when absent.
struct UserAnswerReceived {
    std::optional<PromptSource> source;
    std::vector<UserAnswer> answers;
    std::int64_t answered_at_epoch_micros = 0;

    friend bool operator==(const UserAnswerReceived&, const UserAnswerReceived&) = default;
};

} // namespace zerudur_events::schema
