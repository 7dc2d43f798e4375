// The records command replies carry, in both write orders from one fixture: the text the window
// reads (keys in the record's order) and the value the phone reads through the relay (keys in byte
// order), with each record's absence rules, the integer limit, and the relay outcome rule.
#include "vudivir_iduz/views/command_results.h"
#include "vudivir_iduz/views/escalation_record.h"
#include "vudivir_iduz/views/ipc_errors.h"
#include "vudivir_iduz/views/relay_reply.h"
#include "vudivir_iduz/views/role_binding_views.h"
#include "vudivir_iduz/views/session_list_entry.h"
#include "vudivir_iduz/views/setup_views.h"
#include "vudivir_iduz/views/plan_usage.h"
#include "vudivir_iduz/views/model_role_codec.h"
#include "vudivir_iduz/state/boot_notice.h"
#include "vudivir_iduz/views/spend_records.h"
#include "vudivir_iduz/views/view_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vudivir_iduz::views {
namespace {

using namespace live_event;
using platform::codec::to_json_text;
using redozuv_ivadidad::EndpointKind;
using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::ModelRole;

const platform::Uuid kProject = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value();
const std::string kProjectText = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

// The record's text and its value form, both exact.
template <typename Record>
void expect_forms(const Record& value, const std::string& text, const std::string& sorted)
{
    auto encoded = encode_view(value);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    EXPECT_EQ(*encoded, text);
    auto built = encode_view_value(value);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(to_json_text(*built), sorted);
}

EscalationRecord full_escalation()
{
    return EscalationRecord {
        .id = "t1:7",
        .kind = EscalationKind::HeldAction,
        .title = "Your approval is needed",
        .why = "because",
        .from_role = SessionRoleKind::Leader,
        .from_session_id = "leader-1",
        .project_id = kProjectText,
        .created_at = 1'700'000'000'123,
        .context = {{.label = "plain", .detail = std::nullopt, .badge = std::nullopt},
                    {.label = "marked", .detail = "finer", .badge = DesignNodeBadge::NeedsYou}},
        .held_command = "rm -rf build",
    };
}

TEST(EscalationRecords, BothOrdersAndAbsence)
{
    expect_forms(full_escalation(),
        R"({"id":"t1:7","kind":"held-action","title":"Your approval is needed","why":"because","fromRole":"leader","fromSessionId":"leader-1",)"
        R"("projectId":")" + kProjectText + R"(","createdAt":1700000000123,"context":[{"label":"plain","detail":null},)"
        R"({"label":"marked","detail":"finer","badge":"needs-you"}],"heldCommand":"rm -rf build"})",
        R"({"context":[{"detail":null,"label":"plain"},{"badge":"needs-you","detail":"finer","label":"marked"}],"createdAt":1700000000123,)"
        R"("fromRole":"leader","fromSessionId":"leader-1","heldCommand":"rm -rf build","id":"t1:7","kind":"held-action","projectId":")" + kProjectText +
        R"(","title":"Your approval is needed","why":"because"})");

    // The root assistant's stalled run: no sender id, project or command, and no supporting lines.
    EscalationRecord bare {.id = "t2:1", .kind = EscalationKind::Stalled, .title = "T", .why = "W", .from_role = SessionRoleKind::Tav,
                           .created_at = created_at_millis(1'700'000'000'000'000 + 2'500)};
    expect_forms(bare, R"({"id":"t2:1","kind":"stalled","title":"T","why":"W","fromRole":"tav","createdAt":1700000000002,"context":[]})",
        R"({"context":[],"createdAt":1700000000002,"fromRole":"tav","id":"t2:1","kind":"stalled","title":"T","why":"W"})");

    ParkedEscalation parked {.floor = EscalationFloor::Supervisor, .entry = bare};
    expect_forms(parked,
        R"({"floor":"supervisor","entry":{"id":"t2:1","kind":"stalled","title":"T","why":"W","fromRole":"tav","createdAt":1700000000002,"context":[]}})",
        R"({"entry":{"context":[],"createdAt":1700000000002,"fromRole":"tav","id":"t2:1","kind":"stalled","title":"T","why":"W"},"floor":"supervisor"})");
    EXPECT_EQ(decode_view<EscalationRecord>(encode_view(full_escalation()).value()).value(), full_escalation());
}

