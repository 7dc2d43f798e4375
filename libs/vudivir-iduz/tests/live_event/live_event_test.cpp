// The live event vocabulary on the wire: one row per kind with its exact JSON text ("type" first,
// then the members in order), the absence rules of the nested records, and the encoding failures.
#include "vudivir_iduz/live_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

namespace vudivir_iduz::live_event {
namespace {

const platform::Uuid kProject = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value();
const platform::Uuid kConversation = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-000000000002").value();
constexpr const char* kProjectText = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

const EncodedJson kEntry {R"({"id":"t:7","kind":"held-action"})"};

struct Case {
    const char* name;
    LiveEvent event;
    std::string expected;
};

std::vector<Case> every_kind()
{
    using std::string;
    const string s = "leader-0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";
    return {
        {"projectUpserted",
         ProjectUpserted {ProjectView {.id = kProject, .name = "kv", .path = "/p", .lifecycle = "active", .health = "ok", .fault = std::nullopt,
                                       .phase = "build", .last_active = 17, .paused = std::nullopt}},
         R"({"type":"projectUpserted","project":{"id":")" + string(kProjectText) +
             R"(","name":"kv","path":"/p","lifecycle":"active","health":"ok","fault":null,"phase":"build","lastActive":17,"paused":null}})"},
        {"projectRemoved", ProjectRemoved {kProject}, R"({"type":"projectRemoved","projectId":")" + string(kProjectText) + R"("})"},
        {"projectFilesChanged", ProjectFilesChanged {kProject}, R"({"type":"projectFilesChanged","projectId":")" + string(kProjectText) + R"("})"},
        {"presenceChanged", PresenceChanged {Presence::Absent}, R"({"type":"presenceChanged","presence":"absent"})"},
        {"permissionPostureChanged", PermissionPostureChanged {PermissionMode::RulesOnly}, R"({"type":"permissionPostureChanged","mode":"rules_only"})"},
        {"sessionPermissionModesChanged", SessionPermissionModesChanged {}, R"({"type":"sessionPermissionModesChanged"})"},
        {"permissionRulesChanged", PermissionRulesChanged {}, R"({"type":"permissionRulesChanged"})"},
        {"accountChanged",
         AccountChanged {AccountStateView {.keychain = KeychainState::BlobTooLarge, .signed_in = true, .email = "a@b.c",
                                           .identity = AccountIdentity::SignedOut, .refresh_state = RefreshState::Unavailable}},
         R"({"type":"accountChanged","keychain":"blobTooLarge","signedIn":true,"email":"a@b.c","identity":"signed_out","refreshState":"unavailable"})"},
        {"planChanged",
         PlanChanged {PlanProvider::MiniMax, ProviderPlanStatus {.state = PlanState::PendingDevice, .label = std::nullopt,
                                                                 .usage = EncodedJson {R"({"planType":"pro"})"}, .device = std::nullopt,
                                                                 .detail = "wait", .usable = false}},
         R"({"type":"planChanged","provider":"minimax","state":"pendingDevice","label":null,"usage":{"planType":"pro"},"device":null,"detail":"wait","usable":false})"},
        {"notificationRaised",
         NotificationRaised {NotificationRecord {.id = 4, .kind = NotificationKind::Safety, .title = "T", .body = "B", .project = "Kestrovin core",
                                                 .since = 1700, .route = NotificationRoute {NotificationRoute::Models {"auto_mode_safety"}}}},
         R"({"type":"notificationRaised","id":4,"kind":"safety","title":"T","body":"B","project":"Kestrovin core",)"
             R"("since":1700,"route":{"kind":"models","role":"auto_mode_safety"}})"},
        {"notificationCleared", NotificationCleared {9}, R"({"type":"notificationCleared","id":9})"},
        {"escalationResolved", EscalationResolved {"t:7"}, R"({"type":"escalationResolved","escalationId":"t:7"})"},
        {"sessionSpawned",
         SessionSpawned {LiveSessionView {.session_id = s, .role = SessionRoleKind::Tav, .agent_type = std::nullopt, .project_id = std::nullopt,
                                          .parent_id = std::nullopt, .name = "Tav", .liveness = SessionLiveness::Live, .dormant = false,
                                          .parked_failed = false, .turn_active = true, .open_park = std::nullopt, .title = std::nullopt,
                                          .archived = false}},
         R"({"type":"sessionSpawned","session":{"sessionId":")" + s +
             R"(","role":"tav","name":"Tav","liveness":"live","dormant":false,"parkedFailed":false,"turnActive":true,"archived":false}})"},
        {"sessionEnded", SessionEnded {s}, R"({"type":"sessionEnded","sessionId":")" + s + R"("})"},
        {"escalationPosted", EscalationPosted {kEntry}, R"({"type":"escalationPosted","entry":{"id":"t:7","kind":"held-action"}})"},
        {"statusChanged", StatusChanged {s, SessionStatus::Attention}, R"({"type":"statusChanged","sessionId":")" + s + R"(","state":"attention"})"},
        {"conversationUpserted",
         ConversationUpserted {ConversationView {.id = kConversation, .title = "Chat", .created = 1, .last_active = 2,
                                                 .status = ConversationStatus::Archived, .pinned = true}},
         R"({"type":"conversationUpserted","conversation":{"id":"0191c1a2-7b3c-7d4e-8f50-000000000002","title":"Chat","created":1,"lastActive":2,"status":"archived","pinned":true}})"},
        {"conversationRemoved", ConversationRemoved {kConversation},
         R"({"type":"conversationRemoved","conversationId":"0191c1a2-7b3c-7d4e-8f50-000000000002"})"},
        {"turnAppended", TurnAppended {s, EncodedJson {R"({"kind":"message","text":"hi"})"}},
         R"({"type":"turnAppended","sessionId":")" + s + R"(","turn":{"kind":"message","text":"hi"}})"},
        {"taskChanged", TaskChanged {s, "ship it"}, R"({"type":"taskChanged","sessionId":")" + s + R"(","task":"ship it"})"},
        {"sessionTitleChanged", SessionTitleChanged {s, std::nullopt}, R"({"type":"sessionTitleChanged","sessionId":")" + s + R"("})"},
        {"sessionArchivedChanged", SessionArchivedChanged {s, true}, R"({"type":"sessionArchivedChanged","sessionId":")" + s + R"(","archived":true})"},
        {"todosChanged", TodosChanged {s, {TodoItem {"a", TodoStatus::InProgress, "doing a"}}},
         R"({"type":"todosChanged","sessionId":")" + s + R"(","todos":[{"content":"a","status":"in_progress","activeForm":"doing a"}]})"},
        {"livenessChanged", LivenessChanged {s, SessionLiveness::Faulted, true},
         R"({"type":"livenessChanged","sessionId":")" + s + R"(","liveness":"faulted","dormant":true})"},
        {"parkedChanged", ParkedChanged {s, true}, R"({"type":"parkedChanged","sessionId":")" + s + R"(","parked":true})"},
        {"escalationParkChanged", EscalationParkChanged {s, std::nullopt}, R"({"type":"escalationParkChanged","sessionId":")" + s + R"(","park":null})"},
        {"reasoningDelta", ReasoningDelta {s, "th"}, R"({"type":"reasoningDelta","sessionId":")" + s + R"(","delta":"th"})"},
        {"reasoningCleared", ReasoningCleared {s}, R"({"type":"reasoningCleared","sessionId":")" + s + R"("})"},
        {"answerDelta", AnswerDelta {s, "a\"b\n"}, R"({"type":"answerDelta","sessionId":")" + s + R"(","delta":"a\"b\n"})"},
        {"segmentCommitted", SegmentCommitted {s, 12, SegmentKind::Thinking},
         R"({"type":"segmentCommitted","sessionId":")" + s + R"(","turnId":"12","kind":"thinking"})"},
        {"toolOutputDelta", ToolOutputDelta {s, 3, "out"}, R"({"type":"toolOutputDelta","sessionId":")" + s + R"(","toolUseId":"3","delta":"out"})"},
        {"workflowUpdated", WorkflowUpdated {EncodedJson {R"({"workflowId":"w1","phases":[]})"}},
         R"({"type":"workflowUpdated","workflow":{"workflowId":"w1","phases":[]}})"},
        {"workflowRouteAvailabilityChanged", WorkflowRouteAvailabilityChanged {s, kProject, "w1", "leader-1", 3, true},
         R"({"type":"workflowRouteAvailabilityChanged","sessionId":")" + s + R"(","projectId":")" + string(kProjectText) +
             R"(","workflowId":"w1","leaderSessionId":"leader-1","generation":3,"available":true})"},
        {"projectPhaseChanged", ProjectPhaseChanged {kProject, std::nullopt}, R"({"type":"projectPhaseChanged","projectId":")" + string(kProjectText) + R"("})"},
        {"turnActive", TurnActive {s, false}, R"({"type":"turnActive","sessionId":")" + s + R"(","active":false})"},
        {"designGraphChanged", DesignGraphChanged {s, EncodedJson {R"({"nodes":[],"signable":true,"committed":null})"}},
         R"({"type":"designGraphChanged","sessionId":")" + s + R"(","graph":{"nodes":[],"signable":true,"committed":null}})"},
        {"userQuestionPosed", UserQuestionPosed {s, {QuestionView {"q1", "H", "P?", {QuestionOption {"Yes", "do it"}}, true}}},
         R"({"type":"userQuestionPosed","sessionId":")" + s +
             R"(","questions":[{"questionId":"q1","header":"H","prompt":"P?","options":[{"label":"Yes","description":"do it"}],"multiSelect":true}]})"},
        {"userQuestionAnswered", UserQuestionAnswered {s, {AnswerView {"q1", {"Yes", "No"}, std::nullopt}}},
         R"({"type":"userQuestionAnswered","sessionId":")" + s + R"(","answers":[{"questionId":"q1","selected":["Yes","No"],"freeText":null}]})"},
        {"designNodeRevealed", DesignNodeRevealed {s, "n1"}, R"({"type":"designNodeRevealed","sessionId":")" + s + R"(","nodeId":"n1"})"},
        {"mockupChanged", MockupChanged {s, "w1"}, R"({"type":"mockupChanged","sessionId":")" + s + R"(","workflowId":"w1"})"},
        {"pauseStateChanged",
         PauseStateChanged {PauseStateView {
             .operator_decisions = {OperatorPauseDecision {PauseTarget {PauseTarget::Global {}}, PauseDecision::Paused}},
             .budget_holds = {BudgetHold {PauseTarget {PauseTarget::Project {kProject}}, PauseScope::Device, 5, 4}},
             .out_of_credits = {PauseTarget {PauseTarget::Session {"s1"}}},
             .maintenance_holds = {MaintenanceHold {PauseTarget {PauseTarget::Workflow {kProject, "w1"}}, MaintenanceOp::Update}},
             .admission_denied = true,
             .parked_by_maintenance = 2}},
         R"({"type":"pauseStateChanged","operatorDecisions":[{"target":{"kind":"global"},"decision":"paused"}],"budgetHolds":[{"target":{"kind":"project","projectId":")" +
             string(kProjectText) + R"("},"scope":"device","spentUsdMicros":5,"capUsdMicros":4}],"outOfCredits":[{"kind":"session","sessionId":"s1"}],"maintenanceHolds":[{"target":{"kind":"workflow","projectId":")" +
             string(kProjectText) + R"(","workflowId":"w1"},"op":"update"}],"admissionDenied":true,"parkedByMaintenance":2})"},
        {"deltaBatch", DeltaBatch {{AnswerDelta {"a", "x"}, AnswerDelta {"b", "y"}, ToolOutputDelta {"a", 7, "z"}}},
         R"({"type":"deltaBatch","deltas":[{"type":"answerDelta","sessionId":"a","delta":"x"},{"type":"answerDelta","sessionId":"b","delta":"y"},{"type":"toolOutputDelta","sessionId":"a","toolUseId":"7","delta":"z"}]})"},
    };
}

