// `LiveEvent`: the one vocabulary in which the host tells the interface (and, through the relay,
// the phone companion) that something changed. Every producer builds one of the 42 kinds below and
// publishes it on the live stream hub (live_stream.h), which encodes it once with
// `serialize_live_event` and delivers the same JSON text to every outlet.
//
// On the wire an event is one JSON object whose first member "type" holds the kind's tag, followed
// by the kind's members in the order declared here, in lower camel case. Records marked inline
// (`accountChanged`, `planChanged` after `provider`, `notificationRaised`, `pauseStateChanged`) put
// their members directly beside "type". Unions nested in records carry their tag in `kind`, written
// first. Each optional member is either left out or written as null when absent, as its comment
// says. Readers must not rely on key order.
//
// Records owned by other parts of the host (a transcript item, an escalation entry, a design graph,
// a workflow view, a plan's usage and device sign-in) arrive already encoded by their owners, as
// `EncodedJson`; the encoder checks that such a text is one JSON value and places it as it is.
//
// The order of every enumeration below is the order of its names: never renumber or reorder.
#pragma once

#include "platform/uuid.h"
#include "zerudur_events/schema/common.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/run.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vudivir_iduz::live_event {

// One JSON value encoded by the record's owner, placed into an event as it is.
struct EncodedJson {
    std::string text {};
    friend bool operator==(const EncodedJson&, const EncodedJson&) = default;
};

using zerudur_events::schema::PermissionMode; // "auto", "rules_only", "accept_all"
using zerudur_events::schema::PlanProvider;   // "openai", "xai", "kimi", "minimax"

enum class Presence : std::uint8_t { Present, Absent };                                     // "present", "absent"
enum class SessionRoleKind : std::uint8_t { Tav, Orchestrator, Leader, Peer, Observer, Subagent }; // lower case
enum class SessionLiveness : std::uint8_t { Live, Stale, Unknown, Faulted, Dormant };        // lower case
enum class SessionStatus : std::uint8_t { Nominal, Attention };                              // "nominal", "attention"
enum class SegmentKind : std::uint8_t { Thinking, Answer };                                  // "thinking", "answer"
enum class EscalationFloor : std::uint8_t { Operator, Orchestrator, Leader, Supervisor };     // lower case
enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };                     // "pending", "in_progress", "completed"
enum class NotificationKind : std::uint8_t { Ask, Question, Workflow, Escalation, Design, Credit, Budget, Safety, Cloud };
enum class PauseScope : std::uint8_t { Project, Global, Device };                            // lower case
enum class MaintenanceOp : std::uint8_t { Export, Update };                                  // "export", "update"
enum class PauseDecision : std::uint8_t { Paused, Resumed };                                 // "paused", "resumed"
enum class ConversationStatus : std::uint8_t { Pending, Active, Archived };                  // lower case
// "disconnected", "pendingBrowser", "pendingDevice", "connected", "needsReauth", "keychainUnavailable"
enum class PlanState : std::uint8_t { Disconnected, PendingBrowser, PendingDevice, Connected, NeedsReauth, KeychainUnavailable };
enum class KeychainState : std::uint8_t { Ok, Unavailable, BlobTooLarge };                  // "ok", "unavailable", "blobTooLarge"
enum class AccountIdentity : std::uint8_t { SignedOut, Unverified, Verified };              // "signed_out", "unverified", "verified"
enum class RefreshState : std::uint8_t { Current, Unavailable };                            // "current", "unavailable"

// Where a park waits for its ruling, with the owner's encoded escalation entry.
struct EscalationInboxEntry {
    EscalationFloor floor {};
    EncodedJson entry {};
    friend bool operator==(const EscalationInboxEntry&, const EscalationInboxEntry&) = default;
};