TEST(EscalationRecords, OpenQuestionGroups)
{
    const QuestionView question {.question_id = "q1", .header = "H", .prompt = "P?", .options = {{.label = "a", .description = "d"}},
                                 .multi_select = false};
    const std::string question_text = R"({"questionId":"q1","header":"H","prompt":"P?","options":[{"label":"a","description":"d"}],"multiSelect":false})";
    const std::string question_sorted = R"({"header":"H","multiSelect":false,"options":[{"description":"d","label":"a"}],"prompt":"P?","questionId":"q1"})";
    expect_forms(OpenQuestionGroup {.session_id = "s1", .project = std::nullopt, .questions = {question}},
        R"({"sessionId":"s1","questions":[)" + question_text + "]}", R"({"questions":[)" + question_sorted + R"(],"sessionId":"s1"})");
    expect_forms(OpenQuestionGroup {.session_id = "s1", .project = kProject, .questions = {}},
        R"({"sessionId":"s1","project":")" + kProjectText + R"(","questions":[]})",
        R"({"project":")" + kProjectText + R"(","questions":[],"sessionId":"s1"})");
}

TEST(SessionListEntries, EightAndThirteenMembers)
{
    SessionListEntry bare {.session_id = "s1", .role = EscalationRole::Peer, .name = "Peer", .liveness = Liveness::Stale};
    expect_forms(bare, R"({"sessionId":"s1","role":"peer","name":"Peer","liveness":"stale","dormant":false,"parkedFailed":false,"turnActive":false,"archived":false})",
        R"({"archived":false,"dormant":false,"liveness":"stale","name":"Peer","parkedFailed":false,"role":"peer","sessionId":"s1","turnActive":false})");

    const std::string entry = R"({"id":"t1:7","kind":"unresolved"})";
    SessionListEntry full {.session_id = "s2", .role = EscalationRole::Subagent, .agent_type = "explorer", .project_id = kProjectText,
                           .parent_id = "s1", .name = "Explorer", .liveness = Liveness::Dormant, .dormant = true, .parked_failed = true,
                           .turn_active = true, .open_park = EscalationInboxEntry {.floor = EscalationFloor::Operator, .entry = {entry}},
                           .title = "Digging", .archived = true};
    expect_forms(full,
        R"({"sessionId":"s2","role":"subagent","agentType":"explorer","projectId":")" + kProjectText + R"(","parentId":"s1","name":"Explorer",)"
        R"("liveness":"dormant","dormant":true,"parkedFailed":true,"turnActive":true,"openPark":{"floor":"operator","entry":)" + entry +
        R"(},"title":"Digging","archived":true})",
        R"({"agentType":"explorer","archived":true,"dormant":true,"liveness":"dormant","name":"Explorer","openPark":{"entry":)" + entry +
        R"(,"floor":"operator"},"parentId":"s1","parkedFailed":true,"projectId":")" + kProjectText +
        R"(","role":"subagent","sessionId":"s2","title":"Digging","turnActive":true})");

    EXPECT_EQ(encode_view_list(std::vector<SessionListEntry> {}).value(), "[]");
    EXPECT_EQ(to_json_text(encode_view_list_value(std::vector<SessionListEntry> {}).value()), "[]");
    EXPECT_EQ(encode_view_list(std::vector<SessionListEntry> {bare, bare}).value(), "[" + encode_view(bare).value() + "," + encode_view(bare).value() + "]");

    // An owner's entry that is not JSON stops the list instead of corrupting it.
    full.open_park->entry.text = R"({"id":)";
    auto broken = encode_view_list(std::vector<SessionListEntry> {full});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, LiveEncodeErrorKind::MalformedNested);
    EXPECT_EQ(broken.error().field, "entry");
}

