// The structural checks of the paths a native file tool reads or writes.
//
// Each path is resolved the way the tool will resolve it and turned into the text operator path rules
// match; path-scoped deny and ask rules apply to that text, artifact writes stay inside the writer's
// own workflow store, writes under the machine scope are held for approval in mode `auto`, and the
// file-claims table decides last. Nothing here fails as an operation: every problem is a verdict whose
// text tells the agent what happened. Called on the caller's thread; the components lock themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zerudur_automode/deny_match/shell_scan.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_automode/gate/verdict.h"
#include "zerudur_automode/gate_context.h"

namespace zerudur_automode::gate {

[[nodiscard]] GateVerdict check_native_tool_paths(const RuleSet& rules, const AutomodeGate& gate,
    std::string_view tool_name, const PermissionSubject& subject, const GateContext& context);

[[nodiscard]] GateVerdict check_read_paths(const RuleSet& rules, std::string_view tool_name,
    const std::vector<std::string>& paths, const GateContext& context, std::optional<AskApprover> prior_approver);

// `action` is "write" for write paths and "delete" for delete paths.
[[nodiscard]] GateVerdict check_write_targets(const RuleSet& rules, const AutomodeGate& gate, std::string_view tool_name,
    std::string_view action, const std::vector<std::string>& paths, const GateContext& context,
    std::optional<AskApprover> prior_approver);

// The files a shell command writes through output redirections, judged as the Write tool's targets
// are: path rules for writes, the workspace root, artifact stores, machine scope and claims. A
// redirection whose file cannot be placed from the text is asked about.
[[nodiscard]] GateVerdict check_shell_writes(const RuleSet& rules, const AutomodeGate& gate,
    const deny_match::ShellCommandScan& scan, const GateContext& context, std::optional<AskApprover> prior_approver);

// The text path rules match: relative to the canonical root when the path lies inside it, otherwise
// the absolute path with "/" separators and no verbatim prefix; nothing when that is not UTF-8.
[[nodiscard]] std::optional<std::string> rule_path_text(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& canonical_root);

[[nodiscard]] std::expected<std::string, std::string> canonical_action_path(
    const std::filesystem::path& path, std::string_view label);

[[nodiscard]] std::string normalize_verbatim_path(std::string_view text);

// True when an allow entry names this tool exactly or names no tool.
[[nodiscard]] bool is_listed(const RuleSet& rules, std::string_view tool_name);
// Tools of MCP servers: named "mcp__", the server and the tool.
[[nodiscard]] bool is_mcp_tool_name(std::string_view tool_name);

} // namespace zerudur_automode::gate
