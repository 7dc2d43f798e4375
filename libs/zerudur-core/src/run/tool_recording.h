// Tool-result recording: running a call that passed every gate and writing what became of it into
// the session's log. A call's `tool.use.appended` comes first (the gate chain in dispatch.h writes
// it); every call then gets at most one result event caused by that seq, followed by what the
// result implies (`file.changed`, `todo.written`, design-document records, the enricher's events)
// and the context texts for the model (`context.injected`), all stored in one transaction so a crash
// cannot keep a result without what follows from it. Used by the dispatch and by a ruling that
// approved a frozen call, so both record the same way. Runs on the session's own task with the
// record held exclusively.
#pragma once

#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/turn_flow.h"

#include <nlohmann/json_fwd.hpp>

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

// Appends a result text for the call recorded at `caused_by`; a text longer than the inline limit
// goes to the offload store and the log keeps its head. Status absent: the call succeeded.
[[nodiscard]] std::expected<EventSeq, RunError> append_result_text(AgentSession& session, EventSeq caused_by, std::string text,
                                                                   std::optional<std::string> failure_status);
// The same for a result the run loop wrote itself, with its status word.
[[nodiscard]] std::expected<EventSeq, RunError> append_status_result(AgentSession& session, EventSeq caused_by, std::string text,
                                                                     std::string_view status);
// A result the run loop wrote itself and the hook context that follows it (when not empty), stored
// in one transaction so the model never reads the refusal without what the hooks added to it.
[[nodiscard]] std::expected<void, RunError> append_refused_result(AgentSession& session, EventSeq caused_by, std::string text,
                                                                  std::string_view status, std::string hook_context);
// The result event `append_result_text` stores, for a caller that stores it together with more;
// a long text is already in the offload store when this returns.
[[nodiscard]] std::expected<zerudur_events::schema::EventPayload, RunError> result_text_event(AgentSession& session, EventSeq caused_by,
                                                                                              std::string text,
                                                                                              std::optional<std::string> failure_status);

// Appends `context.injected` for a context text that is not empty.
[[nodiscard]] std::expected<void, RunError> append_injected_context(AgentSession& session, EventSeq caused_by, std::string text);
// Adds `context.injected` for a context text that is not empty to events stored together.
void add_injected_context(std::vector<zerudur_events::schema::EventPayload>& events, EventSeq caused_by, std::string text);

// The context text the session's PostToolUseFailure hooks add after a call that failed or was
// refused; empty without hooks.
[[nodiscard]] std::string run_failure_hooks(AgentSession& session, std::string_view tool, const zerudur_events::schema::JsonValue& arguments,
                                            const vaziror_ururu::ToolContext& context, std::string_view failure,
                                            const platform::CancellationToken& cancel);

// "unknown tool: {}. Available tools: {}", or "unknown tool: {} — this session exposes no tools".
[[nodiscard]] std::string format_unknown_tool_message(std::string_view tool, const std::vector<std::string>& tool_names);

// Runs a call that passed its gates and records its one result (or spilled output), its side records
// and the context that follows it, caused by the call's recorded seq, all in one transaction. `native_arguments` are
// `arguments` as the tools read them (see `tool_arguments` in dispatch.h).
[[nodiscard]] std::expected<ToolFlow, RunError> execute_tool_call(AgentSession& session, const std::string& tool,
                                                                  const zerudur_events::schema::JsonValue& arguments,
                                                                  const nlohmann::json& native_arguments, EventSeq tool_use_seq,
                                                                  const vaziror_ururu::ToolContext& context,
                                                                  const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                                                                  Parking parking);

// Watches the operator's stop for the length of a blocking step: when it fires first, the step's
// child token is cancelled and the stop is remembered as the winner.
class StopWatch {
public:
    StopWatch(const platform::CancellationToken& stop, platform::CancellationToken child)
    {
        m_registration.emplace(stop.on_cancel([this, child] {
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
