// The host's interface records on the wire, one table per record family: value to exact JSON,
// JSON (object form with keys in any order and unknown keys, array form) back to the value, and
// the exact error texts of what is refused, including the left-out/null rules and the integer
// limits the interface can hold.
#include "vudivir_iduz/views/design_node_view.h"
#include "vudivir_iduz/views/plan_usage.h"
#include "vudivir_iduz/views/view_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vudivir_iduz::views {
namespace {

using namespace live_event;

const platform::Uuid kProject = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value();
const platform::Uuid kConversation = platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-000000000002").value();
const std::string kProjectText = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

template <typename Record>
struct EncodeCase {
    const char* name;
    Record value;
    std::string json;
};

// Every row encodes to its exact text and reads back to the same value.
template <typename Record>
void expect_round_trips(const std::vector<EncodeCase<Record>>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = encode_view(c.value);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
        EXPECT_EQ(*encoded, c.json);
        auto decoded = decode_view<Record>(c.json);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.value);
    }
}

template <typename Record>
struct DecodeCase {
    const char* name;
    std::string json;
    std::optional<Record> value; // none: refused with `error`
    std::string error {};
};

template <typename Record>
void expect_decodes(const std::vector<DecodeCase<Record>>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_view<Record>(c.json);
        if (c.value) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(*decoded, *c.value);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().detail, c.error);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Pause targets, reasons, holds and the pause state.

TEST(PauseViews, EncodeEveryVariantAndRecord)
{
    expect_round_trips<PauseTarget>({
        {"global is the tag alone", PauseTarget {PauseTarget::Global {}}, R"({"kind":"global"})"},
        {"project", PauseTarget {PauseTarget::Project {kProject}}, R"({"kind":"project","projectId":")" + kProjectText + R"("})"},
        {"workflow keeps its id and writes the project id in lower case", PauseTarget {PauseTarget::Workflow {kProject, "WF-Build_7"}},
         R"({"kind":"workflow","projectId":")" + kProjectText + R"(","workflowId":"WF-Build_7"})"},
        {"session", PauseTarget {PauseTarget::Session {"leader-1"}}, R"({"kind":"session","sessionId":"leader-1"})"},
    });
    expect_round_trips<ProjectPauseReason>({
        {"operator", ProjectPauseReason {ProjectPauseReason::Operator {}}, R"({"kind":"operator"})"},
        {"budget", ProjectPauseReason {ProjectPauseReason::Budget {PauseScope::Device, 12, 10}},
         R"({"kind":"budget","scope":"device","spentUsdMicros":12,"capUsdMicros":10})"},
        {"out of credits", ProjectPauseReason {ProjectPauseReason::OutOfCredits {}}, R"({"kind":"out_of_credits"})"},
        {"maintenance", ProjectPauseReason {ProjectPauseReason::Maintenance {MaintenanceOp::Update}}, R"({"kind":"maintenance","op":"update"})"},
    });
    expect_round_trips<PauseStateView>({
        {"empty lists are written, never left out", PauseStateView {},
         R"({"operatorDecisions":[],"budgetHolds":[],"outOfCredits":[],"maintenanceHolds":[],"admissionDenied":false,"parkedByMaintenance":0})"},
        {"one of each",
         PauseStateView {.operator_decisions = {OperatorPauseDecision {PauseTarget {PauseTarget::Global {}}, PauseDecision::Resumed}},
                         .budget_holds = {BudgetHold {PauseTarget {PauseTarget::Project {kProject}}, PauseScope::Project, 5, 4}},
                         .out_of_credits = {PauseTarget {PauseTarget::Session {"s"}}},
                         .maintenance_holds = {MaintenanceHold {PauseTarget {PauseTarget::Global {}}, MaintenanceOp::Export}},
                         .admission_denied = true,
                         .parked_by_maintenance = 3},
         R"({"operatorDecisions":[{"target":{"kind":"global"},"decision":"resumed"}],"budgetHolds":[{"target":{"kind":"project","projectId":")" +
             kProjectText +
             R"("},"scope":"project","spentUsdMicros":5,"capUsdMicros":4}],"outOfCredits":[{"kind":"session","sessionId":"s"}],"maintenanceHolds":[{"target":{"kind":"global"},"op":"export"}],"admissionDenied":true,"parkedByMaintenance":3})"},
    });
}

