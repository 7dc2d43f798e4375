#include "gate/structural.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/utf8.h"
#include "vaziror_ururu/files/path_resolution.h"

namespace zerudur_automode::gate {

namespace fs = std::filesystem;
using deny_match::CompiledRule;
using vaziror_ururu::files::relative_slash_path;
using vaziror_ururu::files::resolve_path_relaxed;
using zerudur_events::schema::SenderRole;

namespace {

std::string slashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

const CompiledRule* first_applying_deny(const RuleSet& rules, std::string_view tool_name, std::string_view rule_text)
{
    for (const CompiledRule& rule : rules.deny_rules) {
        if (!deny_match::tool_selector_matches(rule.selector, tool_name))
            continue;
        const auto* paths = std::get_if<deny_match::scope::Paths>(&rule.scope);
        if (paths != nullptr && deny_match::path_glob_matches(paths->glob, rule_text))
            return &rule;
    }
    return nullptr;
}

// The applying ask rule with the highest approver, the earliest on a tie.
const CompiledRule* kept_ask(const RuleSet& rules, std::string_view tool_name, std::string_view rule_text)
{
    const CompiledRule* kept = nullptr;
    for (const CompiledRule& rule : rules.ask_rules) {
        if (!deny_match::tool_selector_matches(rule.selector, tool_name))
            continue;
        bool applies = std::holds_alternative<deny_match::scope::Any>(rule.scope);
        if (const auto* paths = std::get_if<deny_match::scope::Paths>(&rule.scope))
            applies = deny_match::path_glob_matches(paths->glob, rule_text);
        if (applies && (kept == nullptr || rule.approver > kept->approver))
            kept = &rule;
    }
    return kept;
}

// Which structural roles are held to their own workflow's store, and which to their type's kinds.
bool requires_own_store(SenderRole role)
{
    return role == SenderRole::Leader || role == SenderRole::Planner || role == SenderRole::Worker
        || role == SenderRole::Operator;
}

bool limited_to_own_kinds(SenderRole role)
{
    return role == SenderRole::Planner || role == SenderRole::Worker || role == SenderRole::Operator;
}

std::optional<GateVerdict> check_artifact_store(const AutomodeGate& gate, const std::vector<RegistryMember>& registry,
    const GateContext& context, const std::string& rule_text)
{
    const auto store = gate.artifact_stores().store_of(rule_text);
    if (!store)
        return std::nullopt;
    const auto member = std::find_if(registry.begin(), registry.end(),
        [&](const RegistryMember& candidate) { return candidate.handle == context.handle; });
    if (member == registry.end())
        return GateVerdict::refuse(fmt::format("`{}` artifacts require a verified workflow role, but this agent is not "
                                               "a live registry member; the write is refused.",
            store->kind));
    if (requires_own_store(member->structural_role)) {
        const auto workflow = gate.workflow_membership().workflow_of(context.handle);
        if (!workflow)
            return GateVerdict::refuse(fmt::format(
                "cannot verify which workflow you belong to, so this write to the `{}` artifact store is refused.",
                store->kind));
        if (*workflow != store->workflow)
            return GateVerdict::refuse(fmt::format("artifact writes are confined to your own workflow's store, but "
                                                   "`{}` is under a different workflow. Write into your own "
                                                   "workflow's `{}` directory instead.",
                rule_text, store->kind));
    }
    if (limited_to_own_kinds(member->structural_role)) {
        const auto writers = gate.artifact_stores().writer_roles(store->kind);
        const bool permitted = writers.empty()
            || (member->role && std::find(writers.begin(), writers.end(), *member->role) != writers.end());
        if (!permitted) {
            const std::string who = member->role ? std::string(zerudur_events::schema::slug(*member->role)) : "this agent";
            return GateVerdict::refuse(fmt::format("`{}` artifacts are writable only by their responsible agent type(s) "
                                                   "plus the Leader/Orchestrator; {} may not write them. Write your "
                                                   "own phase's artifact kind, or ask the Leader to record this change.",
                store->kind, who));
        }
    }
    return std::nullopt;
}

} // namespace

bool is_listed(const RuleSet& rules, std::string_view tool_name)
{
    return std::any_of(rules.allow_rules.begin(), rules.allow_rules.end(),
        [&](const deny_match::RuleText& entry) { return !entry.tool || *entry.tool == tool_name; });
}

std::string normalize_verbatim_path(std::string_view text)
{
    if (text.size() >= 8 && text.starts_with("//?/UNC/"))
        return fmt::format("//{}", text.substr(8));
    if (text.size() >= 4 && text.starts_with("//?/"))
        return std::string(text.substr(4));
    return std::string(text);
}

std::optional<std::string> rule_path_text(const fs::path& path, const std::optional<fs::path>& canonical_root)
{
    if (canonical_root) {
        if (auto relative = relative_slash_path(path, *canonical_root))
            return relative;
    }
    if (!platform::is_valid_utf8(path.native()))
        return std::nullopt;
    return normalize_verbatim_path(slashes(path.native()));
}

std::expected<std::string, std::string> canonical_action_path(const fs::path& path, std::string_view label)
{
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error)
        return std::unexpected(fmt::format("could not canonicalize the pending action's {}: {}", label, error.message()));
    if (!platform::is_valid_utf8(canonical.native()))
        return std::unexpected(fmt::format(
            "the pending action's canonical {} is not valid UTF-8: {}", label, platform::utf8_lossy(canonical.native())));
    return normalize_verbatim_path(slashes(canonical.native()));
}

