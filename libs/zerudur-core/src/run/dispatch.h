// The gate chain of a turn's tool calls: each call of an assistant message, one at a time, goes
// through a fixed chain of gates (tool lookup, the PreToolUse hooks, the read-before checks, the
// session's action gate) and, when every gate lets it through, is executed and recorded
// (tool_recording.h); the call's `ToolFlow` tells the turn how to go on.
//
// The ruling application walks the same chain for a call a supervisor approved, so the pieces it
// shares are here: the call's tool context and arguments, the action gate's question, and what a
// gate decision means for the session. Runs on the session's own task; tools and hooks block on it,
// stopped through child tokens of the cancel token.
#pragma once

#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "run/tool_recording.h"
#include "zerudur_core/run/turn_flow.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_core::run {

inline constexpr std::uint32_t kConsecutiveBlockLimit = 3;
inline constexpr std::uint32_t kTotalBlockLimit = 20;

// Runs the calls in order; returns after the first call whose flow is not `Continue`, or after the
// last. An append that fails ends the dispatch with its error. `parking` is the turn's: it decides
// what an escalated call does.
[[nodiscard]] std::expected<ToolFlow, RunError> dispatch_tool_calls(AgentSession& session, const std::vector<model::ToolCall>& calls,
                                                                    const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                                                                    Parking parking);

// Counts one automatic-mode denial; the limit text ("3 consecutive" or "20 total") when it trips.
[[nodiscard]] std::optional<std::string> bump_automode_block_counters(std::uint32_t& consecutive, std::uint32_t& total);

// Tool arguments as the tools read them, through the log's one JSON bridge. Text that is not UTF-8
// or a number that is not finite cannot be handed over; the error text says which member.
[[nodiscard]] std::expected<nlohmann::json, std::string> tool_arguments(const zerudur_events::schema::JsonValue& arguments);
// What the model is told when its call's arguments could not be handed to the tool.
[[nodiscard]] std::string unusable_arguments_text(std::string_view reason);

// Whether running a call with this subject may change the worktree (a snapshot follows the batch).
[[nodiscard]] bool changes_worktree(const vaziror_ururu::PermissionSubject& subject);
// The command a descriptive subject carries, trimmed; none when absent or blank.
[[nodiscard]] std::optional<std::string> command_action(const vaziror_ururu::PermissionSubject& subject);

// The context a tool call of this session runs with.
[[nodiscard]] vaziror_ururu::ToolContext build_tool_context(AgentSession& session);

// One call as the action gate is asked about it; everything is borrowed for the question.
struct GateQuestion {
    std::string_view tool {};
    const vaziror_ururu::PermissionSubject& subject;
    const nlohmann::json& arguments;
    const vaziror_ururu::ToolContext& context;
};

// The gate call for this session: its actor, and its own log as the place of the pending call.
[[nodiscard]] gate::GateCall build_gate_call(const AgentSession& session, const GateQuestion& question);

// Asks the session's action gate about a call, with a ruler's approval when a ruling carries the
// call out. Nothing when the operator's stop won the wait.
[[nodiscard]] std::optional<gate::GateDecision> ask_action_gate(AgentSession& session, const GateQuestion& question,
                                                                const std::optional<gate::GateApproval>& approval, const platform::CancellationToken& stop);

// An allowed call ends the run of classifier denials, and marks the worktree changed when its subject
// may change it.
void note_gate_allowed(AgentSession& session, const vaziror_ururu::PermissionSubject& subject);
// Counts a classifier denial; when that trips a limit, the escalation that pauses the session for
// review. Denials of the operator's rules count nothing.
[[nodiscard]] std::optional<HumanEscalation> count_classifier_denial(AgentSession& session, std::string_view tool,
                                                                     const gate::decision::Deny& deny,
                                                                     const vaziror_ururu::PermissionSubject& subject);
// The escalation a gate's escalate decision files: a reserved action with a floor, a gated action
// without.
[[nodiscard]] HumanEscalation escalation_of(const gate::decision::Escalate& escalate, std::string_view tool,
                                            const vaziror_ururu::PermissionSubject& subject);

} // namespace zerudur_core::run
