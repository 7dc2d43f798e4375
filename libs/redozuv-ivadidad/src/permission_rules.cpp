#include "redozuv_ivadidad/permission_rules.h"

#include "platform/utf8.h"

#include <platform/uuid.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <set>
#include <utility>

namespace redozuv_ivadidad {

namespace {

// The example host of the domain-scope messages.
constexpr std::string_view kExampleHost = "api.stripe.com";

struct BashRule {
    std::string_view specifier;
    AskApprover approver;
    std::string_view reason;
};

struct ToolRule {
    std::string_view tool;
    AskApprover approver;
    std::string_view reason;
};

constexpr AskApprover kLeader = AskApprover::Leader;
constexpr AskApprover kOrchestrator = AskApprover::Orchestrator;
constexpr AskApprover kOperator = AskApprover::Operator;

constexpr std::string_view kSharedWorktree = "discards uncommitted work in a worktree the other leaders share";
constexpr std::string_view kForcedCheckout = "a forced checkout discards uncommitted work in the shared worktree";
constexpr std::string_view kForcedSwitch = "a forced switch discards uncommitted work in the shared worktree";
constexpr std::string_view kConnectionString = "a connection string can point at production — the command has to be read to tell";
constexpr std::string_view kRewritesHistory = "rewrites shared history — the commits it overwrites are on no snapshot of ours";
constexpr std::string_view kRemoteStore = "writes a credential into a remote store";

constexpr std::array<BashRule, 48> kBashRules = {{
    {"git commit:*", kLeader, "committing is the leader's call — a worker's scope is one task, not the repo's history"},
    {"git restore:*", kOrchestrator, kSharedWorktree},
    {"git checkout -- *", kOrchestrator, kSharedWorktree},
    {"git checkout .", kOrchestrator, "discards every uncommitted change in the shared worktree"},
    {"git checkout * -- *", kOrchestrator, "restores paths from another commit over uncommitted work in the shared worktree"},
    {"git checkout *-f *", kOrchestrator, kForcedCheckout},
    {"git checkout -f*", kOrchestrator, kForcedCheckout},
    {"git checkout *--force*", kOrchestrator, kForcedCheckout},
    {"git switch *-f *", kOrchestrator, kForcedSwitch},
    {"git switch -f*", kOrchestrator, kForcedSwitch},
    {"git switch *--force*", kOrchestrator, kForcedSwitch},
    {"git switch *--discard-changes*", kOrchestrator, kSharedWorktree},
    {"git clean:*", kOrchestrator, "deletes untracked files another agent may be relying on"},
    {"git worktree remove:*", kOrchestrator, "removes a checkout another workflow's agents are working in"},
    {"git reset --hard*", kOrchestrator, "throws away the worktree and index the other leaders share"},
    {"git stash drop*", kOrchestrator, "a dropped stash is not in the reflog — that work is gone"},
    {"git branch -D*", kOrchestrator, "force-deletes a branch that may hold another leader's unmerged work"},
    {"git branch --delete*", kOrchestrator, "deletes a branch that may hold another leader's work"},
    {"git apply:*", kOrchestrator, "rewrites files in a worktree the other leaders share"},
    {"*rm -rf*", kOrchestrator, "recursive delete — only what sits inside the project root can be recovered"},
    {"psql:*", kOrchestrator, kConnectionString},
    {"mysql:*", kOrchestrator, kConnectionString},
    {"mongosh:*", kOrchestrator, kConnectionString},
    {"redis-cli:*", kOrchestrator, kConnectionString},
    {"git push *--force*", kOperator, kRewritesHistory},
    {"git push *-f *", kOperator, kRewritesHistory},
    {"git push:*", kOperator, "pushing leaves this machine, and can trigger CI or a deploy-on-push"},
    {"sudo:*", kOperator, "runs with privilege, past anything this project can undo — and wraps whatever command follows it"},
    {"*db push*", kOperator, "force-syncs a schema onto a live database, without a migration"},
    {"*db reset*", kOperator, "drops and recreates a database"},
    {"*migrate deploy*", kOperator, "applies migrations to a deployed database"},
    {"*migrate reset*", kOperator, "drops a database and re-runs every migration"},
    {"*db:drop*", kOperator, "drops a database"},
    {"* deploy*", kOperator, "a deploy changes what real users are served"},
    {"* destroy*", kOperator, "tears down real infrastructure"},
    {"terraform apply*", kOperator, "applies infrastructure changes to a real environment"},
    {"kubectl apply*", kOperator, "applies changes to a live cluster"},
    {"kubectl delete*", kOperator, "deletes live cluster resources"},
    {"* delete-*", kOperator, "deletes a remote resource (the hyphenated verb every cloud CLI uses)"},
    {"gh * delete*", kOperator, "deletes something on GitHub"},
    {"* publish*", kOperator, "publishing a package is public and cannot be taken back"},
    {"* push*", kOperator, "pushes an artifact to a remote registry"},
    {"*upload*", kOperator, "uploads an artifact to a remote service"},
    {"*secret set*", kOperator, kRemoteStore},
    {"*secret put*", kOperator, kRemoteStore},
    {"gh pr merge*", kOperator, "merges into a shared branch, and often triggers a deploy"},
    {"gh workflow run*", kOperator, "starts a CI run that spends money and may deploy"},
    {"stripe:*", kOperator, "moves real money"},
}};

constexpr std::array<ToolRule, 3> kToolRules = {{
    {"mcp__*__*delete*", kOperator, "an MCP tool named for deletion, against a live external service"},
    {"mcp__*__*deploy*", kOperator, "an MCP tool named for deploying, against a live external service"},
    {"mcp__*__execute*", kOperator, "a generic executor — raw SQL, or an arbitrary call against a live service"},
}};

constexpr std::array<std::string_view, 2> kRuleModeNames = {"deny", "ask"};
constexpr std::array<std::string_view, 3> kApproverNames = {"leader", "orchestrator", "operator"};
constexpr std::array<std::string_view, 3> kPermissionModeNames = {"auto", "rules_only", "accept_all"};

template <typename Enum, std::size_t N>
std::optional<Enum> find_name(const std::array<std::string_view, N>& names, std::string_view name)
{
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return std::nullopt;
    return static_cast<Enum>(found - names.begin());
}

std::string fresh_rule_id() { return platform::new_uuid_v7().to_string(); }

std::unexpected<PermissionRuleError> rule_error(PermissionRuleErrorKind kind)
{
    return std::unexpected(PermissionRuleError{.kind = kind, .tool = {}, .glob_error = {}});
}

// Pattern syntax errors, phrased for the operator: where the pattern breaks and how.
std::string glob_error(std::string_view pattern, std::string_view reason)
{
    return fmt::format("error parsing glob '{}': {}", pattern, reason);
}

} // namespace

std::string_view rule_mode_name(RuleMode mode) { return kRuleModeNames[static_cast<std::size_t>(mode)]; }
std::optional<RuleMode> parse_rule_mode(std::string_view name) { return find_name<RuleMode>(kRuleModeNames, name); }
std::string_view ask_approver_name(AskApprover approver) { return kApproverNames[static_cast<std::size_t>(approver)]; }
std::optional<AskApprover> parse_ask_approver(std::string_view name) { return find_name<AskApprover>(kApproverNames, name); }
std::string_view permission_mode_name(PermissionMode mode) { return kPermissionModeNames[static_cast<std::size_t>(mode)]; }
std::optional<PermissionMode> parse_permission_mode(std::string_view name)
{
    return find_name<PermissionMode>(kPermissionModeNames, name);
}

std::string PermissionRuleError::to_string() const
{
    switch (kind) {
    case PermissionRuleErrorKind::BlankReason:
        return "a permission rule needs a non-empty reason";
    case PermissionRuleErrorKind::MissingTool:
        return "a permission rule needs a tool — a name like Bash or Write, or an mcp glob; a rule never targets every tool (it must never stop reads)";
    case PermissionRuleErrorKind::BlankSpecifier:
        return "a permission rule specifier cannot be empty; leave it unset for a whole-tool rule";
    case PermissionRuleErrorKind::DomainWithoutHost:
        return fmt::format("a domain rule needs a host, e.g. WebFetch(domain:{})", kExampleHost);
    case PermissionRuleErrorKind::DomainScopeOnOtherTool:
        return fmt::format("a domain: scope is only valid on WebFetch, e.g. WebFetch(domain:{})", kExampleHost);
    case PermissionRuleErrorKind::WebFetchScopeNotDomain:
        return fmt::format("a WebFetch scope must be a host, e.g. WebFetch(domain:{}) — leave it blank to block all WebFetch", kExampleHost);
    case PermissionRuleErrorKind::CommandPrefix:
        return "write the command directly, e.g. Bash(rm *) — not Bash(command:rm)";
    case PermissionRuleErrorKind::InvalidPathGlob:
        return fmt::format("not a valid path glob for {}: {}", tool, glob_error);
    case PermissionRuleErrorKind::ApproverOnDenyRule:
        return "an approver applies only to an ask rule — a deny rule blocks outright, with no approval step";
    }
    return {};
}

std::vector<PermissionRule> default_permission_rules()
{
    std::vector<PermissionRule> rules;
    rules.reserve(kBashRules.size() + kToolRules.size());
    for (const BashRule& row : kBashRules)
        rules.push_back(PermissionRule{
            .id = fresh_rule_id(),
            .tool = std::string("Bash"),
            .specifier = std::string(row.specifier),
            .enabled = true,
            .mode = RuleMode::Ask,
            .approver = row.approver,
            .reason = std::string(row.reason),
        });
    for (const ToolRule& row : kToolRules)
        rules.push_back(PermissionRule{
            .id = fresh_rule_id(),
            .tool = std::string(row.tool),
            .specifier = std::nullopt,
            .enabled = true,
            .mode = RuleMode::Ask,
            .approver = row.approver,
            .reason = std::string(row.reason),
        });
    return rules;
}

bool is_path_tool(std::string_view tool)
{
    static constexpr std::array<std::string_view, 6> kPathTools = {"Read", "Edit", "Grep", "Glob", "Write", "Delete"};
    return std::find(kPathTools.begin(), kPathTools.end(), tool) != kPathTools.end();
}

std::expected<void, std::string> check_path_glob(std::string_view pattern)
{
    bool in_alternates = false;
    for (std::size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size())
                return std::unexpected(glob_error(pattern, "dangling '\\'"));
            i += 1 + platform::decode_utf8_lossy(pattern.substr(i + 1)).length;
            continue;
        }
        if (c == '*') {
            std::size_t run = 0;
            while (i + run < pattern.size() && pattern[i + run] == '*')
                ++run;
            if (run >= 2) {
                bool starts_component = i == 0 || pattern[i - 1] == '/';
                bool ends_component = i + run == pattern.size() || pattern[i + run] == '/';
                if (!starts_component || !ends_component)
                    return std::unexpected(glob_error(pattern, "'**' must be a whole path component"));
            }
            i += run;
            continue;
        }
        if (c == '[') {
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^'))
                ++j;
            // A ']' right after the opening (or the negation) is a literal member.
            if (j < pattern.size() && pattern[j] == ']')
                ++j;
            // The member before a '-', which may start a range; 0 when there is none.
            char32_t previous = 0;
            bool has_previous = false;
            bool closed = false;
            while (j < pattern.size()) {
                if (pattern[j] == ']') {
                    closed = true;
                    break;
                }
                const auto [member, length] = platform::decode_utf8_lossy(pattern.substr(j));
                if (member == '-' && has_previous && j + length < pattern.size() && pattern[j + length] != ']') {
                    const auto [end, end_length] = platform::decode_utf8_lossy(pattern.substr(j + length));
                    if (end < previous)
                        return std::unexpected(glob_error(pattern, "a character range runs backwards"));
                    j += length + end_length;
                    has_previous = false;
                    continue;
                }
                previous = member;
                has_previous = true;
                j += length;
            }
            if (!closed)
                return std::unexpected(glob_error(pattern, "a character class opened with '[' is never closed with ']'"));
            i = j + 1;
            continue;
        }
        if (c == '{') {
            if (in_alternates)
                return std::unexpected(glob_error(pattern, "alternatives inside alternatives ('{' within '{...}') are not allowed"));
            in_alternates = true;
        } else if (c == '}') {
            if (!in_alternates)
                return std::unexpected(glob_error(pattern, "'}' closes alternatives that were never opened with '{'"));
            in_alternates = false;
        }
        ++i;
    }
    if (in_alternates)
        return std::unexpected(glob_error(pattern, "alternatives opened with '{' are never closed with '}'"));
    return {};
}

