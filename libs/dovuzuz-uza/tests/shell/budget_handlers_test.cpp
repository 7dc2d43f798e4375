// The budget commands through the real dispatcher over a booted host: caps refused at zero before
// anything is written, saved caps read back, and the spend rollup over the host's own call journal.
#include "shell/dispatch_fixture.h"

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;

TEST(BudgetCommands, CapsAreCheckedSavedAndReadBackAndSpendIsRolledUp)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    const std::string project = "0191c1a2-7b3c-7d4e-8f50-000000000001";
    const std::string none = R"({"global_cap_usd_micros":null,"per_device_model_cap_usd_micros":{},"per_project_cap_usd_micros":{}})";
    struct Case {
        std::string_view name;
        std::string command, arguments;
        CallOutcome expected;
    };
    const Case cases[] = {
        {"no caps yet", "budget_get", "", {true, none}},
        {"a zero global cap", "budget_save", R"({"config":{"global_cap_usd_micros":0}})",
            {false, "\"global budget cap must be greater than zero (clear it to disable, or pause to halt spending)\""}},
        {"a zero project cap", "budget_save", R"({"config":{"global_cap_usd_micros":5,"per_project_cap_usd_micros":{")" + project + R"(":0}}})",
            {false, "\"a project budget cap must be greater than zero (remove it to disable)\""}},
        {"nothing was written", "budget_get", "", {true, none}},
        {"caps saved", "budget_save", R"({"config":{"global_cap_usd_micros":5000000,"per_project_cap_usd_micros":{")" + project + R"(":100}}})",
            {true, "null"}},
        {"caps read back", "budget_get", "",
            {true, R"({"global_cap_usd_micros":5000000,"per_device_model_cap_usd_micros":{},"per_project_cap_usd_micros":{")" + project + R"(":100}})"}},
        {"the global cap cleared", "budget_save", R"({"config":{}})", {true, "null"}},
        {"cleared", "budget_get", "", {true, none}},
        {"no spend yet", "budget_spend_get", "", {true, R"({"perProjectUsdMicros":{},"totalUsdMicros":0,"unreadableLogs":0})"}},
        {"again, reading nothing new", "budget_spend_get", "", {true, R"({"perProjectUsdMicros":{},"totalUsdMicros":0,"unreadableLogs":0})"}},
        {"config missing", "budget_save", "{}",
            {false, "\"invalid args `config` for command `budget_save`: command budget_save missing required key config\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixture.call(c.command, c.arguments), c.expected);
    }
}

} // namespace
} // namespace dovuzuz_uza::shell
