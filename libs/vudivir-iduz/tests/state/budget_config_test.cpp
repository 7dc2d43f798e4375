// budget.json: parsing, saving, validation and cap checks, on real files in temporary folders.
#include "vudivir_iduz/state/budget_config.h"

#include "platform_test/files.h"
#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vudivir_iduz::state {
namespace {

namespace fs = std::filesystem;
using zerudur_events::ProjectId;

constexpr const char* kProject = "0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8b";
constexpr const char* kDevice = "0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8c";

platform::Uuid uuid(const char* text) { return *platform::parse_uuid(text); }

TEST(BudgetConfigFile, ReadsTheShapesItAccepts)
{
    BudgetConfig with_caps;
    with_caps.global_cap_usd_micros = 10;
    with_caps.per_project_cap_usd_micros[ProjectId {uuid(kProject)}] = 5;
    with_caps.per_device_model_cap_usd_micros[uuid(kDevice)] = 0;
    BudgetConfig with_extra;
    with_extra.extra_fields.emplace("later", platform::codec::JsonValue(2));

    struct Case {
        std::string text;
        BudgetConfig expected;
    };
    const Case cases[] = {
        {"{}", BudgetConfig {}},
        {R"({"global_cap_usd_micros": null})", BudgetConfig {}},
        {R"(  {"per_project_cap_usd_micros": {}, "per_device_model_cap_usd_micros": {}}  )", BudgetConfig {}},
        {fmt::format(R"({{"global_cap_usd_micros": 10, "per_project_cap_usd_micros": {{"{}": 5}}, "per_device_model_cap_usd_micros": {{"{}": 0}}}})", kProject, kDevice), with_caps},
        {R"({"later": 1, "later": 2})", with_extra},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_budget_config(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(BudgetConfigFile, RefusesAnythingElseAndLeavesTheFile)
{
    const std::string refused[] = {
        R"({"global_cap_usd_micros": -1})",
        R"({"global_cap_usd_micros": 1.5})",
        R"({"global_cap_usd_micros": "10"})",
        R"({"global_cap_usd_micros": 18446744073709551616})",
        R"({"global_cap_usd_micros": 1, "global_cap_usd_micros": 2})",
        R"({"per_project_cap_usd_micros": {"not-a-uuid": 5}})",
        fmt::format(R"({{"per_project_cap_usd_micros": {{"{}": -5}}}})", kProject),
        R"({"per_device_model_cap_usd_micros": []})",
        R"({"per_device_model_cap_usd_micros": {}, "per_device_model_cap_usd_micros": {}})",
        R"({} trailing)",
        R"([])",
        R"({"global_cap_usd_micros": )",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        platform_test::TempDir data;
        platform_test::write_file(data.path() / "budget.json", text);
        platform_test::LogCapture capture;
        const auto loaded = load_budget_config(data.path());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().find("parse budget.json"), std::string::npos);
        EXPECT_EQ(capture.matching({"operation failed", "context=\"parse budget.json\""}).size(), 1u);
        EXPECT_EQ(platform_test::read_file(data.path() / "budget.json"), text);
    }
}

TEST(BudgetConfigFile, AbsentIsTheDefaultAndUnreadableIsAnError)
{
    platform_test::TempDir data;
    EXPECT_EQ(load_budget_config(data.path()), BudgetConfig {});
    fs::create_directories(data.path() / "budget.json");
    platform_test::LogCapture capture;
    const auto loaded = load_budget_config(data.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().find("read budget.json"), std::string::npos);
    EXPECT_EQ(capture.matching({"context=\"read budget.json\""}).size(), 1u);
}

TEST(BudgetConfigFile, SavesKnownKeysFirstThenExtrasAndReadsBack)
{
    platform_test::TempDir data;
    ASSERT_TRUE(save_budget_config(data.path(), BudgetConfig {}).has_value());
    EXPECT_EQ(platform_test::read_file(data.path() / "budget.json"),
              "{\n  \"global_cap_usd_micros\": null,\n  \"per_project_cap_usd_micros\": {},\n  \"per_device_model_cap_usd_micros\": {}\n}");

    platform_test::write_file(data.path() / "budget.json", fmt::format(R"({{"zeta": {{"b": 1, "a": [2]}}, "alpha": true, "per_project_cap_usd_micros": {{"{}": 7}}}})", kProject));
    auto config = load_budget_config(data.path());
    ASSERT_TRUE(config.has_value()) << config.error();
    config->global_cap_usd_micros = 99;
    config->per_device_model_cap_usd_micros[uuid(kDevice)] = 3;
    ASSERT_TRUE(save_budget_config(data.path(), *config).has_value());
    EXPECT_EQ(platform_test::read_file(data.path() / "budget.json"), fmt::format(R"({{
  "global_cap_usd_micros": 99,
  "per_project_cap_usd_micros": {{
    "{}": 7
  }},
  "per_device_model_cap_usd_micros": {{
    "{}": 3
  }},
  "alpha": true,
  "zeta": {{
    "a": [
      2
    ],
    "b": 1
  }}
}})",
                                                                                 kProject, kDevice));
    EXPECT_EQ(load_budget_config(data.path()), config);
    EXPECT_EQ(fs::status(data.path() / "budget.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A configuration from the interface carries the stored extras over.
    BudgetConfig edited;
    edited.global_cap_usd_micros = 5;
    carry_stored_extra_fields(data.path(), edited);
    EXPECT_EQ(edited.extra_fields, config->extra_fields);
}

TEST(BudgetConfigFile, AFailedSaveLeavesThePreviousFile)
{
    platform_test::TempDir data;
    fs::create_directories(data.path() / "budget.json" / "inside");
    platform_test::LogCapture capture;
    const auto saved = save_budget_config(data.path(), BudgetConfig {});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(capture.matching({"context=\"commit budget\""}).size(), 1u);
    EXPECT_TRUE(fs::is_directory(data.path() / "budget.json" / "inside"));

    platform_test::write_file(data.path() / "file", "x");
    platform_test::LogCapture second_capture;
    EXPECT_FALSE(save_budget_config(data.path() / "file", BudgetConfig {}).has_value());
    EXPECT_EQ(second_capture.matching({"context=\"create dir for budget\""}).size(), 1u);
}

TEST(BudgetConfig, ValidateNamesTheFirstZeroCap)
{
    const auto project = ProjectId {uuid(kProject)};
    struct Case {
        BudgetConfig config;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {BudgetConfig {}, std::nullopt},
        {BudgetConfig {.global_cap_usd_micros = 1, .per_project_cap_usd_micros = {{project, 1}}}, std::nullopt},
        {BudgetConfig {.global_cap_usd_micros = 0, .per_project_cap_usd_micros = {{project, 0}}},
         "global budget cap must be greater than zero (clear it to disable, or pause to halt spending)"},
        {BudgetConfig {.per_project_cap_usd_micros = {{project, 0}}, .per_device_model_cap_usd_micros = {{uuid(kDevice), 0}}},
         "a project budget cap must be greater than zero (remove it to disable)"},
        {BudgetConfig {.per_device_model_cap_usd_micros = {{uuid(kDevice), 0}}},
         "a device model spend cap must be greater than zero (remove it to disable)"},
    };
    for (const auto& c : cases) {
        const auto result = c.config.validate();
        EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error()), c.problem);
    }
}

