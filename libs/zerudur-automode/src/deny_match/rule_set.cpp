#include "zerudur_automode/deny_match/rule_set.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "deny_match/text.h"
#include "platform/ascii.h"
#include "platform/utf8.h"
#include "zerudur_automode/deny_match/shell_scan.h"

namespace zerudur_automode::deny_match {

namespace {

constexpr std::string_view kRootAssistantReason = "Tav is the operator-proxy; its writes are autonomous";

std::shared_ptr<const re2::RE2> compile_regex(const std::string& body)
{
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_dot_nl(true);
    options.set_case_sensitive(true);
    auto regex = std::make_shared<const re2::RE2>(body, options);
    if (!regex->ok())
        return nullptr;
    return regex;
}

// Rewrites a candidate text the way every rule sees it: backslashes as "/" (patterns are written
// with "/" for both).
std::string with_slashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// A path is matched without a leading "./", which names the same file. A command keeps it: `./tool`
// runs another program than `tool` on the PATH, and the scan lists both forms anyway.
std::string normalize_path_candidate(std::string text)
{
    text = with_slashes(std::move(text));
    if (text.size() >= 2 && text.starts_with("./"))
        text.erase(0, 2);
    return text;
}

bool is_special_regex_char(char c)
{
    return std::string_view("$()+.[]^{|}").find(c) != std::string_view::npos;
}

// Translates a path glob into an RE2 body. Nothing when the glob is malformed (an unclosed class,
// an unclosed or nested brace, a trailing escape).
std::optional<std::string> path_glob_body(std::string_view glob)
{
    std::string out;
    bool in_braces = false;
    std::size_t i = 0;
    auto escape_literal = [&](char c) {
        if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos)
            out.push_back('\\');
        out.push_back(c);
    };
    while (i < glob.size()) {
        const char c = glob[i];
        if (c == '\\') {
            if (i + 1 >= glob.size())
                return std::nullopt;
            escape_literal(glob[i + 1]);
            i += 2;
            continue;
        }
        if (c == '*') {
            const bool double_star = i + 1 < glob.size() && glob[i + 1] == '*';
            if (double_star) {
                const bool at_start = i == 0 || glob[i - 1] == '/';
                const std::size_t after = i + 2;
                const bool at_end = after == glob.size();
                const bool before_slash = after < glob.size() && glob[after] == '/';
                if (at_start && before_slash) {
                    // "**/" : zero or more whole folders.
                    out += "(?:[^/]*/)*";
                    i = after + 1;
                    continue;
                }
                if (at_start && at_end) {
                    out += ".*";
                    i = after;
                    continue;
                }
                // "**" inside a component behaves like "*".
                out += "[^/]*";
                i = after;
                continue;
            }
            out += "[^/]*";
            ++i;
            continue;
        }
        if (c == '?') {
            out += "[^/]";
            ++i;
            continue;
        }
        if (c == '[') {
            std::size_t j = i + 1;
            std::string cls = "[";
            if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
                cls += '^';
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < glob.size()) {
                const char k = glob[j];
                if (k == ']' && !first) {
                    closed = true;
                    break;
                }
                if (k == '\\' || k == '[' || k == ']' || k == '^')
                    cls += '\\';
                cls += k;
                first = false;
                ++j;
            }
            if (!closed)
                return std::nullopt;
            cls += ']';
            out += cls;
            i = j + 1;
            continue;
        }
        if (c == '{') {
            if (in_braces)
                return std::nullopt;
            in_braces = true;
            out += "(?:";
            ++i;
            continue;
        }
        if (c == '}' && in_braces) {
            in_braces = false;
            out += ")";
            ++i;
            continue;
        }
        if (c == ',' && in_braces) {
            out += "|";
            ++i;
            continue;
        }
        escape_literal(c);
        ++i;
    }
    if (in_braces)
        return std::nullopt;
    return out;
}

bool is_path_tool_text(std::string_view tool)
{
    return tool == "Edit" || tool == "Read" || tool == "Grep" || tool == "Glob" || tool == "Write"
        || tool == "Delete";
}