TEST(CommandErrorRecords, CodesMessagesAndRetry)
{
    struct Case {
        const char* name;
        std::expected<platform::codec::JsonValue, LiveEncodeError> value;
        std::string json;
    };
    const Case cases[] = {
        {"rate limited rounds the wait up", encode_view_value(memory_rate_limited(2.2)),
         R"({"code":"rate_limited","message":"memory search rate limit; wait and retry","retry_after_secs":3})"},
        {"a negative wait is zero", encode_view_value(memory_rate_limited(-4)),
         R"({"code":"rate_limited","message":"memory search rate limit; wait and retry","retry_after_secs":0})"},
        {"a huge wait is clamped", encode_view_value(memory_rate_limited(1e12)),
         R"({"code":"rate_limited","message":"memory search rate limit; wait and retry","retry_after_secs":4294967295})"},
        {"no wait on other codes", encode_view_value(memory_ipc_error(MemoryErrorCode::NotFound, "entry not found or not visible in this scope")),
         R"({"code":"not_found","message":"entry not found or not visible in this scope"})"},
        {"no update staged", encode_view_value(updater_ipc_error(UpdaterErrorCode::NoUpdateStaged)),
         "{\"code\":\"no_update_staged\",\"message\":\"no update is staged \xE2\x80\x94 check for updates first\"}"},
        {"check failed", encode_view_value(updater_ipc_error(UpdaterErrorCode::UpdateCheckFailed)),
         "{\"code\":\"update_check_failed\",\"message\":\"couldn't check for updates \xE2\x80\x94 try again\"}"},
        {"despawned chat", encode_view_value(session_no_longer_available("s9")),
         R"({"code":"no_such_session","message":"session 's9' is no longer available"})"},
        {"compaction without a loop", encode_view_value(compaction_without_live_loop("s9")),
         R"({"code":"activation","message":"session 's9' has no live loop to compact; message or open the chat to wake it, then retry"})"},
        {"wake failed", encode_view_value(conversation_wake_failed("c1", "gone")),
         R"({"code":"delivery","message":"conversation 'c1' could not be woken for the model change: gone"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.value.has_value());
        EXPECT_EQ(to_json_text(*c.value), c.json);
    }
}

TEST(RoleBindingViews, BindingsPosturesDecisionsPlanModels)
{
    ModelBinding openrouter {.model = "anthropic/claude", .upstream = "anthropic"};
    ModelBinding plan {.model = "gpt-5", .upstream = "openai", .effort = "high", .kind = EndpointKind::OpenaiPlan};
    RoleBindingView view {.role = ModelRole::PlanReviewer, .default_binding = openrouter, .override_binding = std::nullopt,
                          .effective_binding = plan, .context_tokens = 1200, .context_window = 200000};
    expect_forms(view,
        R"({"role":"plan_reviewer","defaultBinding":{"model":"anthropic/claude","upstream":"anthropic"},"overrideBinding":null,)"
        R"("effectiveBinding":{"model":"gpt-5","upstream":"openai","effort":"high","kind":"openai_plan"},"contextTokens":1200,)"
        R"("contextWindow":200000,"compactionStatus":"normal"})",
        R"({"compactionStatus":"normal","contextTokens":1200,"contextWindow":200000,"defaultBinding":{"model":"anthropic/claude",)"
        R"("upstream":"anthropic"},"effectiveBinding":{"effort":"high","kind":"openai_plan","model":"gpt-5","upstream":"openai"},)"
        R"("overrideBinding":null,"role":"plan_reviewer"})");
    EXPECT_EQ(decode_view<RoleBindingView>(encode_view(view).value()).value(), view);

    struct PostureCase {
        const char* name;
        std::optional<ChatPermissionPosture> own, enclosing;
        std::string json;
    };
    const PostureCase postures[] = {
        {"none anywhere follows the standing mode", std::nullopt, std::nullopt,
         R"({"effective":"rules_only","own":null,"standing":"rules_only","inherited":false})"},
        {"a parent's subtree posture is inherited", std::nullopt, ChatPermissionPosture {PermissionMode::AcceptAll, true},
         R"({"effective":"accept_all","own":null,"standing":"rules_only","inherited":true})"},
        {"a parent's posture for itself alone does not reach down", std::nullopt, ChatPermissionPosture {PermissionMode::AcceptAll, false},
         R"({"effective":"rules_only","own":null,"standing":"rules_only","inherited":false})"},
        {"its own posture wins", ChatPermissionPosture {PermissionMode::Auto, false}, ChatPermissionPosture {PermissionMode::AcceptAll, true},
         R"({"effective":"auto","own":{"mode":"auto","subtree":false},"standing":"rules_only","inherited":false})"},
    };
    for (const auto& c : postures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_view(session_permission_mode_view(c.own, c.enclosing, PermissionMode::RulesOnly)).value(), c.json);
    }

    redozuv_ivadidad::models_catalog::CatalogModel model {.id = "gpt-5", .name = "GPT-5", .context_length = 400000, .pricing_prompt = std::nan(""),
                                                          .supports_tools = true, .reasoning_efforts = {"low", "high"},
                                                          .recommended_for = {ModelRole::Tav}, .kind = EndpointKind::OpenaiPlan};
    expect_forms(PlanModelList {.models = {model}, .failures = {{.provider = PlanProvider::Kimi, .message = "expired"}}},
        R"({"models":[{"id":"gpt-5","name":"GPT-5","context_length":400000,"pricing_prompt":null,"pricing_completion":null,"supports_tools":true,)"
        R"("supports_reasoning":false,"reasoning_efforts":["low","high"],"default_effort":null,"reasoning_mandatory":false,"recommended_for":["tav"],)"
        R"("kind":"openai_plan"}],"failures":[{"provider":"kimi","message":"expired"}]})",
        R"({"failures":[{"message":"expired","provider":"kimi"}],"models":[{"context_length":400000,"default_effort":null,"id":"gpt-5",)"
        R"("kind":"openai_plan","name":"GPT-5","pricing_completion":null,"pricing_prompt":null,"reasoning_efforts":["low","high"],)"
        R"("reasoning_mandatory":false,"recommended_for":["tav"],"supports_reasoning":false,"supports_tools":true}]})");
    expect_forms(PlanModelList {}, R"({"models":[],"failures":[]})", R"({"failures":[],"models":[]})");
}

