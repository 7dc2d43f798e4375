// The model roles on the wire: every role's text in order, read back, and the refusals.
#include "vudivir_iduz/views/model_role_codec.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::views {
namespace {

using redozuv_ivadidad::ModelRole;

TEST(ModelRoleCodec, EveryRoleInOrderAndBack)
{
    const std::array<std::string_view, 30> expected {
        "tav", "orchestrator", "leader", "planner", "designer", "implementer", "researcher", "design_reviewer", "plan_reviewer", "auditor",
        "inspector", "tester", "party_pooper", "detective", "documenter", "ui_designer", "bug_hunter", "all_rounder", "verifier", "plan_verifier",
        "design_verifier", "explorer", "cheap_coder", "audit_runner", "adjudicator", "workflow_reviewer", "custom_agent", "observer", "consolidator",
        "auto_mode_safety"};
    const auto& roles = redozuv_ivadidad::all_model_roles();
    for (std::size_t i = 0; i < roles.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        const std::string text = "\"" + std::string(expected[i]) + "\"";
        EXPECT_EQ(platform::codec::encode_to_text(roles[i], kModelRole), text);
        EXPECT_EQ(platform::codec::decode_whole_text(text, kModelRole).value(), roles[i]);
    }
    EXPECT_EQ(platform::codec::decode_whole_text(R"({"plan_reviewer":null})", kModelRole).value(), ModelRole::PlanReviewer);
}

TEST(ModelRoleCodec, Refusals)
{
    struct Case {
        const char* name;
        const char* json;
        std::string error;
    };
    const std::string all =
        "expected one of `tav`, `orchestrator`, `leader`, `planner`, `designer`, `implementer`, `researcher`, `design_reviewer`, `plan_reviewer`, "
        "`auditor`, `inspector`, `tester`, `party_pooper`, `detective`, `documenter`, `ui_designer`, `bug_hunter`, `all_rounder`, `verifier`, "
        "`plan_verifier`, `design_verifier`, `explorer`, `cheap_coder`, `audit_runner`, `adjudicator`, `workflow_reviewer`, `custom_agent`, "
        "`observer`, `consolidator`, `auto_mode_safety`";
    const Case cases[] = {
        {"the hyphenated agent slug", R"("design-reviewer")", "unknown variant `design-reviewer`, " + all},
        {"case matters", R"("Tav")", "unknown variant `Tav`, " + all},
        {"not a string or object", "7", "expected value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = platform::codec::decode_whole_text(c.json, kModelRole);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().detail, c.error);
    }
}

} // namespace
} // namespace vudivir_iduz::views