ToolSelector compile_selector(const std::optional<std::string>& tool)
{
    if (!tool || *tool == "*")
        return {};
    const std::string& t = *tool;
    if (t == "Edit" || t == "Write")
        return {.kind = ToolSelectorKind::FileWrite, .pattern = std::nullopt};
    if (t == "Delete")
        return {.kind = ToolSelectorKind::DeleteOnly, .pattern = std::nullopt};
    if (t == "Bash" || t == "Monitor" || t == "PowerShell")
        return {.kind = ToolSelectorKind::Shell, .pattern = std::nullopt};
    if (t == "Read" || t == "Grep" || t == "Glob")
        return {.kind = ToolSelectorKind::FileRead, .pattern = std::nullopt};
    if (auto pattern = glob_to_regex(t))
        return {.kind = ToolSelectorKind::NamePattern, .pattern = std::move(pattern)};
    return {};
}

RuleScope compile_scope(const RuleText& rule)
{
    if (!rule.specifier)
        return scope::Any {};
    const std::string& specifier = *rule.specifier;
    const std::string tool = rule.tool.value_or("");
    if (is_path_tool_text(tool)) {
        if (auto glob = compile_path_glob(specifier))
            return scope::Paths {std::move(*glob)};
        return scope::Invalid {};
    }
    if (tool == "WebFetch") {
        std::string_view host = specifier;
        if (host.size() >= 7 && host.starts_with("domain:"))
            host.remove_prefix(7);
        if (auto pattern = glob_to_regex(platform::ascii_lowered(host)))
            return scope::Domain {std::move(*pattern)};
        return scope::Invalid {};
    }
    if (auto pattern = glob_to_regex(command_scope_pattern(specifier)))
        return scope::Command {std::move(*pattern)};
    return scope::Invalid {};
}

bool subject_is_path_list(const PermissionSubject& subject)
{
    return std::holds_alternative<subject::ReadPaths>(subject)
        || std::holds_alternative<subject::WritePaths>(subject)
        || std::holds_alternative<subject::DeletePaths>(subject);
}

const std::vector<std::string>* subject_paths(const PermissionSubject& subject)
{
    if (const auto* read = std::get_if<subject::ReadPaths>(&subject))
        return &read->paths;
    if (const auto* write = std::get_if<subject::WritePaths>(&subject))
        return &write->paths;
    if (const auto* remove = std::get_if<subject::DeletePaths>(&subject))
        return &remove->paths;
    return nullptr;
}

RuleOutcome match_command_scope(const CompiledPattern& pattern, const PermissionSubject& subject, ScanCache& scan_cache)
{
    const auto* described = std::get_if<subject::Described>(&subject);
    if (described == nullptr)
        return RuleOutcome::Match; // a command rule whose scope cannot be checked applies to the whole call
    if (std::holds_alternative<subject::NoCommand>(described->detail))
        return RuleOutcome::NoMatch;
    const auto* command = std::get_if<subject::CommandDetail>(&described->detail);
    if (command == nullptr)
        return RuleOutcome::CannotEvaluate; // the call should carry a `command` string and does not
    // Rules match text; bytes that are not UTF-8 would be matched in whatever form a decoder gave
    // them, which is no ground to let a command through.
    if (!platform::is_valid_utf8(command->command))
        return RuleOutcome::CannotEvaluate;
    // Kind 0 is a shell command line; any other kind is a text the shell grammar cannot read.
    if (!scan_cache)
        scan_cache = std::make_shared<const ShellCommandScan>(scan_shell_commands(command->command, command->kind != 0));
    const ShellCommandScan& scan = **scan_cache;
    if ((scan.has_syntax_error && scan.commands.empty()) || scan.opaque)
        return RuleOutcome::CannotEvaluate;
    return any_command_matches(pattern, scan) ? RuleOutcome::Match : RuleOutcome::NoMatch;
}

} // namespace

CompiledPattern::CompiledPattern(std::shared_ptr<const re2::RE2> regex)
    : m_regex(std::move(regex))
{
}

CompiledGlob::CompiledGlob(std::shared_ptr<const re2::RE2> regex)
    : m_regex(std::move(regex))
{
}

