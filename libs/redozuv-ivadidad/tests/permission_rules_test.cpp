#include "redozuv_ivadidad/permission_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace redozuv_ivadidad {
namespace {

PermissionRule rule(std::optional<std::string> tool, std::optional<std::string> specifier, std::string reason = "because",
                    RuleMode mode = RuleMode::Ask, AskApprover approver = AskApprover::Operator)
{
    return PermissionRule{.id = "", .tool = std::move(tool), .specifier = std::move(specifier), .enabled = true, .mode = mode,
                          .approver = approver, .reason = std::move(reason)};
}

TEST(PermissionRules, ValidationInItsOrder)
{
    using K = PermissionRuleErrorKind;
    struct Case {
        std::string name;
        PermissionRule rule;
        std::optional<K> error;
    };
    const Case cases[] = {
        {"star tool", rule("*", std::nullopt), K::MissingTool},
        {"reason checked before tool", rule(std::nullopt, std::nullopt, "  "), K::BlankReason},
        {"mcp glob is a tool", rule("mcp__*__*", std::nullopt), std::nullopt},
        {"domain prefix only", rule("WebFetch", "domain:"), K::DomainWithoutHost},
        {"domain prefix and spaces", rule("WebFetch", "domain:   "), K::DomainWithoutHost},
        {"domain with host", rule("WebFetch", "domain:example.org"), std::nullopt},
        {"bare host", rule("WebFetch", "example.org"), K::WebFetchScopeNotDomain},
        {"domain after a space", rule("WebFetch", " domain:example.org"), K::WebFetchScopeNotDomain},
        {"WebFetch command prefix", rule("WebFetch", "command:curl"), K::CommandPrefix},
        {"Bash command prefix", rule("Bash", "command:rm"), K::CommandPrefix},
        {"Bash word command", rule("Bash", "command"), std::nullopt},
        {"Bash domain scope", rule("Bash", "domain:example.org"), K::DomainScopeOnOtherTool},
        {"deny with leader", rule("Bash", std::nullopt, "r", RuleMode::Deny, AskApprover::Leader), K::ApproverOnDenyRule},
        {"deny with operator", rule("Bash", std::nullopt, "r", RuleMode::Deny, AskApprover::Operator), std::nullopt},
        {"blank specifier", rule("Bash", "   "), K::BlankSpecifier},
        {"no specifier on WebFetch", rule("WebFetch", std::nullopt), std::nullopt},
        {"unclosed class", rule("Read", "src/[abc"), K::InvalidPathGlob},
        {"recursive glob", rule("Read", "src/**/*.rs"), std::nullopt},
        {"braces and escapes", rule("Edit", "{a,b}/\\*.txt"), std::nullopt},
        {"bad recursion", rule("Write", "src/a**"), K::InvalidPathGlob},
        {"unclosed braces on a non-path tool", rule("Bash", "echo {"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_permission_rule(c.rule);
        if (c.error)
            EXPECT_EQ(result.error().kind, *c.error);
        else
            EXPECT_TRUE(result) << result.error().to_string();
    }
    auto glob = validate_permission_rule(rule("Read", "src/[abc")).error().to_string();
    EXPECT_TRUE(glob.starts_with("not a valid path glob for Read: ")) << glob;
    EXPECT_NE(glob.find("src/[abc"), std::string::npos) << glob;
    EXPECT_EQ(validate_permission_rule(rule("Bash", "command:rm")).error().to_string(),
              "write the command directly, e.g. Bash(rm *) — not Bash(command:rm)");
}

TEST(PermissionRules, DefaultsAreFiftyOneAskRulesWithIds)
{
    auto rules = default_permission_rules();
    ASSERT_EQ(rules.size(), 51u);
    std::set<std::string> ids;
    for (const PermissionRule& r : rules) {
        EXPECT_EQ(r.mode, RuleMode::Ask);
        EXPECT_TRUE(validate_permission_rule(r)) << permission_rule_label(r);
        EXPECT_EQ(r.id.size(), 36u);
        ids.insert(r.id);
    }
    EXPECT_EQ(ids.size(), 51u);
    EXPECT_EQ(permission_rule_label(rules[0]), "Bash(git commit:*)");
    EXPECT_EQ(rules[0].approver, AskApprover::Leader);
    EXPECT_EQ(permission_rule_label(rules[50]), "mcp__*__execute*");
    EXPECT_EQ(permission_rule_label(rule(std::nullopt, std::nullopt)), "(no tool)");
}

TEST(PermissionRules, SeedingAddsOnlyMissingPairs)
{
    std::vector<PermissionRule> empty;
    seed_missing_default_rules(empty);
    EXPECT_EQ(empty.size(), 51u);

    auto almost = default_permission_rules();
    almost.erase(almost.begin() + 26); // Bash(git push:*)
    almost.push_back(rule("Bash", "git push:*", "mine", RuleMode::Deny));
    seed_missing_default_rules(almost);
    EXPECT_EQ(almost.size(), 51u) << "an operator rule on the same pair keeps the built-in one out";

    auto fifty = default_permission_rules();
    fifty.erase(fifty.begin() + 3);
    seed_missing_default_rules(fifty);
    ASSERT_EQ(fifty.size(), 51u);
    EXPECT_EQ(fifty.back().specifier, "git checkout .");
}

TEST(PermissionRules, IdsAssignedOnlyWhereBlank)
{
    std::vector<PermissionRule> rules{rule("Bash", std::nullopt), rule("Bash", std::nullopt)};
    rules[1].id = "not-a-uuid";
    assign_missing_rule_ids(rules);
    EXPECT_EQ(rules[0].id.size(), 36u);
    EXPECT_EQ(rules[1].id, "not-a-uuid");
}

} // namespace
} // namespace redozuv_ivadidad
