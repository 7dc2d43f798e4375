// Session events: the defaulted endpoint kind, optional postures and titles, scopes and tool
// lists. Single-threaded.
#include "schema/decode_cases.h"

namespace zerudur_events::schema::test {
namespace {

TEST(SessionEvents, Decoding)
{
    const DecodeCase cases[] = {
        { "binding empty object", R"({"SessionModelBindingChanged":{}})", "" },
        { "binding kind null refused", R"({"SessionModelBindingChanged":{"kind":null}})", "expected value" },
        { "binding array with kind", R"({"SessionModelBindingChanged":["m","u",null,"xai_plan"]})", "" },
        { "binding array without kind", R"({"SessionModelBindingChanged":["m","u",null]})", "" },
        { "binding array too short", R"({"SessionModelBindingChanged":["m","u"]})", "invalid length 2, expected struct variant EventPayload::SessionModelBindingChanged with 4 elements" },
        { "endpoint kind other case", R"({"SessionModelBindingChanged":{"kind":"OpenRouter"}})",
            "unknown variant `OpenRouter`, expected one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, `minimax_plan`" },
        { "endpoint kind other separator", R"({"SessionModelBindingChanged":{"kind":"open_router"}})",
            "unknown variant `open_router`, expected one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, `minimax_plan`" },
        { "endpoint kind object form", R"({"SessionModelBindingChanged":{"kind":{"kimi_plan":null}}})", "" },
        { "role binding without effort", R"({"SessionRoleBindingPrepared":{"transaction_id":"t","model":"m","upstream":"u"}})", "" },
        { "role binding without upstream", R"({"SessionRoleBindingPrepared":{"transaction_id":"t","model":"m"}})", "missing field `upstream`" },
        { "tokens max", R"({"SessionContextUsageUpdated":{"tokens":4294967295}})", "" },
        { "tokens above max", R"({"SessionContextUsageUpdated":{"tokens":4294967296}})", "invalid value: integer `4294967296`, expected u32" },
        { "posture mode capitalised", R"({"SessionPermissionModeSet":{"session":"s","mode":"Auto","subtree":false,"origin":"desktop"}})",
            "unknown variant `Auto`, expected one of `auto`, `rules_only`, `accept_all`" },
        { "title absent", R"({"SessionTitleSet":{"session":"s"}})", "" },
        { "title without session", R"({"SessionTitleSet":{"title":"t"}})", "missing field `session`" },
        { "archived as string", R"({"SessionArchived":{"session":"s","archived":"true"}})", "invalid type: string \"true\", expected a boolean" },
        { "empty scope", R"({"SessionScope":{}})", "" },
        { "scope role slug refused", R"({"SessionScope":{"agent_type":"ui-designer"}})", "unknown variant `ui-designer`, expected one of `Orchestrator`, `Leader`, `Designer`, `Planner`, `Implementer`, `Auditor`, `Inspector`, `Tester`, `Documenter`, `UiDesigner`, `Verifier`, `PlanVerifierGaps`, `PlanVerifierScopeCreep`, `DesignVerifierGaps`, `DesignVerifierScopeCreep`, `Explorer`, `AuditRunner`, `CheapCoder`, `Adjudicator`, `WorkflowReviewer`, `Researcher`, `DesignReviewer`, `PlanReviewerOverengineering`, `PlanReviewerGaps`, `PlanReviewerContracts`, `PlanReviewerIndustryStandards`, `PartyPooper`, `Detective`, `BugHunter`, `Observer`, `AllRounder`" },
        { "tools as string", R"({"CustomSubagentIdentity":{"name":"n","system_prompt":"p","tools":"Read"}})", "invalid type: string \"Read\", expected a sequence" },
    };
    expect_decode_cases(cases);
}

TEST(SessionEvents, OpenRouterKindIsLeftOut)
{
    struct Case {
        std::string_view name;
        SessionModelBindingChanged binding;
        std::string text;
    };
    const Case cases[] = {
        { "openrouter", { "m", "u", std::nullopt, EndpointKind::OpenRouter }, R"({"SessionModelBindingChanged":{"model":"m","upstream":"u","effort":null}})" },
        { "xai plan", { "m", "u", "high", EndpointKind::XaiPlan }, R"({"SessionModelBindingChanged":{"model":"m","upstream":"u","effort":"high","kind":"xai_plan"}})" },
        { "clearing shape", { std::nullopt, std::nullopt, std::nullopt, EndpointKind::OpenRouter }, R"({"SessionModelBindingChanged":{"model":null,"upstream":null,"effort":null}})" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(encode_or_fail(row.binding), row.text);
        auto read = decode_as<SessionModelBindingChanged>(row.text);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, row.binding);
    }
}

TEST(SessionEvents, ToolListNoneDiffersFromEmpty)
{
    auto none = decode_as<CustomSubagentIdentity>(R"({"CustomSubagentIdentity":{"name":"n","system_prompt":"p"}})");
    auto empty = decode_as<CustomSubagentIdentity>(R"({"CustomSubagentIdentity":{"name":"n","system_prompt":"p","tools":[]}})");
    ASSERT_TRUE(none && empty);
    EXPECT_FALSE(none->tools.has_value());
    ASSERT_TRUE(empty->tools.has_value());
    EXPECT_TRUE(empty->tools->empty());
    EXPECT_EQ(encode_or_fail(SessionPermissionModeSet { "s", std::nullopt, true, "desktop" }),
        R"({"SessionPermissionModeSet":{"session":"s","mode":null,"subtree":true,"origin":"desktop"}})");
}

} // namespace
} // namespace zerudur_events::schema::test