std::vector<RuleText> root_assistant_allow_rules()
{
    std::vector<RuleText> rules;
    for (std::string_view tool : {"Write", "Edit", "Delete"})
        rules.push_back({.reason = std::string(kRootAssistantReason), .tool = std::string(tool), .specifier = std::nullopt});
    return rules;
}

std::string glob_to_regex_text(std::string_view glob)
{
    std::string body;
    for (char c : glob) {
        if (c == '\\')
            c = '/';
        if (c == '*')
            body += ".*";
        else if (c == '?')
            body += '.';
        else {
            if (is_special_regex_char(c))
                body += '\\';
            body += c;
        }
    }
    if (body.size() >= 3 && body.ends_with(" .*")) {
        body.resize(body.size() - 3);
        body += "( .*)?";
    }
    return "(?s)^" + body + "$";
}

std::optional<CompiledPattern> glob_to_regex(std::string_view glob)
{
    auto regex = compile_regex(glob_to_regex_text(glob));
    if (!regex)
        return std::nullopt;
    return CompiledPattern(std::move(regex));
}

std::optional<CompiledGlob> compile_path_glob(std::string_view glob)
{
    auto body = path_glob_body(glob);
    if (!body)
        return std::nullopt;
    auto regex = compile_regex("^" + *body + "$");
    if (!regex)
        return std::nullopt;
    return CompiledGlob(std::move(regex));
}

std::string command_scope_pattern(std::string_view specifier)
{
    if (specifier.ends_with(":*")) {
        specifier.remove_suffix(2);
        return std::string(specifier) + " *";
    }
    return std::string(specifier);
}

std::optional<std::string> url_argument_host(const nlohmann::json& arguments)
{
    if (!arguments.is_object())
        return std::nullopt;
    auto found = arguments.find("url");
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    auto host = text::url_host(found->get_ref<const std::string&>());
    if (!host)
        return std::nullopt;
    return platform::ascii_lowered(*host);
}

bool tool_selector_matches(const ToolSelector& selector, std::string_view tool)
{
    switch (selector.kind) {
    case ToolSelectorKind::FileWrite:
        return tool == "Edit" || tool == "Write" || tool == "Delete";
    case ToolSelectorKind::DeleteOnly:
        return tool == "Delete";
    case ToolSelectorKind::Shell:
        return tool == "Bash" || tool == "Monitor" || tool == "PowerShell";
    case ToolSelectorKind::FileRead:
        return tool == "Read" || tool == "Grep" || tool == "Glob";
    case ToolSelectorKind::NamePattern:
        return selector.pattern && pattern_matches(*selector.pattern, tool);
    case ToolSelectorKind::Never:
        return false;
    }
    return false;
}

bool pattern_matches(const CompiledPattern& pattern, std::string_view text)
{
    const std::string candidate = with_slashes(std::string(text));
    return re2::RE2::FullMatch(candidate, pattern.regex());
}

bool path_glob_matches(const CompiledGlob& glob, std::string_view path_bytes)
{
    // A path that is not UTF-8 has no text to match: every glob is taken to apply, so no decoding
    // of its bytes can slip it past a deny or ask rule. Callers refuse or ask about such paths first.
    if (!platform::is_valid_utf8(path_bytes))
        return true;
    const std::string candidate = normalize_path_candidate(std::string(path_bytes));
    return re2::RE2::FullMatch(candidate, glob.regex());
}

bool any_command_matches(const CompiledPattern& pattern, const ShellCommandScan& scan)
{
    // Only redirections and no command (`> notes.txt`): every command rule applies.
    if (scan.commands.empty() && scan.has_redirect)
        return true;
    const auto matches = [&](const std::string& form) { return pattern_matches(pattern, form); };
    return std::any_of(scan.commands.begin(), scan.commands.end(), matches)
        || std::any_of(scan.writes.begin(), scan.writes.end(), matches);
}

CompiledParts compile_rule(const RuleText& rule)
{
    return {.selector = compile_selector(rule.tool), .scope = compile_scope(rule)};
}

