// The operator's permission rules: which tool calls are refused outright and which wait for an
// approval. This header holds the stored rule, the built-in rule set, and the checks every rule must
// pass; how a rule matches a call belongs to the safety gate.
//
// RuleMode, AskApprover and PermissionMode names are stored in settings.json: never rename them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad {

enum class RuleMode : std::uint8_t { Deny, Ask };
enum class AskApprover : std::uint8_t { Leader, Orchestrator, Operator };
enum class PermissionMode : std::uint8_t { Auto, RulesOnly, AcceptAll };

[[nodiscard]] std::string_view rule_mode_name(RuleMode mode);
[[nodiscard]] std::optional<RuleMode> parse_rule_mode(std::string_view name);
[[nodiscard]] std::string_view ask_approver_name(AskApprover approver);
[[nodiscard]] std::optional<AskApprover> parse_ask_approver(std::string_view name);
[[nodiscard]] std::string_view permission_mode_name(PermissionMode mode);
[[nodiscard]] std::optional<PermissionMode> parse_permission_mode(std::string_view name);

struct PermissionRule {
    std::string id {}; // a version-7 UUID; empty until the load assigns one
    std::optional<std::string> tool {};
    std::optional<std::string> specifier {}; // absent: the rule covers the whole tool
    bool enabled = true;
    RuleMode mode = RuleMode::Deny;
    AskApprover approver = AskApprover::Operator;
    std::string reason {};
    bool operator==(const PermissionRule&) const = default;
};

enum class PermissionRuleErrorKind : std::uint8_t {
    BlankReason,
    MissingTool,
    BlankSpecifier,
    DomainWithoutHost,
    DomainScopeOnOtherTool,
    WebFetchScopeNotDomain,
    CommandPrefix,
    InvalidPathGlob,
    ApproverOnDenyRule,
};

struct PermissionRuleError {
    PermissionRuleErrorKind kind;
    std::string tool {};       // InvalidPathGlob only
    std::string glob_error {}; // InvalidPathGlob only
    [[nodiscard]] std::string to_string() const;
    bool operator==(const PermissionRuleError&) const = default;
};

// The 51 built-in rules, each with a fresh id.
[[nodiscard]] std::vector<PermissionRule> default_permission_rules();
[[nodiscard]] std::expected<void, PermissionRuleError> validate_permission_rule(const PermissionRule& rule);
[[nodiscard]] std::expected<void, PermissionRuleError> validate_permission_rules(const std::vector<PermissionRule>& rules);
// Appends every built-in rule whose (tool, specifier) pair the list lacks.
void seed_missing_default_rules(std::vector<PermissionRule>& rules);
// Gives every rule with a blank id a fresh version-7 UUID.
void assign_missing_rule_ids(std::vector<PermissionRule>& rules);
// "Tool(specifier)", "Tool", or "(no tool)".
[[nodiscard]] std::string permission_rule_label(const PermissionRule& rule);
[[nodiscard]] bool is_path_tool(std::string_view tool);

// Checks that a path glob compiles (`*`, `?`, `**` as a whole component, bracket classes, brace
// alternatives, backslash escapes); the error names the pattern and the reason.
[[nodiscard]] std::expected<void, std::string> check_path_glob(std::string_view pattern);

} // namespace redozuv_ivadidad
