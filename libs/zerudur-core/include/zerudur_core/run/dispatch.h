// The tool-call dispatch of a turn: each call of an assistant message, one at a time, goes through a
// fixed chain of gates (tool lookup, the PreToolUse hooks, the read-before checks, the session's
// action gate) and, when every gate lets it through, is executed; every step is recorded in the
// session's log, and the call's `ToolFlow` tells the turn how to go on.
//
// A call is recorded (`tool.use.appended`) before anything else of it and gets at most one result
// event, whose `caused_by` is that seq; further context comes as `context.injected`. Runs on the
// session's own task; tools and hooks block on it, stopped through child tokens of the cancel token.
#pragma once

#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/turn_flow.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_core::run {

// The status words the run loop stores with a result it wrote itself.
inline constexpr std::string_view kStatusToolNotAvailable = "tool_not_available";
inline constexpr std::string_view kStatusBlockedByHook = "blocked_by_hook";
inline constexpr std::string_view kStatusPermissionDenied = "permission_denied";
inline constexpr std::string_view kStatusDeferred = "deferred";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusDispatchError = "dispatch_error";
inline constexpr std::string_view kStatusEmptyQuestions = "empty_questions";

inline constexpr std::string_view kStoppedBeforeCompletionText = "Stopped by the operator before completion.";
inline constexpr std::string_view kEmptyQuestionsText = "AskUserQuestion was called with no questions; provide at least one question.";
inline constexpr std::uint32_t kConsecutiveBlockLimit = 3;
inline constexpr std::uint32_t kTotalBlockLimit = 20;

// Runs the calls in order; returns after the first call whose flow is not `Continue`, or after the
// last. An append that fails ends the dispatch with its error.
[[nodiscard]] std::expected<ToolFlow, RunError> dispatch_tool_calls(AgentSession& session, const std::vector<model::ToolCall>& calls,
                                                                    const platform::CancellationToken& cancel, const StopToken& stop);

// "unknown tool: {}. Available tools: {}", or "unknown tool: {} — this session exposes no tools".
[[nodiscard]] std::string format_unknown_tool_message(std::string_view tool, const std::vector<std::string>& tool_names);

// Counts one automatic-mode denial; the limit text ("3 consecutive" or "20 total") when it trips.
[[nodiscard]] std::optional<std::string> bump_automode_block_counters(std::uint32_t& consecutive, std::uint32_t& total);

// Appends a result text for the call recorded at `caused_by`; a text longer than the inline limit
// goes to the offload store and the log keeps its head. Status absent: the call succeeded.
[[nodiscard]] std::expected<EventSeq, RunError> append_result_text(AgentSession& session, EventSeq caused_by, std::string text,
                                                                   std::optional<std::string> failure_status);

// Appends `context.injected` for a context text that is not empty.
[[nodiscard]] std::expected<void, RunError> append_injected_context(AgentSession& session, EventSeq caused_by, std::string text);

// Tool arguments cross from the log's JSON value to the tools' JSON library as canonical text.
[[nodiscard]] nlohmann::json to_nlohmann(const zerudur_events::schema::JsonValue& value);
// Whether running a call with this subject may change the worktree (a snapshot follows the batch).
[[nodiscard]] bool changes_worktree(const vaziror_ururu::PermissionSubject& subject);
// The command a descriptive subject carries, trimmed; none when absent or blank.
[[nodiscard]] std::optional<std::string> command_action(const vaziror_ururu::PermissionSubject& subject);

// The context a tool call of this session runs with.
[[nodiscard]] vaziror_ururu::ToolContext build_tool_context(AgentSession& session);

// Runs a call that passed its gates and records its one result (or spilled output), its side records
// and the context that follows it, caused by the call's recorded seq. Used by the dispatch and by a
// ruling that approved a frozen call, so both record the same way.
[[nodiscard]] std::expected<ToolFlow, RunError> execute_tool_call(AgentSession& session, const std::string& tool,
                                                                  const zerudur_events::schema::JsonValue& arguments,
                                                                  EventSeq tool_use_seq, const vaziror_ururu::ToolContext& context,
                                                                  const platform::CancellationToken& cancel, const StopToken& stop);

// Watches the operator's stop for the length of a blocking step: when it fires first, the step's
// child token is cancelled and the stop is remembered as the winner.
class StopWatch {
public:
    StopWatch(const StopToken& stop, platform::CancellationToken child)
    {
        if (!stop.has_value())
            return;
        m_registration.emplace(stop->on_cancel([this, child] {
            m_fired.store(true);
            child.cancel();
        }));
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    ~StopWatch() = default;

    // True when the stop fired while the step ran. Unregisters first, so the answer is final.
    [[nodiscard]] bool stop_won()
    {
        m_registration.reset();
        return m_fired.load();
    }

private:
    std::atomic<bool> m_fired {false};
    std::optional<platform::CancelRegistration> m_registration;
};

} // namespace zerudur_core::run