RuleSet compile_rule_set(const std::vector<PermissionRule>& rules, std::vector<RuleText> allow_rules, PermissionMode mode)
{
    RuleSet set;
    set.allow_rules = std::move(allow_rules);
    set.mode = mode;
    for (const PermissionRule& rule : rules) {
        if (!rule.enabled)
            continue;
        RuleText source {.reason = rule.reason, .tool = rule.tool, .specifier = rule.specifier};
        CompiledParts parts = compile_rule(source);
        CompiledRule compiled {.selector = std::move(parts.selector),
            .scope = std::move(parts.scope),
            .source = std::move(source),
            .approver = rule.approver};
        if (rule.mode == redozuv_ivadidad::RuleMode::Deny)
            set.deny_rules.push_back(std::move(compiled));
        else
            set.ask_rules.push_back(std::move(compiled));
    }
    return set;
}

RuleOutcome match_rule(const CompiledRule& rule, std::string_view tool_name, const PermissionSubject& subject,
    const nlohmann::json& arguments, ScanCache& scan_cache)
{
    if (!tool_selector_matches(rule.selector, tool_name))
        return RuleOutcome::NoMatch;
    return std::visit(
        [&](const auto& scope) -> RuleOutcome {
            using Scope = std::decay_t<decltype(scope)>;
            if constexpr (std::is_same_v<Scope, scope::Any>) {
                return RuleOutcome::Match;
            } else if constexpr (std::is_same_v<Scope, scope::Paths>) {
                if (!subject_is_path_list(subject))
                    return RuleOutcome::Match;
                const auto& paths = *subject_paths(subject);
                if (!std::all_of(paths.begin(), paths.end(), [](const std::string& path) { return platform::is_valid_utf8(path); }))
                    return RuleOutcome::CannotEvaluate;
                const bool any = std::any_of(paths.begin(), paths.end(),
                    [&](const std::string& path) { return path_glob_matches(scope.glob, path); });
                return any ? RuleOutcome::Match : RuleOutcome::NoMatch;
            } else if constexpr (std::is_same_v<Scope, scope::Domain>) {
                auto host = url_argument_host(arguments);
                if (!host)
                    return RuleOutcome::NoMatch;
                return pattern_matches(scope.pattern, *host) ? RuleOutcome::Match : RuleOutcome::NoMatch;
            } else if constexpr (std::is_same_v<Scope, scope::Command>) {
                return match_command_scope(scope.pattern, subject, scan_cache);
            } else {
                return RuleOutcome::NoMatch;
            }
        },
        rule.scope);
}

RuleMatch match_permission_rules(
    const RuleSet& rules, std::string_view tool_name, const PermissionSubject& subject, const nlohmann::json& arguments)
{
    ScanCache scan_cache;
    return match_permission_rules(rules, tool_name, subject, arguments, scan_cache);
}

RuleMatch match_permission_rules(const RuleSet& rules, std::string_view tool_name, const PermissionSubject& subject,
    const nlohmann::json& arguments, ScanCache& scan_cache)
{
    if (rules.mode == PermissionMode::AcceptAll)
        return match::NoMatch {};
    bool unevaluable = false;
    // Why the command rules could not be evaluated, as the scan tells it.
    const auto unparsable = [&]() -> RuleMatch {
        if (scan_cache && *scan_cache && (*scan_cache)->opaque)
            return match::Unparsable {.why = (*scan_cache)->why};
        return match::Unparsable {};
    };
    for (const CompiledRule& rule : rules.deny_rules) {
        const RuleOutcome outcome = match_rule(rule, tool_name, subject, arguments, scan_cache);
        if (outcome == RuleOutcome::Match)
            return match::Denied {&rule.source};
        if (outcome == RuleOutcome::CannotEvaluate)
            unevaluable = true;
    }
    if (unevaluable)
        return unparsable();
    const CompiledRule* kept = nullptr;
    for (const CompiledRule& rule : rules.ask_rules) {
        const RuleOutcome outcome = match_rule(rule, tool_name, subject, arguments, scan_cache);
        if (outcome == RuleOutcome::CannotEvaluate)
            unevaluable = true;
        else if (outcome == RuleOutcome::Match && (kept == nullptr || rule.approver > kept->approver))
            kept = &rule;
    }
    if (unevaluable)
        return unparsable();
    if (kept != nullptr)
        return match::NeedsApproval {.approver = kept->approver, .rule = &kept->source};
    return match::NoMatch {};
}

} // namespace zerudur_automode::deny_match