GateVerdict check_read_paths(const RuleSet& rules, std::string_view tool_name, const std::vector<std::string>& paths,
    const GateContext& context, std::optional<AskApprover> prior_approver)
{
    if (paths.empty())
        return GateVerdict::allow();
    std::optional<fs::path> canonical_root;
    if (context.workspace_root) {
        std::error_code error;
        fs::path root = fs::canonical(fs::path(*context.workspace_root), error);
        if (!error)
            canonical_root = std::move(root);
    }
    for (const std::string& path : paths) {
        if (!platform::is_valid_utf8(path))
            return GateVerdict::refuse(fmt::format("read path is not valid UTF-8: {}", platform::utf8_lossy(path)));
        auto resolved = resolve_path_relaxed(context.working_directory, std::nullopt, path);
        if (!resolved)
            return GateVerdict::refuse(fmt::format("read path refused: {}", resolved.error().to_string()));
        const auto rule_text = rule_path_text(resolved->path, canonical_root);
        if (!rule_text)
            return GateVerdict::refuse(fmt::format(
                "resolved read path is not valid UTF-8: {}", platform::utf8_lossy(resolved->path.native())));
        if (rules.mode == PermissionMode::AcceptAll)
            continue;
        if (const CompiledRule* deny = first_applying_deny(rules, tool_name, *rule_text))
            return GateVerdict::refuse(deny->source.reason);
        if (const CompiledRule* ask = kept_ask(rules, tool_name, *rule_text);
            ask != nullptr && !ask_satisfied(context.structural_role, ask->approver, prior_approver))
            return GateVerdict::ask(fmt::format("the operator's rules require {}-level approval to read `{}`: {}",
                                        redozuv_ivadidad::ask_approver_name(ask->approver), *rule_text, ask->source.reason),
                ask->approver);
    }
    return GateVerdict::allow();
}

