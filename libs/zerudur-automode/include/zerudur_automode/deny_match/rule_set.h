// The operator's permission rules compiled for matching, and the matching of one tool call.
//
// The host compiles the settings' `permission_rules` into a `RuleSet` whenever the rules or the
// permission posture change; the set is then immutable and shared by every session's gate, read
// concurrently without locks. Patterns and globs are compiled once here, never per call. A shell
// call's command is parsed at most once per match, and only when a command rule's tool selector
// admits the call. Matching never fails: a pattern that does not compile never matches, and a shell
// command the rules cannot read makes only the command rules unevaluable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "redozuv_ivadidad/permission_rules.h"
#include "zerudur_automode/deny_match/shell_scan.h"
#include "zerudur_automode/gate_context.h"

namespace re2 {
class RE2;
}

namespace zerudur_automode::deny_match {

using redozuv_ivadidad::AskApprover;
using redozuv_ivadidad::PermissionMode;
using redozuv_ivadidad::PermissionRule;

// An anchored, case-sensitive regular expression in which "." also matches line breaks.
class CompiledPattern {
public:
    explicit CompiledPattern(std::shared_ptr<const re2::RE2> regex);
    [[nodiscard]] const re2::RE2& regex() const { return *m_regex; }

private:
    std::shared_ptr<const re2::RE2> m_regex;
};

// A path glob with a literal separator ("*" and "?" never match "/", "**" spans folders),
// backslash escapes, character classes and brace alternatives.
class CompiledGlob {
public:
    explicit CompiledGlob(std::shared_ptr<const re2::RE2> regex);
    [[nodiscard]] const re2::RE2& regex() const { return *m_regex; }

private:
    std::shared_ptr<const re2::RE2> m_regex;
};

// The fields of a rule that matching keeps and reports (the rule's id is not kept).
struct RuleText {
    std::string reason;
    std::optional<std::string> tool;
    std::optional<std::string> specifier;
    bool operator==(const RuleText&) const = default;
};

enum class ToolSelectorKind : std::uint8_t { FileWrite, DeleteOnly, Shell, FileRead, NamePattern, Never };

struct ToolSelector {
    ToolSelectorKind kind = ToolSelectorKind::Never;
    std::optional<CompiledPattern> pattern; // NamePattern only
};

namespace scope {
struct Any {};
struct Paths {
    CompiledGlob glob;
};
struct Domain {
    CompiledPattern pattern;
};
struct Command {
    CompiledPattern pattern;
};
struct Invalid {};
} // namespace scope
using RuleScope = std::variant<scope::Any, scope::Paths, scope::Domain, scope::Command, scope::Invalid>;

struct CompiledRule {
    ToolSelector selector;
    RuleScope scope;
    RuleText source;
    AskApprover approver = AskApprover::Operator; // read for ask rules only
};

struct RuleSet {
    std::vector<CompiledRule> deny_rules;
    std::vector<CompiledRule> ask_rules;
    std::vector<RuleText> allow_rules; // consulted by exact tool name by the gate, never by matching
    PermissionMode mode = PermissionMode::Auto;
};

// The root assistant's allow entries: its writes are autonomous.
[[nodiscard]] std::vector<RuleText> root_assistant_allow_rules();

namespace match {
struct Denied {
    const RuleText* rule;
};
// A command rule could not be evaluated: `why` says what the scan could not see through, and is
// `None` when the command does not parse or is not text at all.
struct Unparsable {
    Unjudgeable why = Unjudgeable::None;
};
struct NeedsApproval {
    AskApprover approver;
    const RuleText* rule;
};
struct NoMatch {};
} // namespace match
// Refers into the rule set it came from; it lives no longer than the caller's reference to the set.
using RuleMatch = std::variant<match::Denied, match::Unparsable, match::NeedsApproval, match::NoMatch>;

enum class RuleOutcome : std::uint8_t { Match, NoMatch, CannotEvaluate };

[[nodiscard]] RuleSet compile_rule_set(
    const std::vector<PermissionRule>& rules, std::vector<RuleText> allow_rules, PermissionMode mode);

struct CompiledParts {
    ToolSelector selector;
    RuleScope scope;
};
[[nodiscard]] CompiledParts compile_rule(const RuleText& rule);

// The scan of one call's shell command, computed on first use and shared by every rule of the call.
using ScanCache = std::optional<std::shared_ptr<const ShellCommandScan>>;

[[nodiscard]] RuleMatch match_permission_rules(const RuleSet& rules, std::string_view tool_name,
    const PermissionSubject& subject, const nlohmann::json& arguments);
// The same, leaving the command's scan in `scan_cache` when a rule needed it.
[[nodiscard]] RuleMatch match_permission_rules(const RuleSet& rules, std::string_view tool_name,
    const PermissionSubject& subject, const nlohmann::json& arguments, ScanCache& scan_cache);
[[nodiscard]] RuleOutcome match_rule(const CompiledRule& rule, std::string_view tool_name,
    const PermissionSubject& subject, const nlohmann::json& arguments, ScanCache& scan_cache);

// The matchers the structural path checks share.
[[nodiscard]] bool tool_selector_matches(const ToolSelector& selector, std::string_view tool_name);
[[nodiscard]] bool path_glob_matches(const CompiledGlob& glob, std::string_view path_bytes);
[[nodiscard]] bool pattern_matches(const CompiledPattern& pattern, std::string_view text);

// Building blocks, exposed for their own tests.
[[nodiscard]] std::string glob_to_regex_text(std::string_view glob);
[[nodiscard]] std::optional<CompiledPattern> glob_to_regex(std::string_view glob);
[[nodiscard]] std::optional<CompiledGlob> compile_path_glob(std::string_view glob);
[[nodiscard]] std::string command_scope_pattern(std::string_view specifier);
[[nodiscard]] std::optional<std::string> url_argument_host(const nlohmann::json& arguments);
[[nodiscard]] bool any_command_matches(const CompiledPattern& pattern, const ShellCommandScan& scan);

} // namespace zerudur_automode::deny_match