TEST(Notifications, EntriesAndRoutes)
{
    NotificationRecord entry {.id = 4, .kind = NotificationKind::Escalation, .title = "T", .body = "B", .project = std::nullopt, .since = 17,
                              .route = {NotificationRoute::Escalation {"t1:7"}}};
    expect_forms(entry, R"({"id":4,"kind":"escalation","title":"T","body":"B","since":17,"route":{"kind":"escalation","escalationId":"t1:7"}})",
        R"({"body":"B","id":4,"kind":"escalation","route":{"escalationId":"t1:7","kind":"escalation"},"since":17,"title":"T"})");
    entry.project = "Atlas";
    EXPECT_EQ(to_json_text(encode_view_value(entry).value()),
        R"({"body":"B","id":4,"kind":"escalation","project":"Atlas","route":{"escalationId":"t1:7","kind":"escalation"},"since":17,"title":"T"})");

    struct Case {
        const char* name;
        NotificationRoute route;
        std::string json;
    };
    const Case routes[] = {
        {"session without a view", {NotificationRoute::Session {"s1", false}}, R"({"kind":"session","sessionId":"s1"})"},
        {"session on its design changes", {NotificationRoute::Session {"s1", true}}, R"({"kind":"session","sessionId":"s1","view":"designChanges"})"},
        {"spend limits", {NotificationRoute::SpendLimits {}}, R"({"kind":"spendLimits"})"},
        {"models", {NotificationRoute::Models {"auto_mode_safety"}}, R"({"kind":"models","role":"auto_mode_safety"})"},
        {"cloud project without a project", {NotificationRoute::CloudProject {"b1", std::nullopt}}, R"({"kind":"cloudProject","logicalBoxId":"b1"})"},
        {"cloud project", {NotificationRoute::CloudProject {"b1", kProject}},
         R"({"kind":"cloudProject","logicalBoxId":"b1","projectId":")" + kProjectText + R"("})"},
    };
    for (const auto& c : routes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_view(c.route).value(), c.json);
        EXPECT_EQ(decode_view<NotificationRoute>(c.json).value(), c.route);
    }
}

TEST(RouteAvailability, EntriesAndList)
{
    WorkflowRouteAvailabilityChanged route {.session_id = "d1", .project_id = kProject, .workflow_id = "wf", .leader_session_id = "l1",
                                           .generation = 3, .available = false};
    expect_forms(route,
        R"({"sessionId":"d1","projectId":")" + kProjectText + R"(","workflowId":"wf","leaderSessionId":"l1","generation":3,"available":false})",
        R"({"available":false,"generation":3,"leaderSessionId":"l1","projectId":")" + kProjectText + R"(","sessionId":"d1","workflowId":"wf"})");
    EXPECT_EQ(encode_view_list(std::vector<WorkflowRouteAvailabilityChanged> {}).value(), "[]");
}