TEST(LiveEventEncoding, EveryKindEncodesTypeFirstThenItsMembersInOrder)
{
    const auto cases = every_kind();
    std::set<std::size_t> kinds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kinds.insert(c.event.index());
        EXPECT_EQ(live_event_type(c.event), c.name);
        auto encoded = serialize_live_event(c.event);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
        EXPECT_EQ(*encoded, c.expected);
        EXPECT_TRUE(nlohmann::json::accept(*encoded));
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<LiveEvent>) << "every kind has its row";
}

// The nested records' optional members and tagged unions, each in the event that carries it.
TEST(LiveEventEncoding, NestedRecordsFollowTheirAbsenceRulesAndTags)
{
    const std::string park = R"({"floor":"supervisor","entry":{"id":"t:7","kind":"held-action"}})";
    const Case cases[] = {
        {"session with every optional member",
         SessionSpawned {LiveSessionView {.session_id = "s", .role = SessionRoleKind::Subagent, .agent_type = "explorer", .project_id = "p",
                                          .parent_id = "q", .name = "n", .liveness = SessionLiveness::Dormant, .dormant = true,
                                          .parked_failed = true, .turn_active = false,
                                          .open_park = EscalationInboxEntry {EscalationFloor::Supervisor, kEntry}, .title = "T",
                                          .archived = true}},
         R"({"type":"sessionSpawned","session":{"sessionId":"s","role":"subagent","agentType":"explorer","projectId":"p","parentId":"q","name":"n","liveness":"dormant","dormant":true,"parkedFailed":true,"turnActive":false,"openPark":)" +
             park + R"(,"title":"T","archived":true}})"},
        {"park present", EscalationParkChanged {"s", EscalationInboxEntry {EscalationFloor::Supervisor, kEntry}},
         R"({"type":"escalationParkChanged","sessionId":"s","park":)" + park + "}"},
        {"title present", SessionTitleChanged {"s", "T"}, R"({"type":"sessionTitleChanged","sessionId":"s","title":"T"})"},
        {"phase present", ProjectPhaseChanged {kProject, "review"},
         R"({"type":"projectPhaseChanged","projectId":")" + std::string(kProjectText) + R"(","phase":"review"})"},
        {"budget pause reason",
         ProjectUpserted {ProjectView {.id = kProject, .name = "n", .path = "p", .lifecycle = "l", .health = "h", .fault = "f", .phase = std::nullopt,
                                       .last_active = 0,
                                       .paused = ProjectPauseReason {ProjectPauseReason::Budget {PauseScope::Global, 10, 9}}}},
         R"({"type":"projectUpserted","project":{"id":")" + std::string(kProjectText) +
             R"(","name":"n","path":"p","lifecycle":"l","health":"h","fault":"f","phase":null,"lastActive":0,"paused":{"kind":"budget","scope":"global","spentUsdMicros":10,"capUsdMicros":9}}})"},
        {"maintenance pause reason",
         ProjectUpserted {ProjectView {.id = kProject, .name = "n", .path = "p", .lifecycle = "l", .health = "h", .fault = std::nullopt,
                                       .phase = std::nullopt, .last_active = 0,
                                       .paused = ProjectPauseReason {ProjectPauseReason::Maintenance {MaintenanceOp::Export}}}},
         R"({"type":"projectUpserted","project":{"id":")" + std::string(kProjectText) +
             R"(","name":"n","path":"p","lifecycle":"l","health":"h","fault":null,"phase":null,"lastActive":0,"paused":{"kind":"maintenance","op":"export"}}})"},
        {"session route with view, no project",
         NotificationRaised {NotificationRecord {.id = 1, .kind = NotificationKind::Design, .title = "t", .body = "b", .project = std::nullopt,
                                                 .since = 5, .route = NotificationRoute {NotificationRoute::Session {"s", true}}}},
         R"({"type":"notificationRaised","id":1,"kind":"design","title":"t","body":"b","since":5,"route":{"kind":"session","sessionId":"s","view":"designChanges"}})"},
        {"cloud project route without project",
         NotificationRaised {NotificationRecord {.id = 1, .kind = NotificationKind::Cloud, .title = "t", .body = "b", .project = std::nullopt,
                                                 .since = 5, .route = NotificationRoute {NotificationRoute::CloudProject {"box", std::nullopt}}}},
         R"({"type":"notificationRaised","id":1,"kind":"cloud","title":"t","body":"b","since":5,"route":{"kind":"cloudProject","logicalBoxId":"box"}})"},
        {"fieldless route", NotificationRaised {NotificationRecord {.id = 2, .kind = NotificationKind::Budget, .title = "t", .body = "b",
                                                                    .project = std::nullopt, .since = 5,
                                                                    .route = NotificationRoute {NotificationRoute::SpendLimits {}}}},
         R"({"type":"notificationRaised","id":2,"kind":"budget","title":"t","body":"b","since":5,"route":{"kind":"spendLimits"}})"},
        {"control characters escaped", TaskChanged {"s", std::string("a\tb\x01", 4)}, R"({"type":"taskChanged","sessionId":"s","task":"a\tb\u0001"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = serialize_live_event(c.event);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
        EXPECT_EQ(*encoded, c.expected);
    }
}