TEST(PauseViews, DecodeTagsAnywhereArraysAndRefusals)
{
    const PauseTarget workflow {PauseTarget::Workflow {kProject, "w"}};
    expect_decodes<PauseTarget>({
        {"tag last", R"({"workflowId":"w","projectId":")" + kProjectText + R"(","kind":"workflow"})", workflow},
        {"unknown keys skipped, of any kind", R"({"x":{"kind":"global"},"kind":"workflow","projectId":")" + kProjectText + R"(","workflowId":"w","y":[1]})",
         workflow},
        {"braced upper-case project id", R"({"kind":"project","projectId":"{0191C1A2-7B3C-7D4E-8F50-6A7B8C9D0E1F}"})",
         PauseTarget {PauseTarget::Project {kProject}}},
        {"global ignores what else it holds", R"({"kind":"global","projectId":7})", PauseTarget {PauseTarget::Global {}}},
        {"array form", R"(["workflow",")" + kProjectText + R"(","w"])", workflow},
        {"array form of a fieldless variant", R"(["global"])", PauseTarget {PauseTarget::Global {}}},
        {"no tag", R"({"sessionId":"s"})", std::nullopt, "missing field `kind`"},
        {"empty array", "[]", std::nullopt, "missing field `kind`"},
        {"tag twice", R"({"kind":"global","kind":"global"})", std::nullopt, "duplicate field `kind`"},
        {"unknown variant lists all four", R"({"kind":"box"})", std::nullopt,
         "unknown variant `box`, expected one of `global`, `project`, `workflow`, `session`"},
        {"tag is matched exactly", R"({"kind":"Global"})", std::nullopt, "unknown variant `Global`, expected one of `global`, `project`, `workflow`, `session`"},
        {"tag not a string", R"({"kind":3})", std::nullopt, "invalid type: integer `3`, expected variant identifier"},
        {"variant field missing", R"({"kind":"workflow","projectId":")" + kProjectText + R"("})", std::nullopt, "missing field `workflowId`"},
        {"variant field twice", R"({"kind":"session","sessionId":"a","sessionId":"b"})", std::nullopt, "duplicate field `sessionId`"},
        {"variant field of the wrong type", R"({"kind":"session","sessionId":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {"array form too short", R"(["workflow",")" + kProjectText + R"("])", std::nullopt,
         "invalid length 1, expected struct variant PauseTarget::Workflow with 2 elements"},
        {"a bare string", R"("global")", std::nullopt, "invalid type: string \"global\", expected internally tagged enum PauseTarget"},
        {"null", "null", std::nullopt, "invalid type: null, expected internally tagged enum PauseTarget"},
    });
    expect_decodes<ProjectPauseReason>({
        {"unknown reason", R"({"kind":"paused"})", std::nullopt,
         "unknown variant `paused`, expected one of `operator`, `budget`, `out_of_credits`, `maintenance`"},
        {"unknown scope", R"({"kind":"budget","scope":"box","spentUsdMicros":1,"capUsdMicros":1})", std::nullopt,
         "unknown variant `box`, expected one of `project`, `global`, `device`"},
        {"unknown op names both", R"({"kind":"maintenance","op":"restart"})", std::nullopt, "unknown variant `restart`, expected `export` or `update`"},
        {"negative amount", R"({"kind":"budget","scope":"global","spentUsdMicros":-1,"capUsdMicros":1})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {"fractional amount", R"({"kind":"budget","scope":"global","spentUsdMicros":1.5,"capUsdMicros":1})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
    });
    expect_decodes<PauseStateView>({
        {"admissionDenied may be missing; keys in any order",
         R"({"parkedByMaintenance":2,"maintenanceHolds":[],"outOfCredits":[{"kind":"global"}],"budgetHolds":[],"operatorDecisions":[],"extra":null})",
         PauseStateView {.out_of_credits = {PauseTarget {PauseTarget::Global {}}}, .parked_by_maintenance = 2}},
        {"a list may not be left out", R"({"operatorDecisions":[],"budgetHolds":[],"outOfCredits":[],"parkedByMaintenance":0})", std::nullopt,
         "missing field `maintenanceHolds`"},
    });
}

// ---------------------------------------------------------------------------------------------
// Projects and conversations.

TEST(ProjectAndConversationViews, NullRulesAndStatus)
{
    const ProjectView running {.id = kProject, .name = "Kestrel", .path = "/home/op/k", .lifecycle = "active", .health = "healthy", .last_active = 1700000000000};
    ProjectView faulted = running;
    faulted.lifecycle = "archived";
    faulted.health = "faulted";
    faulted.fault = "orchestrator did not become ready";
    faulted.phase = "design";
    faulted.paused = ProjectPauseReason {ProjectPauseReason::OutOfCredits {}};
    expect_round_trips<ProjectView>({
        {"a running project carries paused, fault and phase as null",
         running,
         R"({"id":")" + kProjectText + R"(","name":"Kestrel","path":"/home/op/k","lifecycle":"active","health":"healthy","fault":null,"phase":null,"lastActive":1700000000000,"paused":null})"},
        {"everything set", faulted,
         R"({"id":")" + kProjectText +
             R"(","name":"Kestrel","path":"/home/op/k","lifecycle":"archived","health":"faulted","fault":"orchestrator did not become ready","phase":"design","lastActive":1700000000000,"paused":{"kind":"out_of_credits"}})"},
    });
    expect_decodes<ProjectView>({
        {"null-able keys may also be missing",
         R"({"lastActive":1700000000000,"health":"healthy","lifecycle":"active","path":"/home/op/k","name":"Kestrel","id":")" + kProjectText + R"("})",
         running},
        {"id must be a UUID", R"({"id":"abc","name":"","path":"","lifecycle":"","health":"","lastActive":0})", std::nullopt,
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
        {"lastActive is required", R"({"id":")" + kProjectText + R"(","name":"","path":"","lifecycle":"","health":""})", std::nullopt,
         "missing field `lastActive`"},
    });

    for (auto [status, text] : {std::pair {ConversationStatus::Pending, "pending"}, std::pair {ConversationStatus::Active, "active"},
                                std::pair {ConversationStatus::Archived, "archived"}}) {
        SCOPED_TRACE(text);
        const ConversationView view {.id = kConversation, .title = "Plan \"v2\"", .created = 1, .last_active = 2, .status = status, .pinned = true};
        expect_round_trips<ConversationView>({
            {"status", view,
             R"({"id":"0191c1a2-7b3c-7d4e-8f50-000000000002","title":"Plan \"v2\"","created":1,"lastActive":2,"status":")" + std::string(text) +
                 R"(","pinned":true})"},
        });
    }
    expect_decodes<ConversationView>({
        {"unknown status", R"({"id":"0191c1a2-7b3c-7d4e-8f50-000000000002","title":"","created":1,"lastActive":2,"status":"open","pinned":false})",
         std::nullopt, "unknown variant `open`, expected one of `pending`, `active`, `archived`"},
        {"array form", R"(["0191c1a2-7b3c-7d4e-8f50-000000000002","t",1,2,"archived",false])",
         ConversationView {.id = kConversation, .title = "t", .created = 1, .last_active = 2, .status = ConversationStatus::Archived}},
        {"array form one short", R"(["0191c1a2-7b3c-7d4e-8f50-000000000002","t",1,2,"archived"])", std::nullopt,
         "invalid length 5, expected struct ConversationView with 6 elements"},
        {"id of the wrong kind", R"({"id":[]})", std::nullopt, "invalid type: sequence, expected a formatted UUID string"},
    });
}