TEST(SpendRecords, WindowsAndReports)
{
    expect_forms(AnalyticsWindow {AnalyticsWindow::AllTime {}}, R"({"kind":"allTime"})", R"({"kind":"allTime"})");
    expect_forms(AnalyticsWindow {AnalyticsWindow::Span {SpanUnit::Day, 7}}, R"({"kind":"span","unit":"day","count":7})",
        R"({"count":7,"kind":"span","unit":"day"})");

    struct Refusal {
        const char* name;
        const char* json;
        std::string error;
    };
    const Refusal refusals[] = {
        {"not an object", R"("today")", "invalid type: string \"today\", expected internally tagged enum AnalyticsWindow"},
        {"no kind", R"({"unit":"day"})", "missing field `kind`"},
        {"another kind", R"({"kind":"week"})", "unknown variant `week`, expected one of `allTime`, `today`, `span`"},
        {"span without a unit", R"({"kind":"span","count":3})", "missing field `unit`"},
        {"count beyond 32 bits", R"({"kind":"span","unit":"hour","count":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_view<AnalyticsWindow>(c.json);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().detail, c.error);
    }
    EXPECT_EQ(decode_view<AnalyticsWindow>(R"({"count":2,"unit":"month","kind":"span"})").value(),
              (AnalyticsWindow {AnalyticsWindow::Span {SpanUnit::Month, 2}}));

    SpendReport empty {.window = {AnalyticsWindow::AllTime {}}, .generated_at_epoch_ms = 5, .unreadable_logs = 1};
    expect_forms(empty,
        R"({"window":{"kind":"allTime"},"generatedAtEpochMs":5,"totalUsdMicros":0,"prevTotalUsdMicros":0,"deltaPct":null,"totalCalls":0,)"
        R"("totalTokens":0,"unpricedCalls":0,"totalPlanCreditsMicros":0,"totalEstimatedUsdMicros":0,"activeProjects":0,"byProject":[],)"
        R"("byModel":[],"byRole":[],"byFeature":[],"daily":[],"unreadableLogs":1})",
        R"({"activeProjects":0,"byFeature":[],"byModel":[],"byProject":[],"byRole":[],"daily":[],"deltaPct":null,"generatedAtEpochMs":5,)"
        R"("prevTotalUsdMicros":0,"totalCalls":0,"totalEstimatedUsdMicros":0,"totalPlanCreditsMicros":0,"totalTokens":0,"totalUsdMicros":0,)"
        R"("unpricedCalls":0,"unreadableLogs":1,"window":{"kind":"allTime"}})");
    empty.delta_pct = std::numeric_limits<double>::infinity();
    EXPECT_NE(encode_view(empty).value().find(R"("deltaPct":null)"), std::string::npos);

    expect_forms(ProjectSpend {.name = "Tav", .usd_micros = 1, .plan_credits_micros = 2, .tokens = 3, .calls = 4},
        R"({"projectId":null,"name":"Tav","usdMicros":1,"planCreditsMicros":2,"tokens":3,"calls":4})",
        R"({"calls":4,"name":"Tav","planCreditsMicros":2,"projectId":null,"tokens":3,"usdMicros":1})");
    expect_forms(ModelSpend {.model = "m", .usd_micros = 1, .plan_credits_micros = 2, .calls = 3, .tokens = 4},
        R"({"model":"m","usdMicros":1,"planCreditsMicros":2,"calls":3,"tokens":4})",
        R"({"calls":3,"model":"m","planCreditsMicros":2,"tokens":4,"usdMicros":1})");
    expect_forms(RoleSpend {.role = "unknown", .usd_micros = 1, .plan_credits_micros = 2, .tokens = 3, .calls = 4},
        R"({"role":"unknown","usdMicros":1,"planCreditsMicros":2,"tokens":3,"calls":4})",
        R"({"calls":4,"planCreditsMicros":2,"role":"unknown","tokens":3,"usdMicros":1})");

    // Money sums saturate; the figures are written whole, whatever their size.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturating_add(max - 1, 5), max);
    SubtreeSpend subtree {.window = {AnalyticsWindow::Today {}}, .own = {.usd_micros = max}, .subtree_agents = 2};
    EXPECT_EQ(encode_view(subtree).value(),
        R"({"window":{"kind":"today"},"own":{"usdMicros":18446744073709551615,"planCreditsMicros":0,"tokens":0,"calls":0,"unpricedCalls":0},)"
        R"("subtree":{"usdMicros":0,"planCreditsMicros":0,"tokens":0,"calls":0,"unpricedCalls":0},"subtreeAgents":2,"unreadableLogs":0})");
}

TEST(PauseAndMaintenanceNames, SameStringInBothForms)
{
    PauseStateView state {.operator_decisions = {{.target = {PauseTarget::Global {}}, .decision = PauseDecision::Resumed}},
                          .maintenance_holds = {{.target = {PauseTarget::Project {kProject}}, .op = MaintenanceOp::Export},
                                                {.target = {PauseTarget::Global {}}, .op = MaintenanceOp::Update}}};
    const auto text = encode_view(state).value();
    const auto sorted = to_json_text(encode_view_value(state).value());
    for (const char* piece : {R"("decision":"resumed")", R"("op":"export")", R"("op":"update")"}) {
        SCOPED_TRACE(piece);
        EXPECT_NE(text.find(piece), std::string::npos);
        EXPECT_NE(sorted.find(piece), std::string::npos);
    }
    EXPECT_EQ(sorted,
        R"({"admissionDenied":false,"budgetHolds":[],"maintenanceHolds":[{"op":"export","target":{"kind":"project","projectId":")" + kProjectText +
        R"("}},{"op":"update","target":{"kind":"global"}}],"operatorDecisions":[{"decision":"resumed","target":{"kind":"global"}}],)"
        R"("outOfCredits":[],"parkedByMaintenance":0})");
}