std::expected<void, PermissionRuleError> validate_permission_rule(const PermissionRule& rule)
{
    if (platform::is_blank(rule.reason))
        return rule_error(PermissionRuleErrorKind::BlankReason);
    if (!rule.tool || platform::is_blank(*rule.tool) || *rule.tool == "*")
        return rule_error(PermissionRuleErrorKind::MissingTool);
    const std::string& tool = *rule.tool;
    if (rule.mode == RuleMode::Deny && rule.approver != AskApprover::Operator)
        return rule_error(PermissionRuleErrorKind::ApproverOnDenyRule);
    if (!rule.specifier)
        return {};
    const std::string& specifier = *rule.specifier;
    if (platform::is_blank(specifier))
        return rule_error(PermissionRuleErrorKind::BlankSpecifier);
    constexpr std::string_view kDomainPrefix = "domain:";
    constexpr std::string_view kCommandPrefix = "command:";
    if (tool == "WebFetch") {
        if (specifier.starts_with(kDomainPrefix)) {
            if (platform::is_blank(std::string_view(specifier).substr(kDomainPrefix.size())))
                return rule_error(PermissionRuleErrorKind::DomainWithoutHost);
            return {};
        }
        if (specifier.starts_with(kCommandPrefix))
            return rule_error(PermissionRuleErrorKind::CommandPrefix);
        return rule_error(PermissionRuleErrorKind::WebFetchScopeNotDomain);
    }
    if (specifier.starts_with(kDomainPrefix))
        return rule_error(PermissionRuleErrorKind::DomainScopeOnOtherTool);
    if (specifier.starts_with(kCommandPrefix))
        return rule_error(PermissionRuleErrorKind::CommandPrefix);
    if (is_path_tool(tool)) {
        if (auto compiled = check_path_glob(specifier); !compiled)
            return std::unexpected(PermissionRuleError{
                .kind = PermissionRuleErrorKind::InvalidPathGlob, .tool = tool, .glob_error = compiled.error()});
    }
    return {};
}

std::expected<void, PermissionRuleError> validate_permission_rules(const std::vector<PermissionRule>& rules)
{
    for (const PermissionRule& rule : rules)
        if (auto valid = validate_permission_rule(rule); !valid)
            return valid;
    return {};
}

void seed_missing_default_rules(std::vector<PermissionRule>& rules)
{
    using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
    std::set<Pair> present;
    for (const PermissionRule& rule : rules)
        present.emplace(rule.tool, rule.specifier);
    for (PermissionRule& builtin : default_permission_rules())
        if (!present.contains(Pair(builtin.tool, builtin.specifier)))
            rules.push_back(std::move(builtin));
}

void assign_missing_rule_ids(std::vector<PermissionRule>& rules)
{
    for (PermissionRule& rule : rules)
        if (platform::is_blank(rule.id))
            rule.id = fresh_rule_id();
}

std::string permission_rule_label(const PermissionRule& rule)
{
    if (!rule.tool)
        return "(no tool)";
    if (!rule.specifier)
        return *rule.tool;
    return fmt::format("{}({})", *rule.tool, *rule.specifier);
}

} // namespace redozuv_ivadidad