// ---------------------------------------------------------------------------------------------
// The integer limits: below 2^53 both ways.

TEST(InterfaceIntegers, LimitsOnBothSides)
{
    constexpr std::uint64_t kLimit = (std::uint64_t {1} << 53) - 1;
    const std::string id = R"({"id":"0191c1a2-7b3c-7d4e-8f50-000000000002","title":"t","created":)";
    struct Case {
        const char* name;
        std::string created;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {"zero", "0", ""},
        {"2^53 - 1", "9007199254740991", ""},
        {"2^53", "9007199254740992", "invalid value: integer `9007199254740992`, expected an integer below 2^53"},
        {"u64 max", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected an integer below 2^53"},
        {"beyond u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"negative", "-1", "invalid value: integer `-1`, expected u64"},
        {"exponent", "1e3", "invalid type: floating point `1000.0`, expected u64"},
        {"text", "\"1\"", "invalid type: string \"1\", expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_view<ConversationView>(id + c.created + R"(,"lastActive":0,"status":"active","pinned":false})");
        if (c.error.empty())
            EXPECT_TRUE(decoded.has_value()) << decoded.error().to_string();
        else
            EXPECT_EQ(decoded.error().detail, c.error);
    }

    DesignNodeView node_with_note;
    node_with_note.notes = {zerudur_events::schema::DesignNote {static_cast<std::int64_t>(kLimit) + 1, "n"}};
    struct Failure {
        const char* name;
        std::expected<std::string, LiveEncodeError> encoded;
        std::string field;
    };
    const Failure failures[] = {
        {"conversation created", encode_view(ConversationView {.created = kLimit + 1}), "created"},
        {"project lastActive", encode_view(ProjectView {.last_active = kLimit + 1}), "lastActive"},
        {"pause reason nested in a project",
         encode_view(ProjectView {.paused = ProjectPauseReason {ProjectPauseReason::Budget {PauseScope::Global, 0, kLimit + 1}}}), "capUsdMicros"},
        {"hold in the pause state",
         encode_view(PauseStateView {.budget_holds = {BudgetHold {PauseTarget {PauseTarget::Global {}}, PauseScope::Global, std::uint64_t {1} << 63, 0}}}),
         "spentUsdMicros"},
        {"parked count", encode_view(PauseStateView {.parked_by_maintenance = kLimit + 1}), "parkedByMaintenance"},
        {"plan window", encode_view(PlanUsageView {.primary = PlanUsageWindow {.resets_at = -static_cast<std::int64_t>(kLimit) - 1}}), "resetsAt"},
        {"design note seq", encode_view(node_with_note), "seq"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.encoded.has_value());
        EXPECT_EQ(f.encoded.error().kind, LiveEncodeErrorKind::IntegerTooLarge);
        EXPECT_EQ(f.encoded.error().field, f.field);
    }
    // The largest exact integer still goes out.
    EXPECT_NE(encode_view(ProjectView {.last_active = kLimit}).value().find(R"("lastActive":9007199254740991,)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Questions and answers.

TEST(QuestionViews, QuestionsAndAnswers)
{
    expect_round_trips<QuestionView>({
        {"two options, single choice",
         QuestionView {"q1", "Storage", "Which store?", {QuestionOption {"SQLite", "one file"}, QuestionOption {"Files", "plain JSON"}}, false},
         R"({"questionId":"q1","header":"Storage","prompt":"Which store?","options":[{"label":"SQLite","description":"one file"},{"label":"Files","description":"plain JSON"}],"multiSelect":false})"},
    });
    expect_round_trips<AnswerView>({
        {"nothing chosen, no text", AnswerView {"q1", {}, std::nullopt}, R"({"questionId":"q1","selected":[],"freeText":null})"},
        {"two chosen and words", AnswerView {"q1", {"A", "B"}, "both"}, R"({"questionId":"q1","selected":["A","B"],"freeText":"both"})"},
    });
    expect_decodes<AnswerView>({
        {"freeText may be missing", R"({"selected":[],"questionId":"q"})", AnswerView {"q", {}, std::nullopt}},
        {"selected may not", R"({"questionId":"q","freeText":null})", std::nullopt, "missing field `selected`"},
        {"selected holds texts", R"({"questionId":"q","selected":[1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
    });
    expect_decodes<QuestionView>({
        {"camel case is matched exactly", R"({"questionId":"q","header":"h","prompt":"p","options":[],"multiselect":true})", std::nullopt,
         "missing field `multiSelect`"},
    });
}

// ---------------------------------------------------------------------------------------------
// Plan usage.

TEST(PlanUsageViews, WindowsCreditsAndFigures)
{
    const double infinity = std::numeric_limits<double>::infinity();
    expect_round_trips<PlanUsageView>({
        {"no windows reported", PlanUsageView {.allowed = true},
         R"({"planType":null,"allowed":true,"limitReached":false,"limitReachedType":null,"primary":null,"secondary":null,"families":[],"credits":{"hasCredits":false,"unlimited":false,"overageLimitReached":false,"balance":null}})"},
        {"windows, a family and a balance",
         PlanUsageView {.plan_type = "pro", .allowed = false, .limit_reached = true, .limit_reached_type = "primary",
                        .primary = PlanUsageWindow {.used_percent = 100, .window_minutes = 300, .resets_at = 1765000000},
                        .secondary = PlanUsageWindow {.used_percent = 12.5},
                        .families = {PlanUsageFamily {.label = "codex", .limit_reached = true, .primary = PlanUsageWindow {.used_percent = 0.25}}},
                        .credits = PlanCredits {.has_credits = true, .unlimited = false, .overage_limit_reached = true, .balance = 4.5}},
         R"({"planType":"pro","allowed":false,"limitReached":true,"limitReachedType":"primary","primary":{"usedPercent":100.0,"windowMinutes":300,"resetsAt":1765000000},"secondary":{"usedPercent":12.5,"windowMinutes":null,"resetsAt":null},"families":[{"label":"codex","limitReached":true,"primary":{"usedPercent":0.25,"windowMinutes":null,"resetsAt":null},"secondary":null}],"credits":{"hasCredits":true,"unlimited":false,"overageLimitReached":true,"balance":4.5}})"},
    });

    // Figures that are not finite go out as null; a null percentage reads back as not-a-number.
    const auto encoded = encode_plan_usage(PlanUsageView {.primary = PlanUsageWindow {.used_percent = std::nan("")},
                                                          .secondary = PlanUsageWindow {.used_percent = infinity},
                                                          .credits = PlanCredits {.unlimited = true, .balance = -infinity}});
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->text,
              R"({"planType":null,"allowed":false,"limitReached":false,"limitReachedType":null,"primary":{"usedPercent":null,"windowMinutes":null,"resetsAt":null},"secondary":{"usedPercent":null,"windowMinutes":null,"resetsAt":null},"families":[],"credits":{"hasCredits":false,"unlimited":true,"overageLimitReached":false,"balance":null}})");
    auto decoded = decode_view<PlanUsageView>(encoded->text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(std::isnan(decoded->primary->used_percent));
    EXPECT_FALSE(decoded->credits.balance.has_value());

    expect_decodes<PlanUsageWindow>({
        {"an integer percentage", R"({"usedPercent":40})", PlanUsageWindow {.used_percent = 40}},
        {"percentage required", R"({"windowMinutes":5})", std::nullopt, "missing field `usedPercent`"},
        {"percentage a number", R"({"usedPercent":"40"})", std::nullopt, "invalid type: string \"40\", expected f64"},
    });
    expect_decodes<PlanUsageView>({
        {"credits required", R"({"allowed":true,"limitReached":false,"families":[]})", std::nullopt, "missing field `credits`"},
    });
}

// ---------------------------------------------------------------------------------------------
// Design nodes.

TEST(DesignNodeViews, NodeFieldsThenRollup)
{
    namespace schema = zerudur_events::schema;
    schema::DesignNode root;
    root.id = "root";
    root.title = "App";
    root.body = "b";
    schema::DesignNode child {.id = "root/f1",
                              .parent = "root",
                              .kind = schema::DesignNodeKind::Feature,
                              .facet = schema::DesignFacet::EdgeCases,
                              .title = "Sync",
                              .body = "",
                              .provenance = schema::DesignProvenance::NeedsYourCall,
                              .status = schema::DesignNodeStatus::Changed,
                              .why = "offline first",
                              .risk = schema::Risk {"data loss", false, true},
                              .notes = {schema::DesignNote {7, "ask"}},
                              .order = 2};
    expect_round_trips<DesignNodeView>({
        {"a root without facet, rationale, risk or notes", design_node_view_of(root, {}),
         R"({"id":"root","parent":null,"kind":"design","facet":null,"title":"App","body":"b","provenance":"stated","status":"draft","why":null,"risk":null,"notes":[],"order":0,"rollup":{"needsYou":0,"changed":0,"assumed":0}})"},
        {"every field set", design_node_view_of(child, zerudur_events::design::DesignRollup {.open_calls = 1, .changed = 2, .assumed = 3}),
         R"({"id":"root/f1","parent":"root","kind":"feature","facet":"edge-cases","title":"Sync","body":"","provenance":"needs-your-call","status":"changed","why":"offline first","risk":{"description":"data loss","resolvable":false,"acknowledged":true},"notes":[{"seq":7,"text":"ask"}],"order":2,"rollup":{"needsYou":1,"changed":2,"assumed":3}})"},
    });
    expect_decodes<DesignNodeView>({
        {"snake case facet refused", R"({"id":"n","kind":"task","facet":"happy_path","title":"","body":"","provenance":"stated","status":"draft","notes":[],"order":0,"rollup":{"needsYou":0,"changed":0,"assumed":0}})",
         std::nullopt, "unknown variant `happy_path`, expected one of `happy-path`, `edge-cases`, `rules`"},
        {"order beyond u32", R"({"id":"n","kind":"task","title":"","body":"","provenance":"stated","status":"draft","notes":[],"order":4294967296,"rollup":{"needsYou":0,"changed":0,"assumed":0}})",
         std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"rollup required", R"({"id":"n","kind":"task","title":"","body":"","provenance":"stated","status":"draft","notes":[],"order":0})", std::nullopt,
         "missing field `rollup`"},
    });
}

} // namespace
} // namespace vudivir_iduz::views