GateVerdict check_write_targets(const RuleSet& rules, const AutomodeGate& gate, std::string_view tool_name,
    std::string_view action, const std::vector<std::string>& paths, const GateContext& context,
    std::optional<AskApprover> prior_approver)
{
    const std::vector<RegistryMember> registry = gate.registry_source().snapshot();
    if (paths.empty())
        return GateVerdict::ask("path-mutating call with no declared target path", std::nullopt);
    const bool listed = is_listed(rules, tool_name);
    const bool machine_scope_permitted
        = rules.mode != PermissionMode::Auto || context.workspace_root.has_value() || prior_approver.has_value() || listed;
    const bool apply_deny = !rules.deny_rules.empty() && rules.mode != PermissionMode::AcceptAll;
    const bool apply_ask = !rules.ask_rules.empty() && rules.mode != PermissionMode::AcceptAll;

    std::optional<fs::path> workspace_root;
    if (context.workspace_root)
        workspace_root = fs::path(*context.workspace_root);
    std::vector<std::string> targets;
    for (const std::string& path : paths) {
        if (!platform::is_valid_utf8(path))
            return GateVerdict::ask(fmt::format("write path is not valid UTF-8: {}", platform::utf8_lossy(path)), std::nullopt);
        auto resolved = resolve_path_relaxed(context.working_directory, workspace_root, path);
        if (!resolved)
            return GateVerdict::ask(fmt::format("write target refused: {}", resolved.error().to_string()), std::nullopt);
        const std::string shown = platform::utf8_lossy(resolved->path.native());
        std::string rule_text;
        if (!resolved->canonical_root) {
            if (!platform::is_valid_utf8(resolved->path.native()))
                return GateVerdict::ask(fmt::format("resolved write target is not valid UTF-8: {}", shown), std::nullopt);
            rule_text = normalize_verbatim_path(slashes(resolved->path.native()));
        } else {
            auto relative = relative_slash_path(resolved->path, *resolved->canonical_root);
            if (!relative)
                return GateVerdict::ask(
                    fmt::format("resolved write target {} is outside the workspace root", shown), std::nullopt);
            if (relative->empty())
                return GateVerdict::ask(
                    fmt::format("resolved write target {} is the workspace root itself", shown), std::nullopt);
            rule_text = std::move(*relative);
        }
        if (apply_deny) {
            if (const CompiledRule* deny = first_applying_deny(rules, tool_name, rule_text))
                return GateVerdict::refuse(deny->source.reason);
        }
        if (auto refused = check_artifact_store(gate, registry, context, rule_text))
            return std::move(*refused);
        if (apply_ask) {
            if (const CompiledRule* ask = kept_ask(rules, tool_name, rule_text);
                ask != nullptr && !ask_satisfied(context.structural_role, ask->approver, prior_approver))
                return GateVerdict::ask(fmt::format("the operator's rules require {}-level approval to {} `{}`: {}",
                                            redozuv_ivadidad::ask_approver_name(ask->approver), action, rule_text,
                                            ask->source.reason),
                    ask->approver);
        }
        if (!machine_scope_permitted)
            return GateVerdict::ask(
                fmt::format("write under the machine scope without an operator allow rule: {}", rule_text), std::nullopt);
        targets.push_back(std::move(rule_text));
    }
    return gate.claim_check().check_claims(targets, context.handle, registry);
}

GateVerdict check_shell_writes(const RuleSet& rules, const AutomodeGate& gate, const deny_match::ShellCommandScan& scan,
    const GateContext& context, std::optional<AskApprover> prior_approver)
{
    if (scan.unplaced_writes)
        return GateVerdict::ask("the command redirects output to a file whose name is built from an expansion, a "
                                "`~user` folder or a path taken after a change of folder, so the write cannot be checked",
            std::nullopt);
    if (scan.write_targets.empty())
        return GateVerdict::allow();
    return check_write_targets(rules, gate, "Write", "write", scan.write_targets, context, prior_approver);
}

GateVerdict check_native_tool_paths(const RuleSet& rules, const AutomodeGate& gate, std::string_view tool_name,
    const PermissionSubject& subject, const GateContext& context)
{
    if (const auto* read = std::get_if<subject::ReadPaths>(&subject))
        return check_read_paths(rules, tool_name, read->paths, context, std::nullopt);
    if (const auto* write = std::get_if<subject::WritePaths>(&subject))
        return check_write_targets(rules, gate, tool_name, "write", write->paths, context, std::nullopt);
    if (const auto* remove = std::get_if<subject::DeletePaths>(&subject))
        return check_write_targets(rules, gate, tool_name, "delete", remove->paths, context, std::nullopt);
    if (const auto* described = std::get_if<subject::Described>(&subject)) {
        if (is_listed(rules, tool_name) && !is_mcp_tool_name(tool_name))
            return GateVerdict::allow();
        if (rules.mode == PermissionMode::Auto)
            return GateVerdict::ask(described->summary, std::nullopt);
        return GateVerdict::allow();
    }
    return GateVerdict::allow();
}

bool is_mcp_tool_name(std::string_view tool_name) { return tool_name.size() >= 5 && tool_name.starts_with("mcp__"); }

} // namespace zerudur_automode::gate
