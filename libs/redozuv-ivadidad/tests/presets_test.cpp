#include "redozuv_ivadidad/load_note.h"
#include "redozuv_ivadidad/presets.h"

#include <gtest/gtest.h>

namespace redozuv_ivadidad {
namespace {

SavedSetup complete_setup(std::string name)
{
    return SavedSetup{.name = std::move(name), .bindings = setup_preset_bindings(kDefaultPresetIndex), .extra = {}};
}

TEST(Presets, FiveInOrderWithCheaperAsDefault)
{
    auto presets = setup_presets();
    ASSERT_EQ(presets.size(), 5u);
    const char* ids[] = {"minimum", "cheaper", "balanced", "better", "openai_plan"};
    for (std::size_t index = 0; index < presets.size(); ++index) {
        EXPECT_EQ(preset_id_name(presets[index].id), ids[index]);
        EXPECT_EQ(presets[index].is_default, index == 1);
        EXPECT_EQ(presets[index].bindings.size(), kModelRoleCount);
        for (const auto& [role, binding] : presets[index].bindings) {
            EXPECT_TRUE(binding.is_complete());
            EXPECT_TRUE(binding.effort.has_value());
        }
    }
    EXPECT_EQ(presets[3].name, "What's money?");
    EXPECT_EQ(presets[2].bindings.at(ModelRole::Orchestrator), (ModelBinding{"~anthropic/claude-opus-latest", "anthropic", "high", EndpointKind::Openrouter}));
    EXPECT_EQ(presets[4].bindings.at(ModelRole::Leader), (ModelBinding{"gpt-5.6-terra", "chatgpt", "max", EndpointKind::OpenaiPlan}));
}

TEST(Presets, IndexesPastTheTableSelectTheSubscription)
{
    for (std::size_t index : {4u, 5u, 255u}) {
        SCOPED_TRACE(index);
        for (const auto& [role, binding] : setup_preset_bindings(index)) {
            EXPECT_EQ(binding.kind, EndpointKind::OpenaiPlan);
            EXPECT_EQ(binding.upstream, "chatgpt");
        }
    }
}

TEST(Presets, FillReplacesMissingAndHalfEmptyBindingsOnly)
{
    ModelBinding own{.model = "vendor/own", .upstream = "up", .effort = "low", .kind = EndpointKind::KimiPlan};
    RoleBindings bindings{{ModelRole::Planner, own}, {ModelRole::Tav, make_model_binding("vendor/m", "")}};
    fill_unset_role_bindings(bindings);
    RoleBindings cheaper = setup_preset_bindings(kDefaultPresetIndex);
    EXPECT_EQ(bindings.size(), kModelRoleCount);
    EXPECT_EQ(bindings.at(ModelRole::Planner), own);
    EXPECT_EQ(bindings.at(ModelRole::Tav), cheaper.at(ModelRole::Tav));
}

TEST(Presets, MatchingPresetNeedsExactEquality)
{
    EXPECT_EQ(matching_preset(setup_preset_bindings(2)), PresetId::Balanced);
    RoleBindings changed = setup_preset_bindings(2);
    changed.at(ModelRole::Tav).effort = "high";
    EXPECT_FALSE(matching_preset(changed));
}

TEST(SavedSetups, NameChecks)
{
    struct Case {
        std::string name, setup_name;
        std::optional<SavedSetupErrorKind> error;
    };
    const Case cases[] = {
        {"trimmed name", "  Fast  ", std::nullopt},
        {"64 characters", std::string(63, 'a') + "\u00E9", std::nullopt},
        {"65 characters", std::string(65, 'a'), SavedSetupErrorKind::NameTooLong},
        {"blank", "   ", SavedSetupErrorKind::EmptyName},
        {"tab inside", "Fa\tst", SavedSetupErrorKind::ControlCharInName},
        {"C1 control", "Fa\u0085st", SavedSetupErrorKind::ControlCharInName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_saved_setup(complete_setup(c.setup_name));
        if (c.error)
            EXPECT_EQ(result.error().kind, *c.error);
        else
            EXPECT_TRUE(result);
    }
    EXPECT_EQ((SavedSetupError{SavedSetupErrorKind::NameTooLong, "", "", ""}).to_string(), "a setup name cannot be longer than 64 characters");
}

TEST(SavedSetups, ListChecksDuplicatesAfterTrimmingAndCase)
{
    EXPECT_EQ(validate_saved_setups({complete_setup("Fast"), complete_setup(" Fast")}).error().to_string(), "there is already a setup named `Fast`");
    EXPECT_TRUE(validate_saved_setups({complete_setup("Fast"), complete_setup("fast")}));

    SavedSetup partial{.name = "Only tav", .bindings = {{ModelRole::Tav, make_model_binding("a/b", "c")}}, .extra = {}};
    EXPECT_EQ(validate_saved_setups({partial}).error().to_string(),
              "setup `Only tav` does not bind orchestrator — a setup must bind every role");
    SavedSetup invalid = complete_setup("Bad");
    invalid.bindings.at(ModelRole::Leader).upstream = "x:y";
    EXPECT_EQ(validate_saved_setup(invalid).error().to_string(),
              "setup `Bad` has an invalid binding for leader: upstream must be 1–128 characters (letters, digits, ., _, -, /) — the routable "
              "endpoint tag, e.g. openai/flex or novita/fp8");
}

TEST(SavedSetups, RetainCompletesFromDefaultAndDropsWithNotes)
{
    std::vector<SavedSetup> setups{
        {.name = " Only tav ", .bindings = {{ModelRole::Tav, make_model_binding("a/b", "c")}}, .extra = {{"color", "\"red\""}}},
        {.name = "", .bindings = {}, .extra = {}},
        {.name = "Only tav", .bindings = {}, .extra = {}},
    };
    auto notes = retain_saved_setups(setups);
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].name, "Only tav");
    EXPECT_EQ(setups[0].bindings.size(), kModelRoleCount);
    EXPECT_EQ(setups[0].bindings.at(ModelRole::Tav), make_model_binding("a/b", "c"));
    EXPECT_EQ(setups[0].extra.at("color"), "\"red\"");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], (LoadNote{"(unnamed setup)", "a saved setup needs a name"}));
    EXPECT_EQ(notes[1], (LoadNote{"Only tav", "there is already a setup named `Only tav`"}));
}

} // namespace
} // namespace redozuv_ivadidad