TEST(LiveEventEncoding, RefusesWhatTheInterfaceCouldNotRead)
{
    struct Failure {
        const char* name;
        LiveEvent event;
        LiveEncodeErrorKind kind;
        const char* field;
    };
    const std::uint64_t too_large = std::uint64_t {1} << 53;
    const Failure cases[] = {
        {"id at 2^53", NotificationCleared {too_large}, LiveEncodeErrorKind::IntegerTooLarge, "id"},
        {"time beyond 2^53",
         ConversationUpserted {ConversationView {.id = kConversation, .title = "t", .created = static_cast<std::int64_t>(too_large)}},
         LiveEncodeErrorKind::IntegerTooLarge, "created"},
        {"cut-off nested value", TurnAppended {"s", EncodedJson {R"({"kind":"message")"}}, LiveEncodeErrorKind::MalformedNested, "turn"},
        {"two values", EscalationPosted {EncodedJson {"{} {}"}}, LiveEncodeErrorKind::MalformedNested, "entry"},
        {"empty nested text", WorkflowUpdated {EncodedJson {""}}, LiveEncodeErrorKind::MalformedNested, "workflow"},
        {"nested park entry", SessionSpawned {LiveSessionView {.open_park = EscalationInboxEntry {EscalationFloor::Operator, EncodedJson {"nul"}}}},
         LiveEncodeErrorKind::MalformedNested, "entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = serialize_live_event(c.event);
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(encoded.error().kind, c.kind);
        EXPECT_EQ(encoded.error().field, c.field);
    }
    // The largest exact integer still goes out.
    EXPECT_EQ(serialize_live_event(NotificationCleared {too_large - 1}).value(), R"({"type":"notificationCleared","id":9007199254740991})");
}

} // namespace
} // namespace vudivir_iduz::live_event