struct TodoItem {
    std::string content {};
    TodoStatus status {};
    std::string active_form {}; // "activeForm"
    friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// Where the interface goes when a notification is opened. Tagged by `kind`.
struct NotificationRoute {
    // No member initializers here: they would keep the union from being default-constructed
    // inside its own definition (g++ 12). Build it with braces.
    struct Session {
        std::string session_id;
        bool design_changes; // `view`: "designChanges" when set, else left out
        friend bool operator==(const Session&, const Session&) = default;
    };
    struct Escalation {
        std::string escalation_id {};
        friend bool operator==(const Escalation&, const Escalation&) = default;
    };
    struct SpendLimits {
        friend bool operator==(const SpendLimits&, const SpendLimits&) = default;
    };
    struct Account {
        friend bool operator==(const Account&, const Account&) = default;
    };
    struct Credits {
        friend bool operator==(const Credits&, const Credits&) = default;
    };
    struct Models {
        std::string role {}; // a model role name ("auto_mode_safety" for the safety screen)
        friend bool operator==(const Models&, const Models&) = default;
    };
    struct Cloud {
        friend bool operator==(const Cloud&, const Cloud&) = default;
    };
    struct CloudBox {
        std::string logical_box_id {};
        friend bool operator==(const CloudBox&, const CloudBox&) = default;
    };
    struct CloudProject {
        std::string logical_box_id {};
        std::optional<platform::Uuid> project_id {}; // left out when absent
        friend bool operator==(const CloudProject&, const CloudProject&) = default;
    };
    std::variant<Session, Escalation, SpendLimits, Account, Credits, Models, Cloud, CloudBox, CloudProject> value;
    friend bool operator==(const NotificationRoute&, const NotificationRoute&) = default;
};

struct NotificationRecord {
    std::uint64_t id = 0;
    NotificationKind kind {};
    std::string title {};
    std::string body {};
    std::optional<std::string> project {}; // the project's display label, left out when absent
    std::int64_t since = 0;                // epoch milliseconds
    NotificationRoute route;
    friend bool operator==(const NotificationRecord&, const NotificationRecord&) = default;
};

// Why a project is paused. Tagged by `kind`.
struct ProjectPauseReason {
    struct Operator {
        friend bool operator==(const Operator&, const Operator&) = default;
    };
    struct Budget {
        PauseScope scope {};
        std::uint64_t spent_usd_micros = 0;
        std::uint64_t cap_usd_micros = 0;
        friend bool operator==(const Budget&, const Budget&) = default;
    };
    struct OutOfCredits {
        friend bool operator==(const OutOfCredits&, const OutOfCredits&) = default;
    };
    struct Maintenance {
        MaintenanceOp op {};
        friend bool operator==(const Maintenance&, const Maintenance&) = default;
    };
    std::variant<Operator, Budget, OutOfCredits, Maintenance> value;
    friend bool operator==(const ProjectPauseReason&, const ProjectPauseReason&) = default;
};

struct ProjectView {
    platform::Uuid id {};
    std::string name {};
    std::string path {};
    std::string lifecycle {};
    std::string health {};
    std::optional<std::string> fault {};        // null when absent
    std::optional<std::string> phase {};        // null when absent
    std::uint64_t last_active = 0;           // "lastActive", epoch milliseconds
    std::optional<ProjectPauseReason> paused {}; // null when not paused
    friend bool operator==(const ProjectView&, const ProjectView&) = default;
};

struct LiveSessionView {
    std::string session_id {};
    SessionRoleKind role {};
    std::optional<std::string> agent_type {}; // left out when absent
    std::optional<std::string> project_id {}; // left out when absent
    std::optional<std::string> parent_id {};  // left out when absent
    std::string name {};
    SessionLiveness liveness {};
    bool dormant = false;
    bool parked_failed = false;
    bool turn_active = false;
    std::optional<EscalationInboxEntry> open_park {}; // left out when absent
    std::optional<std::string> title {};              // left out when absent
    bool archived = false;
    friend bool operator==(const LiveSessionView&, const LiveSessionView&) = default;
};

struct ConversationView {
    platform::Uuid id {};
    std::string title {};
    std::uint64_t created = 0;     // epoch milliseconds
    std::uint64_t last_active = 0; // "lastActive", epoch milliseconds
    ConversationStatus status {};
    bool pinned = false;
    friend bool operator==(const ConversationView&, const ConversationView&) = default;
};

// What a pause holds. Tagged by `kind`.
struct PauseTarget {
    struct Global {
        friend bool operator==(const Global&, const Global&) = default;
    };
    struct Project {
        platform::Uuid project_id {};
        friend bool operator==(const Project&, const Project&) = default;
    };
    struct Workflow {
        platform::Uuid project_id {};
        std::string workflow_id {};
        friend bool operator==(const Workflow&, const Workflow&) = default;
    };
    struct Session {
        std::string session_id {};
        friend bool operator==(const Session&, const Session&) = default;
    };
    std::variant<Global, Project, Workflow, Session> value;
    friend bool operator==(const PauseTarget&, const PauseTarget&) = default;
};

struct OperatorPauseDecision {
    PauseTarget target;
    PauseDecision decision {};
    friend bool operator==(const OperatorPauseDecision&, const OperatorPauseDecision&) = default;
};

struct BudgetHold {
    PauseTarget target;
    PauseScope scope {};
    std::uint64_t spent_usd_micros = 0;
    std::uint64_t cap_usd_micros = 0;
    friend bool operator==(const BudgetHold&, const BudgetHold&) = default;
};

struct MaintenanceHold {
    PauseTarget target;
    MaintenanceOp op {};
    friend bool operator==(const MaintenanceHold&, const MaintenanceHold&) = default;
};

struct PauseStateView {
    std::vector<OperatorPauseDecision> operator_decisions {};
    std::vector<BudgetHold> budget_holds {};
    std::vector<PauseTarget> out_of_credits {};
    std::vector<MaintenanceHold> maintenance_holds {};
    bool admission_denied = false;
    std::uint64_t parked_by_maintenance = 0;
    friend bool operator==(const PauseStateView&, const PauseStateView&) = default;
};

// The operator's questions and answers are the event log's records; the interface gets the same keys.
using QuestionOption = zerudur_events::schema::QuestionOption;
using QuestionView = zerudur_events::schema::UserQuestion;
using AnswerView = zerudur_events::schema::UserAnswer;

struct ProviderPlanStatus {
    PlanState state {};
    std::optional<std::string> label {};   // null when absent
    std::optional<EncodedJson> usage {};   // the plan usage record, null when absent
    std::optional<EncodedJson> device {};  // the pending device sign-in, null when absent
    std::optional<std::string> detail {};  // null when absent
    bool usable = false;
    friend bool operator==(const ProviderPlanStatus&, const ProviderPlanStatus&) = default;
};

struct AccountStateView {
    KeychainState keychain {};
    bool signed_in = false;
    std::optional<std::string> email {}; // null when absent
    AccountIdentity identity {};
    RefreshState refresh_state {};
    friend bool operator==(const AccountStateView&, const AccountStateView&) = default;
};

// The kinds, in declaration order; each comment gives the tag.

struct ProjectUpserted { ProjectView project {}; friend bool operator==(const ProjectUpserted&, const ProjectUpserted&) = default; };               // "projectUpserted"
struct ProjectRemoved { platform::Uuid project_id {}; friend bool operator==(const ProjectRemoved&, const ProjectRemoved&) = default; };          // "projectRemoved"
struct ProjectFilesChanged { platform::Uuid project_id {}; friend bool operator==(const ProjectFilesChanged&, const ProjectFilesChanged&) = default; }; // "projectFilesChanged"
struct PresenceChanged { Presence presence {}; friend bool operator==(const PresenceChanged&, const PresenceChanged&) = default; };          // "presenceChanged"
struct PermissionPostureChanged { PermissionMode mode {}; friend bool operator==(const PermissionPostureChanged&, const PermissionPostureChanged&) = default; }; // "permissionPostureChanged"
struct SessionPermissionModesChanged { friend bool operator==(const SessionPermissionModesChanged&, const SessionPermissionModesChanged&) = default; }; // "sessionPermissionModesChanged"
struct PermissionRulesChanged { friend bool operator==(const PermissionRulesChanged&, const PermissionRulesChanged&) = default; };          // "permissionRulesChanged"
struct AccountChanged { AccountStateView account {}; friend bool operator==(const AccountChanged&, const AccountChanged&) = default; };         // "accountChanged", inline
struct PlanChanged { PlanProvider provider {}; ProviderPlanStatus status {}; friend bool operator==(const PlanChanged&, const PlanChanged&) = default; }; // "planChanged", status inline
struct NotificationRaised { NotificationRecord notification {}; friend bool operator==(const NotificationRaised&, const NotificationRaised&) = default; }; // "notificationRaised", inline
struct NotificationCleared { std::uint64_t id = 0; friend bool operator==(const NotificationCleared&, const NotificationCleared&) = default; }; // "notificationCleared"
struct EscalationResolved { std::string escalation_id {}; friend bool operator==(const EscalationResolved&, const EscalationResolved&) = default; }; // "escalationResolved"
struct SessionSpawned { LiveSessionView session {}; friend bool operator==(const SessionSpawned&, const SessionSpawned&) = default; };          // "sessionSpawned"
struct SessionEnded { std::string session_id {}; friend bool operator==(const SessionEnded&, const SessionEnded&) = default; };                // "sessionEnded"
struct EscalationPosted { EncodedJson entry {}; friend bool operator==(const EscalationPosted&, const EscalationPosted&) = default; };         // "escalationPosted"
// "statusChanged"; the status goes under the key `state`.
struct StatusChanged { std::string session_id {}; SessionStatus state {}; friend bool operator==(const StatusChanged&, const StatusChanged&) = default; };
struct ConversationUpserted { ConversationView conversation {}; friend bool operator==(const ConversationUpserted&, const ConversationUpserted&) = default; }; // "conversationUpserted"
struct ConversationRemoved { platform::Uuid conversation_id {}; friend bool operator==(const ConversationRemoved&, const ConversationRemoved&) = default; }; // "conversationRemoved"
struct TurnAppended { std::string session_id {}; EncodedJson turn {}; friend bool operator==(const TurnAppended&, const TurnAppended&) = default; }; // "turnAppended"
struct TaskChanged { std::string session_id {}; std::string task {}; friend bool operator==(const TaskChanged&, const TaskChanged&) = default; };   // "taskChanged"
struct SessionTitleChanged { std::string session_id {}; std::optional<std::string> title {}; friend bool operator==(const SessionTitleChanged&, const SessionTitleChanged&) = default; }; // "sessionTitleChanged"; title left out when absent
struct SessionArchivedChanged { std::string session_id {}; bool archived = false; friend bool operator==(const SessionArchivedChanged&, const SessionArchivedChanged&) = default; }; // "sessionArchivedChanged"
struct TodosChanged { std::string session_id {}; std::vector<TodoItem> todos {}; friend bool operator==(const TodosChanged&, const TodosChanged&) = default; }; // "todosChanged"
struct LivenessChanged { std::string session_id {}; SessionLiveness liveness {}; bool dormant = false; friend bool operator==(const LivenessChanged&, const LivenessChanged&) = default; }; // "livenessChanged"
struct ParkedChanged { std::string session_id {}; bool parked = false; friend bool operator==(const ParkedChanged&, const ParkedChanged&) = default; }; // "parkedChanged"
struct EscalationParkChanged { std::string session_id {}; std::optional<EscalationInboxEntry> park {}; friend bool operator==(const EscalationParkChanged&, const EscalationParkChanged&) = default; }; // "escalationParkChanged"; park null when absent
struct ReasoningDelta { std::string session_id {}; std::string delta {}; friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default; }; // "reasoningDelta"
struct ReasoningCleared { std::string session_id {}; friend bool operator==(const ReasoningCleared&, const ReasoningCleared&) = default; }; // "reasoningCleared"
struct AnswerDelta { std::string session_id {}; std::string delta {}; friend bool operator==(const AnswerDelta&, const AnswerDelta&) = default; }; // "answerDelta"
// "segmentCommitted"; the turn number (signed, as the run loop numbers it) is written as decimal text.
struct SegmentCommitted { std::string session_id {}; std::int64_t turn_id = 0; SegmentKind kind {}; friend bool operator==(const SegmentCommitted&, const SegmentCommitted&) = default; };
// "toolOutputDelta"; the tool use number (signed) is written as decimal text, a minus sign first when negative.
struct ToolOutputDelta { std::string session_id {}; std::int64_t tool_use_id = 0; std::string delta {}; friend bool operator==(const ToolOutputDelta&, const ToolOutputDelta&) = default; };
struct WorkflowUpdated { EncodedJson workflow {}; friend bool operator==(const WorkflowUpdated&, const WorkflowUpdated&) = default; };       // "workflowUpdated"
struct WorkflowRouteAvailabilityChanged { // "workflowRouteAvailabilityChanged"
    std::string session_id {};
    platform::Uuid project_id {};
    std::string workflow_id {};
    std::string leader_session_id {};
    std::uint64_t generation = 0;
    bool available = false;
    friend bool operator==(const WorkflowRouteAvailabilityChanged&, const WorkflowRouteAvailabilityChanged&) = default;
};
struct ProjectPhaseChanged { platform::Uuid project_id {}; std::optional<std::string> phase {}; friend bool operator==(const ProjectPhaseChanged&, const ProjectPhaseChanged&) = default; }; // "projectPhaseChanged"; phase left out when absent
struct TurnActive { std::string session_id {}; bool active = false; friend bool operator==(const TurnActive&, const TurnActive&) = default; }; // "turnActive"
struct DesignGraphChanged { std::string session_id {}; EncodedJson graph {}; friend bool operator==(const DesignGraphChanged&, const DesignGraphChanged&) = default; }; // "designGraphChanged"
struct UserQuestionPosed { std::string session_id {}; std::vector<QuestionView> questions {}; friend bool operator==(const UserQuestionPosed&, const UserQuestionPosed&) = default; }; // "userQuestionPosed"
struct UserQuestionAnswered { std::string session_id {}; std::vector<AnswerView> answers {}; friend bool operator==(const UserQuestionAnswered&, const UserQuestionAnswered&) = default; }; // "userQuestionAnswered"
struct DesignNodeRevealed { std::string session_id {}; std::string node_id {}; friend bool operator==(const DesignNodeRevealed&, const DesignNodeRevealed&) = default; }; // "designNodeRevealed"
struct MockupChanged { std::string session_id {}; std::string workflow_id {}; friend bool operator==(const MockupChanged&, const MockupChanged&) = default; }; // "mockupChanged"
struct PauseStateChanged { PauseStateView state {}; friend bool operator==(const PauseStateChanged&, const PauseStateChanged&) = default; }; // "pauseStateChanged", inline

// The text deltas the hub coalesces; a batch holds only these, never another batch.
using TextDelta = std::variant<ReasoningDelta, AnswerDelta, ToolOutputDelta>;

struct DeltaBatch { std::vector<TextDelta> deltas {}; friend bool operator==(const DeltaBatch&, const DeltaBatch&) = default; }; // "deltaBatch"

using LiveEvent = std::variant<ProjectUpserted, ProjectRemoved, ProjectFilesChanged, PresenceChanged, PermissionPostureChanged,
    SessionPermissionModesChanged, PermissionRulesChanged, AccountChanged, PlanChanged, NotificationRaised, NotificationCleared,
    EscalationResolved, SessionSpawned, SessionEnded, EscalationPosted, StatusChanged, ConversationUpserted, ConversationRemoved,
    TurnAppended, TaskChanged, SessionTitleChanged, SessionArchivedChanged, TodosChanged, LivenessChanged, ParkedChanged,
    EscalationParkChanged, ReasoningDelta, ReasoningCleared, AnswerDelta, SegmentCommitted, ToolOutputDelta, WorkflowUpdated,
    WorkflowRouteAvailabilityChanged, ProjectPhaseChanged, TurnActive, DesignGraphChanged, UserQuestionPosed, UserQuestionAnswered,
    DesignNodeRevealed, MockupChanged, PauseStateChanged, DeltaBatch>;

static_assert(std::variant_size_v<LiveEvent> == 42);

// The kind's tag ("projectUpserted", …, "deltaBatch").
[[nodiscard]] std::string_view live_event_type(const LiveEvent& event);

enum class LiveEncodeErrorKind : std::uint8_t {
    IntegerTooLarge, // an integer the interface cannot hold exactly (2^53 or more)
    MalformedNested, // an owner's encoded value that is not one JSON value
};

[[nodiscard]] std::string_view display_text(LiveEncodeErrorKind kind);

struct LiveEncodeError {
    LiveEncodeErrorKind kind {};
    std::string field {}; // the member that failed ("lastActive", "turn")

    // "<display text>: <field>"
    [[nodiscard]] std::string to_string() const;
};

// The event as compact JSON text. Pure; any thread.
[[nodiscard]] std::expected<std::string, LiveEncodeError> serialize_live_event(const LiveEvent& event);

} // namespace vudivir_iduz::live_event
