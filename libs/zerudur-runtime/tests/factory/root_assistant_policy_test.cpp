// The root assistant's policy beside the plain one, both compiled from one settings snapshot, and
// what a refresh of the settings does to a gate source that is already handed out.
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_runtime/factory/production_assembly.h"

#include "redozuv_ivadidad/settings.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::factory {
namespace {

using zerudur_automode::deny_match::RuleText;

TEST(RootAssistantPolicy, ThePlainPolicyPlusThreeStandingAllowancesAndARefreshReachesTheNextRead)
{
    auto settings = redozuv_ivadidad::Settings::defaults();
    auto rules = std::make_shared<SettingsRuleSource>(settings);
    const auto tav = root_assistant_rule_source(rules);

    const auto plain = rules->current_rules();
    const auto root = tav->current_rules();
    EXPECT_TRUE(plain->allow_rules.empty());
    const std::string reason = "Tav is the operator-proxy; its writes are autonomous";
    EXPECT_EQ(root->allow_rules, (std::vector<RuleText> {{reason, "Write", std::nullopt}, {reason, "Edit", std::nullopt}, {reason, "Delete", std::nullopt}}));
    EXPECT_EQ(root->deny_rules.size(), plain->deny_rules.size());
    EXPECT_EQ(root->mode, plain->mode);

    // The operator adds a deny rule and changes the mode: the source already handed to Tav's gate
    // reads the new set at its next check.
    settings.permission_rules.push_back(redozuv_ivadidad::PermissionRule {.tool = "Bash", .specifier = "rm -rf *", .reason = "never"});
    settings.permission_mode = redozuv_ivadidad::PermissionMode::RulesOnly;
    rules->update(settings);
    const auto refreshed = tav->current_rules();
    EXPECT_EQ(refreshed->deny_rules.size(), plain->deny_rules.size() + 1);
    EXPECT_EQ(refreshed->mode, redozuv_ivadidad::PermissionMode::RulesOnly);
    EXPECT_EQ(refreshed->allow_rules.size(), 3u);
    EXPECT_EQ(rules->current_rules()->deny_rules.size(), refreshed->deny_rules.size());
    EXPECT_TRUE(rules->current_rules()->allow_rules.empty());
}

} // namespace
} // namespace zerudur_runtime::factory
