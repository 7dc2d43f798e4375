// What the safety classifier judges for one call, and the one text form in which it sees it.
//
// The gate assembles a `ClassifierRequest` before classifying a call: the exact pending action, the
// history around it and the operator's rules. Everything is rendered as record lines — a fixed label,
// ": ", and the value escaped onto one line — so the classifier's prompt can tell the model that
// labels and their placement are authentic while values are only quoted content: a value that
// imitates a label stays inside its own line. A BLAKE3 fingerprint of the rendered records names
// exactly what was judged; a supervisor who approves a refused call approves that fingerprint.
//
// Building a request is synchronous on the gating agent's thread. Every failure is a one-line text
// the gate shows in its request for approval; nothing here writes anything.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zerudur_automode/classifier/transcript.h"
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_core/gate/action_gate.h"
#include "zerudur_events/schema/prompt_source.h"

namespace zerudur_automode::classifier {

using redozuv_ivadidad::AskApprover;
using zerudur_events::schema::AgentRole;

struct McpToolMetadata {
    std::string qualified_name;
    std::string server;
    std::string server_local_name;
    std::optional<std::string> description; // written by the server
    JsonValue input_schema;                 // written by the server
    bool operator==(const McpToolMetadata&) const = default;
};

// One operator rule as the classifier is shown it. No approver means a deny rule.
struct ClassifierRuleRecord {
    std::optional<AskApprover> ask_approver;
    std::optional<std::string> tool;
    std::optional<std::string> specifier;
    std::string reason;
    bool operator==(const ClassifierRuleRecord&) const = default;
};

struct PendingAction {
    std::string tool_name;
    std::string handle;
    std::string canonical_cwd;
    std::vector<ClassifierRuleRecord> rules;
    std::optional<std::string> canonical_workspace; // absent: machine scope
    std::optional<McpToolMetadata> mcp;
    JsonValue arguments;
    SenderRole structural_role = SenderRole::Worker;
    std::optional<AgentRole> agent_type; // none: no built-in role
    bool operator==(const PendingAction&) const = default;
};

struct ClassifierRequest {
    std::vector<TranscriptRecord> history;
    PendingAction pending;
    std::string fingerprint; // "b3-" + 64 lowercase hex digits
};

// What the request builder reads of the gate: the acting agent's instructions and the two session
// additions to them.
struct RequestInstructions {
    std::string instructions;
    const gate::SupplementaryInstructions* supplementary = nullptr;
    const gate::PhaseInstructions* phase_instructions = nullptr;
};

// What the request builder reads of the call.
struct RequestCall {
    std::string_view tool_name;
    const nlohmann::json& arguments;
    const std::filesystem::path& working_directory;
    const std::optional<std::filesystem::path>& workspace_root;
    std::string_view handle;
    SenderRole structural_role = SenderRole::Worker;
    std::optional<AgentRole> agent_type;
    const zerudur_core::gate::McpCatalogEntry* mcp_entry = nullptr;
};

// Where the pending call is found: an event log (read through `TranscriptLog`) or an in-memory
// transcript with the pending call's id.
struct TranscriptSource {
    std::span<const zerudur_core::model::ChatMessage> messages;
    std::string call_id;
};
using RequestSource = std::variant<TranscriptLog*, TranscriptSource>;

[[nodiscard]] std::expected<ClassifierRequest, std::string> build_classifier_request(const RequestInstructions& instructions,
    const RequestCall& call, const deny_match::RuleSet& rules, const RequestSource& source);

[[nodiscard]] std::expected<PendingAction, std::string> build_pending_action(
    const RequestCall& call, JsonValue arguments, const deny_match::RuleSet& rules);

// One block per record that renders to anything; authority records (operator answers, supervisor
// rulings) render only for stage 2.
[[nodiscard]] std::vector<std::string> render_transcript_records(std::span<const TranscriptRecord> records, bool stage_two);
[[nodiscard]] std::string render_pending_action_records(const PendingAction& action, bool stage_two);

// "{label}: {escaped value}\n".
void append_record_line(std::string& text, std::string_view label, std::string_view value);
[[nodiscard]] std::string escape_record_value(std::string_view value);

// Compact JSON, object members in ascending key order.
[[nodiscard]] std::string render_json_compact(const JsonValue& value);

// "b3-" and the hex digest over the stage-2 rendering of the history and the pending action.
[[nodiscard]] std::string request_fingerprint(std::span<const std::string> history_blocks, std::string_view pending_block);

// The first 200 characters, then " (truncated)" when there were more.
[[nodiscard]] std::string truncate_for_report(std::string_view text);

// The base instructions, then each non-empty addition after a blank line.
[[nodiscard]] std::string join_system_text(std::string_view base, std::string_view second, std::string_view third);

} // namespace zerudur_automode::classifier