TEST(BudgetConfig, CapsAreReachedAtEquality)
{
    const auto project = ProjectId {uuid(kProject)};
    const auto device = uuid(kDevice);
    const BudgetConfig config {.global_cap_usd_micros = 10, .per_project_cap_usd_micros = {{project, 5'000'000}}, .per_device_model_cap_usd_micros = {{device, 10}}};
    struct Case {
        const char* name;
        std::map<ProjectId, std::uint64_t> spend;
        std::uint64_t total;
        std::optional<platform::Uuid> device;
        std::vector<CapBreach> expected;
    };
    const Case cases[] = {
        {"project at its cap", {{project, 5'000'000}}, 0, std::nullopt, {{CapScopeKind::Project, project.value, 5'000'000, 5'000'000}}},
        {"project just under", {{project, 4'999'999}}, 0, std::nullopt, {}},
        {"global and device", {}, 10, device, {{CapScopeKind::Global, {}, 10, 10}, {CapScopeKind::DeviceModel, device, 10, 10}}},
        {"no device given", {}, 10, std::nullopt, {{CapScopeKind::Global, {}, 10, 10}}},
        {"another device", {}, 9, uuid(kProject), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config.exceeded_caps(c.spend, c.total, c.device), c.expected);
    }
}

} // namespace
} // namespace vudivir_iduz::state