TEST(IntegerLimit, BeyondTheSafeRangeFailsTheWholeRecord)
{
    NotificationRecord entry {.id = (std::uint64_t {1} << 53), .kind = NotificationKind::Ask, .route = {NotificationRoute::Cloud {}}};
    auto text = encode_view(entry);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().to_string(), "integer exceeds cross-runtime safe range: id");
    ASSERT_FALSE(encode_view_value(entry).has_value());
    entry.id = (std::uint64_t {1} << 53) - 1;
    EXPECT_TRUE(encode_view(entry).has_value());
}

TEST(RelayOutcomes, OneRuleForEveryCommand)
{
    using project_commands::ProjectIpcCode;
    using project_commands::ProjectIpcError;
    NotificationRecord too_big {.id = std::numeric_limits<std::uint64_t>::max(), .route = {NotificationRoute::Cloud {}}};
    struct Case {
        const char* name;
        RelayOutcome outcome;
        bool success;
        std::string json;
    };
    const Case cases[] = {
        {"success of nothing", relay_outcome(std::expected<void, std::string> {}), true, "null"},
        {"text error", relay_outcome(std::expected<SpendReport, std::string>(std::unexpected("'x' is not an agent handle"))), false,
         R"("'x' is not an agent handle")"},
        {"record error in byte order", relay_outcome(std::expected<void, ProjectIpcError>(std::unexpected(ProjectIpcError {ProjectIpcCode::Unknown, "no"}))),
         false, R"({"code":"unknown","message":"no"})"},
        {"memory error record", relay_outcome(std::expected<void, MemoryIpcError>(std::unexpected(memory_rate_limited(0.5)))), false,
         R"({"code":"rate_limited","message":"memory search rate limit; wait and retry","retry_after_secs":1})"},
        {"record success in byte order", relay_outcome(std::expected<ModelSpend, std::string>(ModelSpend {.model = "m"})), true,
         R"({"calls":0,"model":"m","planCreditsMicros":0,"tokens":0,"usdMicros":0})"},
        {"list success", relay_outcome(std::expected<std::vector<NotificationRecord>, std::string>(std::vector<NotificationRecord> {})), true, "[]"},
        {"text and flag", relay_outcome(std::expected<bool, std::string>(true)), true, "true"},
        {"encoding failure", relay_outcome(std::expected<std::vector<NotificationRecord>, std::string>(std::vector<NotificationRecord> {too_big})), false,
         R"({"code":"internal","message":"failed to encode command outcome: integer exceeds cross-runtime safe range: id"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.success, c.success);
        EXPECT_EQ(to_json_text(c.outcome.value), c.json);
    }
}

TEST(SetupViews, PresetsAndEndpoints)
{
    const auto presets = redozuv_ivadidad::setup_presets();
    ASSERT_EQ(presets.size(), 5u);
    const std::array<std::pair<std::string_view, bool>, 5> expected {
        {{"minimum", false}, {"cheaper", true}, {"balanced", false}, {"better", false}, {"openai_plan", false}}};
    for (std::size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        const auto text = encode_view(presets[i]).value();
        EXPECT_TRUE(text.starts_with(R"({"id":")" + std::string(expected[i].first) + R"(","name":")")) << text;
        EXPECT_NE(text.find(std::string(R"("is_default":)") + (expected[i].second ? "true" : "false") + R"(,"bindings":{"tav":)"), std::string::npos);
    }

    // A preset that binds leader and auditor: role order in the text, name order in the value.
    PresetView preset {.id = redozuv_ivadidad::PresetId::Better, .name = "N", .blurb = "B", .is_default = false,
                       .bindings = {{ModelRole::Auditor, {.model = "b", .upstream = "u"}}, {ModelRole::Leader, {.model = "a", .upstream = "u"}}}};
    expect_forms(preset,
        R"({"id":"better","name":"N","blurb":"B","is_default":false,"bindings":{"leader":{"model":"a","upstream":"u"},"auditor":{"model":"b","upstream":"u"}}})",
        R"({"bindings":{"auditor":{"model":"b","upstream":"u"},"leader":{"model":"a","upstream":"u"}},"blurb":"B","id":"better","is_default":false,"name":"N"})");
    auto unknown_role = decode_view<PresetView>(R"({"id":"better","name":"N","blurb":"B","is_default":false,"bindings":{"ui-designer":{"model":"a","upstream":"u"}}})");
    ASSERT_FALSE(unknown_role.has_value());
    EXPECT_TRUE(unknown_role.error().detail.starts_with("unknown variant `ui-designer`, expected one of `tav`, `orchestrator`")) << unknown_role.error().detail;

    redozuv_ivadidad::models_catalog::ProviderEndpoint endpoint {.pricing = redozuv_ivadidad::models_catalog::EndpointPricing {.prompt = 0.5, .completion = std::nan("")},
                                                                 .tag = "novita/fp8", .provider_name = "Novita", .context_length = 131072, .supports_tools = true};
    expect_forms(endpoint_view(endpoint, std::nullopt),
        R"({"tag":"novita/fp8","provider_name":"Novita","context_length":131072,"supports_tools":true,"supports_reasoning":false,)"
        R"("pricing_prompt":0.5,"pricing_completion":null,"max_completion_tokens":null,"data_policy":null})",
        R"({"context_length":131072,"data_policy":null,"max_completion_tokens":null,"pricing_completion":null,"pricing_prompt":0.5,)"
        R"("provider_name":"Novita","supports_reasoning":false,"supports_tools":true,"tag":"novita/fp8"})");
    EXPECT_NE(encode_view(endpoint_view(endpoint, EndpointDataPolicy {.training = false, .retains_prompts = true})).value().find(
                  R"("data_policy":{"training":false,"retains_prompts":true})"),
              std::string::npos);
}

TEST(PlanUsageRecords, ValueFormOrderAndNulls)
{
    PlanUsageView usage {.allowed = true, .primary = PlanUsageWindow {.used_percent = 100, .window_minutes = 5, .resets_at = 1700000000},
                         .credits = {}};
    expect_forms(usage,
        R"({"planType":null,"allowed":true,"limitReached":false,"limitReachedType":null,"primary":{"usedPercent":100.0,"windowMinutes":5,)"
        R"("resetsAt":1700000000},"secondary":null,"families":[],"credits":{"hasCredits":false,"unlimited":false,"overageLimitReached":false,"balance":null}})",
        R"({"allowed":true,"credits":{"balance":null,"hasCredits":false,"overageLimitReached":false,"unlimited":false},"families":[],"limitReached":false,)"
        R"("limitReachedType":null,"planType":null,"primary":{"resetsAt":1700000000,"usedPercent":100.0,"windowMinutes":5},"secondary":null})");
    usage.primary->used_percent = std::nan("");
    EXPECT_NE(to_json_text(encode_view_value(usage).value()).find(R"("usedPercent":null)"), std::string::npos);
}

TEST(BootNotices, EveryKindInBothOrders)
{
    using state::BootNotice;
    expect_forms(BootNotice {BootNotice::SettingsReset {"/d/settings.corrupt-1.json", "expected value"}},
        R"({"kind":"settingsReset","backupPath":"/d/settings.corrupt-1.json","detail":"expected value"})",
        R"({"backupPath":"/d/settings.corrupt-1.json","detail":"expected value","kind":"settingsReset"})");
    expect_forms(BootNotice {BootNotice::RoleBindingsDropped {{{.subject = "Not-A-Role", .message = "unknown role"}}}},
        R"({"kind":"roleBindingsDropped","bindings":[{"role":"Not-A-Role","why":"unknown role"}]})",
        R"({"bindings":[{"role":"Not-A-Role","why":"unknown role"}],"kind":"roleBindingsDropped"})");
    struct Case {
        const char* name;
        BootNotice notice;
        std::string json;
    };
    const Case cases[] = {
        {"rules", {BootNotice::PermissionRulesDropped {{{"Bash(rm:*)", "bad"}}}}, R"j({"kind":"permissionRulesDropped","rules":[{"rule":"Bash(rm:*)","why":"bad"}]})j"},
        {"setups", {BootNotice::SavedSetupsDropped {{{"mine", "bad"}}}}, R"({"kind":"savedSetupsDropped","setups":[{"setup":"mine","why":"bad"}]})"},
        {"servers", {BootNotice::McpServersDropped {{}}}, R"({"kind":"mcpServersDropped","servers":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_view(c.notice).value(), c.json);
    }
}

TEST(CommandResults, BindingDesignSignOffUpdate)
{
    RoleBindingSetResult result {.session = {.role = ModelRole::Tav, .default_binding = {.model = "m", .upstream = "u"},
                                             .effective_binding = {.model = "m", .upstream = "u"}},
                                 .affected_chats = 2, .deferred_chats = 1};
    expect_forms(result,
        R"({"session":{"role":"tav","defaultBinding":{"model":"m","upstream":"u"},"overrideBinding":null,"effectiveBinding":{"model":"m","upstream":"u"},)"
        R"("contextTokens":0,"contextWindow":0,"compactionStatus":"normal"},"affectedChats":2,"deferredChats":1})",
        R"({"affectedChats":2,"deferredChats":1,"session":{"compactionStatus":"normal","contextTokens":0,"contextWindow":0,"defaultBinding":{"model":"m",)"
        R"("upstream":"u"},"effectiveBinding":{"model":"m","upstream":"u"},"overrideBinding":null,"role":"tav"}})");

    struct Case {
        const char* name;
        std::expected<std::string, LiveEncodeError> text;
        std::string json;
    };
    const Case cases[] = {
        {"no committed marker leaves the key out", encode_view(DesignView {.signable = true}), R"({"nodes":[],"signable":true})"},
        {"a marker that cannot tell is empty", encode_view(DesignView {.committed = DesignCommitState {}}), R"({"nodes":[],"signable":false,"committed":{}})"},
        {"a current marker", encode_view(DesignView {.committed = DesignCommitState {true}}), R"({"nodes":[],"signable":false,"committed":{"current":true}})"},
        {"a unit stage is its name", encode_view(SignOffStage {SignOffStage::ReviewInProgress {}}), R"("review-in-progress")"},
        {"a failed recovery carries its escaped reason", encode_view(SignOffStage {SignOffStage::RecoveryFailed {"log \"gone\"\n"}}),
         R"({"recovery-failed":"log \"gone\"\n"})"},
        {"nothing found", encode_view(UpdateCheckResult {}), R"({"found":false,"version":null,"notes":null})"},
        {"an unchanged signed-off design", encode_view(DesignChangeSet {}), R"({"nodes":[]})"},
        {"added and changed nodes", encode_view(DesignChangeSet {{
             {.id = "n1", .change = DesignChangeKind::Added, .title = "T", .body = "B", .kind = zerudur_events::schema::DesignNodeKind::Task, .path = {"Root", "T"}},
             {.id = "n2", .change = DesignChangeKind::Changed, .title = "U", .body = "C", .kind = zerudur_events::schema::DesignNodeKind::Item, .path = {},
              .fields = {{.field = DesignNodeField::Title, .before = "old", .after = "U"}, {.field = DesignNodeField::Order, .before = std::nullopt, .after = "2"}}},
         }}),
         R"({"nodes":[{"id":"n1","change":"added","title":"T","body":"B","kind":"task","path":["Root","T"],"fields":[]},)"
         R"({"id":"n2","change":"changed","title":"U","body":"C","kind":"item","path":[],"fields":[{"field":"title","before":"old","after":"U"},)"
         R"({"field":"order","after":"2"}]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.text.has_value());
        EXPECT_EQ(*c.text, c.json);
    }

    // The settings save answers through its own encoder; relayed, its keys come in byte order.
    const auto decision = relay_outcome(std::expected<commands::SettingsSaveOutcome, redozuv_ivadidad::SettingsIpcError>(commands::DecisionNeeded {
        {{.role = "leader", .current_model = "a", .new_model = "b", .live_agents = 2, .parked_agents = 1}}}));
    EXPECT_TRUE(decision.success);
    EXPECT_EQ(to_json_text(decision.value),
        R"({"decisions":[{"currentModel":"a","liveAgents":2,"newModel":"b","parkedAgents":1,"role":"leader"}],"status":"decisionNeeded"})");
}

} // namespace
} // namespace vudivir_iduz::views
