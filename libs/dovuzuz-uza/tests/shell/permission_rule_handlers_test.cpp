// The permission rule commands and the session posture through the real dispatcher over a booted
// host: upserts append or replace in place, ids are minted for blank ones, invalid rules and failed
// saves change nothing and announce nothing, and every saved change reaches settings.json, the
// host's settings and the window.
#include "shell/dispatch_fixture.h"

#include <redozuv_ivadidad/settings.h>
#include <vudivir_iduz/settings_access/settings_access.h>

#include <fstream>

namespace dovuzuz_uza::shell {
namespace {

using test_support::DispatchFixture;

std::vector<std::string> rule_ids(const redozuv_ivadidad::Settings& settings)
{
    std::vector<std::string> ids;
    for (const auto& rule : settings.permission_rules)
        ids.push_back(rule.id);
    return ids;
}

std::size_t announced(DispatchFixture& fixture)
{
    std::size_t count = 0;
    for (const auto& event : fixture.drain_channel())
        count += event.find("permissionRulesChanged") != std::string::npos;
    return count;
}

TEST(PermissionRuleCommands, EditTheRuleListOneRuleAtATime)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    ASSERT_TRUE(fixture.call("live_subscribe", R"({"channel":{"$channel":1}})").ok);
    auto& settings = *fixture.state()->settings;
    auto stored = [&] {
        auto loaded = redozuv_ivadidad::Settings::load(fixture.data_dir());
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        return loaded ? rule_ids(loaded->settings) : std::vector<std::string> {};
    };
    const auto seeded = rule_ids(settings.read_settings());
    ASSERT_GE(seeded.size(), 3u);

    struct Case {
        std::string_view name;
        std::string command, arguments;
        CallOutcome expected;
        std::size_t announcements;
    };
    const Case cases[] = {
        {"appended under its own id", "permission_rule_upsert",
            R"({"rule":{"id":"mine","tool":"Bash","specifier":"curl *","enabled":true,"mode":"deny","reason":"no network"}})", {true, "null"}, 1},
        {"replaced in place", "permission_rule_upsert",
            R"({"rule":{"id":")" + seeded[2] + R"(","tool":"Write","enabled":false,"mode":"ask","approver":"leader","reason":"check first"}})",
            {true, "null"}, 1},
        {"an empty tool is refused before anything", "permission_rule_upsert",
            R"({"rule":{"id":"x","tool":"","enabled":true,"mode":"deny","reason":"r"}})",
            {false, R"x({"code":"validation","message":"a permission rule needs a tool — a name like Bash or Write, or an mcp glob; a rule never targets every tool (it must never stop reads)"})x"}, 0},
        {"a rule that is no object", "permission_rule_upsert", R"({"rule":"Bash"})",
            {false, "\"invalid args `rule` for command `permission_rule_upsert`: invalid type: string \\\"Bash\\\", expected struct PermissionRule\""}, 0},
        {"deleting an unknown id still saves", "permission_rule_delete", R"({"id":"nobody"})", {true, "null"}, 1},
        {"deleted", "permission_rule_delete", R"({"id":"mine"})", {true, "null"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixture.call(c.command, c.arguments), c.expected);
        EXPECT_EQ(announced(fixture), c.announcements);
        EXPECT_EQ(stored(), rule_ids(settings.read_settings()));
    }
    auto now = settings.read_settings();
    EXPECT_EQ(rule_ids(now), seeded);
    EXPECT_EQ(now.permission_rules[2].tool, "Write");
    EXPECT_EQ(now.permission_rules[2].reason, "check first");

    // A blank id is given a fresh UUID and the rule goes last.
    ASSERT_EQ(fixture.call("permission_rule_upsert", R"({"rule":{"id":"   ","tool":"Bash","enabled":true,"mode":"deny","reason":"r"}})"),
        (CallOutcome {true, "null"}));
    const auto minted = settings.read_settings().permission_rules.back().id;
    EXPECT_EQ(minted.size(), 36u) << minted;
    EXPECT_TRUE(platform::parse_uuid(minted).has_value()) << minted;
}

TEST(PermissionRuleCommands, AFailedSaveChangesNothing)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    ASSERT_TRUE(fixture.call("live_subscribe", R"({"channel":{"$channel":1}})").ok);
    auto& settings = *fixture.state()->settings;
    const auto before = settings.read_settings();
    // A folder where settings.json belongs cannot be replaced by the atomic rename.
    const auto file = fixture.data_dir() / "settings.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "occupied");
    auto outcome = fixture.call("permission_rule_delete", R"({"id":")" + before.permission_rules.front().id + "\"}");
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.json.starts_with(R"({"code":"persistence","message":")")) << outcome.json;
    EXPECT_EQ(settings.read_settings(), before);
    EXPECT_EQ(announced(fixture), 0u);
}

TEST(PermissionRuleCommands, TheSessionPostureNeverFails)
{
    DispatchFixture fixture;
    fixture.boot_with_host();
    EXPECT_EQ(fixture.call("session_permission_mode_get", R"({"sessionId":"implementer-none"})"),
        (CallOutcome {true, R"({"effective":"auto","own":null,"standing":"auto","inherited":false})"}));
    EXPECT_FALSE(fixture.call("session_permission_mode_get", "{}").ok);
}

} // namespace
} // namespace dovuzuz_uza::shell
