#include "zerudur_automode/deny_match/rule_set.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zerudur_automode::deny_match {
namespace {

using redozuv_ivadidad::RuleMode;

PermissionRule rule(std::optional<std::string> tool, std::optional<std::string> specifier, RuleMode mode = RuleMode::Deny,
    AskApprover approver = AskApprover::Operator, std::string reason = "r")
{
    return {.id = {}, .tool = std::move(tool), .specifier = std::move(specifier), .enabled = true, .mode = mode,
        .approver = approver, .reason = std::move(reason)};
}

PermissionSubject shell(std::string command)
{
    return {subject::Described {.summary = "run", .detail = subject::CommandDetail {.command = std::move(command), .kind = 0}}};
}

enum class Kind { Denied, Unparsable, NeedsApproval, NoMatch };
Kind kind_of(const RuleMatch& match) { return static_cast<Kind>(match.index()); }

TEST(RuleSet, OneRuleAgainstOneCall)
{
    struct Case {
        std::string_view name;
        PermissionRule rule;
        std::string tool;
        PermissionSubject subject;
        nlohmann::json arguments;
        bool matches;
    };
    const nlohmann::json none = nlohmann::json::object();
    const Case cases[] = {
        {"star tool never matches", rule("*", std::nullopt), "Bash", shell("ls"), none, false},
        {"absent tool never matches", rule(std::nullopt, std::nullopt), "Bash", shell("ls"), none, false},
        {"edit covers delete", rule("Edit", std::nullopt), "Delete", {subject::DeletePaths {{"a"}, false}}, none, true},
        {"delete does not cover edit", rule("Delete", std::nullopt), "Edit", {subject::WritePaths {{"a"}}}, none, false},
        {"bash covers monitor", rule("Bash", std::nullopt), "Monitor", shell("x"), none, true},
        {"read covers glob", rule("Read", std::nullopt), "Glob", {subject::ReadPaths {{"."}}}, none, true},
        {"tool names are case-sensitive", rule("bash", std::nullopt), "Bash", shell("x"), none, false},
        {"mcp pattern matches", rule("mcp__*__*delete*", std::nullopt), "mcp__files__bulk_delete_items", shell("x"), none, true},
        {"mcp pattern rejects", rule("mcp__*__*delete*", std::nullopt), "mcp__files__list", shell("x"), none, false},
        {"glob star stays in its folder", rule("Write", "src/*.rs"), "Write", {subject::WritePaths {{"src/a/b.rs"}}}, none, false},
        {"double star spans folders", rule("Write", "src/**/*.rs"), "Write", {subject::WritePaths {{"src/a/b.rs"}}}, none, true},
        {"backslash path is matched with slashes", rule("Write", "src/*.rs"), "Write", {subject::WritePaths {{"src\\main.rs"}}}, none, true},
        {"leading dot slash dropped from paths", rule("Write", "src/*.rs"), "Write", {subject::WritePaths {{"./src/m.rs"}}}, none, true},
        {"brace alternatives", rule("Read", "*.{env,pem}"), "Read", {subject::ReadPaths {{"id.pem"}}}, none, true},
        {"path rule against a described action", rule("Edit", "src/*"), "Edit", shell("x"), none, true},
        {"unclosed class never matches", rule("Write", "src/[a"), "Write", {subject::WritePaths {{"src/[a"}}}, none, false},
        {"domain in capitals", rule("WebFetch", "domain:*.EXAMPLE.com"), "WebFetch", {subject::Described {"f", subject::NoCommand {}}},
            {{"url", "https://api.Example.com/x"}}, true},
        {"domain with no url", rule("WebFetch", "example.com"), "WebFetch", {subject::Described {"f", subject::NoCommand {}}}, none, false},
        {"domain with url not a string", rule("WebFetch", "example.com"), "WebFetch", {subject::Described {"f", subject::NoCommand {}}},
            {{"url", 3}}, false},
        {"domain with url without host", rule("WebFetch", "example.com"), "WebFetch", {subject::Described {"f", subject::NoCommand {}}},
            {{"url", "example.com/x"}}, false},
        {"regex characters are literal", rule("Bash", "npm run build+test"), "Bash", shell("npm run build+test"), none, true},
        {"regex characters are literal, no repetition", rule("Bash", "npm run build+test"), "Bash", shell("npm run buildddtest"), none, false},
        {"command rule with no command", rule("Bash", "ls"), "WebSearch", {subject::Described {"s", subject::NoCommand {}}}, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuleSet set = compile_rule_set({c.rule}, {}, PermissionMode::Auto);
        const RuleMatch match = match_permission_rules(set, c.tool, c.subject, c.arguments);
        EXPECT_EQ(kind_of(match), c.matches ? Kind::Denied : Kind::NoMatch);
    }
}

TEST(RuleSet, CommandPatternsOverParsedCommands)
{
    struct Case {
        std::string_view command;
        bool matches;
    };
    const Case cases[] = {
        {"git commit", true}, {"git commit -m x", true}, {"GIT_DIR=x git commit", true},
        {"cd r && git commit -a", true}, {"echo $(git commit)", true}, {"git commits", false},
        {"git-commit", false}, {"git status", false}, {"", false}, {"   ", false},
    };
    const RuleSet set = compile_rule_set({rule("Bash", "git commit:*")}, {}, PermissionMode::Auto);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(kind_of(match_permission_rules(set, "Bash", shell(std::string(c.command)), {})),
            c.matches ? Kind::Denied : Kind::NoMatch);
    }
    const RuleSet rm = compile_rule_set({rule("Bash", "rm *")}, {}, PermissionMode::Auto);
    EXPECT_EQ(kind_of(match_permission_rules(rm, "Bash", shell("./rm x"), {})), Kind::Denied);
    EXPECT_EQ(kind_of(match_permission_rules(rm, "Bash", shell("> notes.txt"), {})), Kind::Denied);
    EXPECT_EQ(kind_of(match_permission_rules(rm, "Bash", shell("((("), {})), Kind::Unparsable);
}

TEST(RuleSet, PrecedenceAndModes)
{
    const PermissionSubject missing {subject::Described {.summary = "run", .detail = std::monostate {}}};
    const PermissionSubject not_shell {subject::Described {.summary = "run", .detail = subject::CommandDetail {.command = "rm x", .kind = 1}}};

    // A deny after an unevaluable rule still wins.
    const RuleSet deny_after = compile_rule_set(
        {rule("Bash", "rm *"), rule("Bash", std::nullopt, RuleMode::Deny, AskApprover::Operator, "whole")}, {}, PermissionMode::Auto);
    auto match = match_permission_rules(deny_after, "Bash", missing, {});
    ASSERT_EQ(kind_of(match), Kind::Denied);
    EXPECT_EQ(std::get<match::Denied>(match).rule->reason, "whole");

    // An unevaluable deny pass hides a matching ask rule; a not-a-shell command is unevaluable too.
    const RuleSet unevaluable = compile_rule_set(
        {rule("Bash", "rm *"), rule("Bash", std::nullopt, RuleMode::Ask)}, {}, PermissionMode::Auto);
    EXPECT_EQ(kind_of(match_permission_rules(unevaluable, "Bash", missing, {})), Kind::Unparsable);
    EXPECT_EQ(kind_of(match_permission_rules(unevaluable, "Bash", not_shell, {})), Kind::Unparsable);

    // The highest approver wins; among equals the first rule.
    const RuleSet asks = compile_rule_set({rule("Bash", "git *", RuleMode::Ask, AskApprover::Orchestrator, "first"),
                                              rule("Bash", "git push*", RuleMode::Ask, AskApprover::Operator, "second"),
                                              rule("Bash", "git push", RuleMode::Ask, AskApprover::Operator, "third")},
        {}, PermissionMode::Auto);
    match = match_permission_rules(asks, "Bash", shell("git push"), {});
    ASSERT_EQ(kind_of(match), Kind::NeedsApproval);
    EXPECT_EQ(std::get<match::NeedsApproval>(match).approver, AskApprover::Operator);
    EXPECT_EQ(std::get<match::NeedsApproval>(match).rule->reason, "second");

    // accept_all matches nothing; disabled rules are dropped.
    EXPECT_EQ(kind_of(match_permission_rules(compile_rule_set({rule("Bash", std::nullopt)}, {}, PermissionMode::AcceptAll),
                  "Bash", shell("rm -rf /"), {})),
        Kind::NoMatch);
    PermissionRule disabled = rule("Bash", std::nullopt);
    disabled.enabled = false;
    EXPECT_TRUE(compile_rule_set({disabled}, {}, PermissionMode::Auto).deny_rules.empty());
}

TEST(RuleSet, GlobTranslation)
{
    EXPECT_EQ(glob_to_regex_text("git commit *"), "(?s)^git commit( .*)?$");
    EXPECT_EQ(glob_to_regex_text("a.b?[x]{y}"), "(?s)^a\\.b.\\[x\\]\\{y\\}$");
    EXPECT_EQ(command_scope_pattern("git commit:*"), "git commit *");
    EXPECT_EQ(command_scope_pattern(""), "");
}

} // namespace
} // namespace zerudur_automode::deny_match
