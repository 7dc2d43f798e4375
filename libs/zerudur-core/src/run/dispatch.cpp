#include "zerudur_core/run/dispatch.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "zerudur_core/run/appends.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/schema/tool.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <span>
#include <utility>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;
using schema::JsonValue;
using vaziror_ururu::PermissionSubject;
using vaziror_ururu::ToolCallError;
using vaziror_ururu::ToolCallErrorKind;
using vaziror_ururu::ToolContext;
using vaziror_ururu::ToolOutput;

namespace {

constexpr std::string_view kDeferredTemplate
    = "Deferred: `{}` is currently editing `{}`. Your interest is recorded — you'll be handed the file automatically when it frees (and "
      "woken if you've gone idle). Do other useful work if you have any; if not, it is fine to stop and wait — don't invent busywork, "
      "the hand-off is guaranteed.";

ToolFlow flow_continue() { return ToolFlow {ToolFlow::Continue {}}; }
ToolFlow flow_stopped() { return ToolFlow {ToolFlow::Stopped {}}; }

// Tool arguments cross from the log's JSON value to the tools' JSON library as canonical text.
nlohmann::json to_nlohmann(const JsonValue& value)
{
    auto parsed = nlohmann::json::parse(schema::to_json_text(value), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

bool changes_worktree(const PermissionSubject& subject)
{
    return std::holds_alternative<vaziror_ururu::subject::WritePaths>(subject)
        || std::holds_alternative<vaziror_ururu::subject::DeletePaths>(subject)
        || std::holds_alternative<vaziror_ururu::subject::RewindApply>(subject)
        || std::holds_alternative<vaziror_ururu::subject::Described>(subject);
}

// The command a descriptive subject carries, trimmed; none when absent or blank.
std::optional<std::string> command_action(const PermissionSubject& subject)
{
    const auto* described = std::get_if<vaziror_ururu::subject::Described>(&subject);
    if (described == nullptr)
        return std::nullopt;
    const auto* command = std::get_if<vaziror_ururu::subject::CommandDetail>(&described->detail);
    if (command == nullptr)
        return std::nullopt;
    const auto trimmed = platform::trim_unicode_whitespace(command->command);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<schema::EscalationFloor> floor_of(std::optional<gate::ApprovalRank> rank)
{
    if (!rank.has_value())
        return std::nullopt;
    switch (*rank) {
    case gate::ApprovalRank::Leader:
        return schema::EscalationFloor::Leader;
    case gate::ApprovalRank::Orchestrator:
        return schema::EscalationFloor::Orchestrator;
    case gate::ApprovalRank::Operator:
        return schema::EscalationFloor::Operator;
    }
    return std::nullopt;
}

// Streams a running call's output to the observers, keyed by the call's recorded seq.
class ObserverOutputSink final : public vaziror_ururu::ToolOutputSink {
public:
    ObserverOutputSink(std::shared_ptr<model_call::ObserverSink> sink, EventSeq tool_use_seq)
        : m_sink(std::move(sink))
        , m_tool_use_seq(tool_use_seq)
    {
    }
    void emit(std::string_view, std::string_view chunk) override { m_sink->tool_output_delta(m_tool_use_seq, chunk); }

private:
    std::shared_ptr<model_call::ObserverSink> m_sink;
    EventSeq m_tool_use_seq;
};

ToolContext build_tool_context(AgentSession& session)
{
    const auto& components = session.components;
    ToolContext context;
    context.cwd = components.working_directory;
    context.workspace_root = components.workspace_root;
    context.staging_dir = zerudur_events::offload::offload_staging_dir(components.writer.path().parent_path());
    context.session_handle = components.session_handle;
    context.event_log = std::make_shared<const zerudur_events::writer::EventWriterHandle>(components.writer);
    context.used = session.state.context.used_tokens;
    context.window = resolve_context_window(session);
    return context;
}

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

std::expected<EventSeq, RunError> append_gate_result(AgentSession& session, EventSeq caused_by, std::string text, std::string_view status)
{
    return append_result_text(session, caused_by, std::move(text), std::string(status));
}

std::string run_failure_hooks(AgentSession& session, std::string_view tool, const JsonValue& arguments, const ToolContext& context,
                              std::string_view failure, const platform::CancellationToken& cancel)
{
    if (!session.components.hooks)
        return {};
    return session.components.hooks->post_tool_use_failure(tool, arguments, context, failure, cancel);
}

std::expected<ToolFlow, RunError> file_escalation(AgentSession& session, EventSeq tool_use_seq, HumanEscalation escalation,
                                                  std::optional<gate::ApprovalRank> floor, const StopToken& stop)
{
    return session.components.steps->file_escalation(session, tool_use_seq, std::move(escalation), floor, stop);
}

// Records what a call that ran left behind: the file it changed (and the session's read records).
std::expected<void, RunError> record_side_effects(AgentSession& session, const ToolOutput& output)
{
    if (output.observed_file.has_value())
        session.state.read_files[output.observed_file->path.string()] = output.observed_file->digest;
    if (!output.file_change.has_value())
        return {};
    const auto& change = *output.file_change;
    schema::FileChanged changed {.path = change.path.string(), .prev_hash = {}, .next_hash = {}, .kind = schema::FileChangeKind::Removed};
    if (const auto* written = std::get_if<vaziror_ururu::WrittenChange>(&change.change)) {
        changed.prev_hash = written->previous.value_or(schema::Digest32 {});
        changed.next_hash = written->current;
        changed.kind = written->previous.has_value() ? schema::FileChangeKind::Modified : schema::FileChangeKind::Created;
        session.state.read_files[changed.path] = written->current;
    } else {
        session.state.read_files.erase(changed.path);
    }
    KV_TRY(append_session_event(session, std::move(changed)));
    return {};
}

// Runs a call every gate let through and records its one result.
std::expected<ToolFlow, RunError> execute_tool_call(AgentSession& session, const std::string& tool, const JsonValue& arguments,
                                                    EventSeq tool_use_seq, const ToolContext& context,
                                                    const platform::CancellationToken& cancel, const StopToken& stop)
{
    const nlohmann::json native_arguments = to_nlohmann(arguments);
    auto child = cancel.child();
    StopWatch watch(stop, child);
    vaziror_ururu::ToolResult result = session.components.tools->call(tool, native_arguments, context, stop.has_value() ? child : cancel);
    const bool stopped = watch.stop_won();

    if (result.has_value()) {
        const ToolOutput& output = *result;
        std::optional<std::string> failure;
        if (output.error.has_value())
            failure = *output.error;
        KV_TRY(append_result_text(session, tool_use_seq, output.text, std::move(failure)));
        KV_TRY(record_side_effects(session, output));
        std::string context_text;
        if (session.components.hooks)
            context_text = session.components.hooks->post_tool_use(tool, arguments, context, output, cancel);
        KV_TRY(append_injected_context(session, tool_use_seq, std::move(context_text)));
        return stopped ? flow_stopped() : flow_continue();
    }

    const ToolCallError& error = result.error();
    switch (error.kind) {
    case ToolCallErrorKind::Cancelled:
        if (stopped) {
            KV_TRY(append_gate_result(session, tool_use_seq, std::string(kStoppedBeforeCompletionText), kStatusStopped));
            return flow_stopped();
        }
        if (cancel.is_cancelled())
            return ToolFlow {ToolFlow::Cancelled {}};
        break;
    case ToolCallErrorKind::Escalated:
        return file_escalation(session, tool_use_seq,
                               HumanEscalation {HumanEscalation::AgentEscalation {.summary = error.message.empty() ? error.tool : error.message}},
                               std::nullopt, stop);
    case ToolCallErrorKind::QuestionsPosed:
        if (error.count == 0) {
            KV_TRY(append_gate_result(session, tool_use_seq, std::string(kEmptyQuestionsText), kStatusEmptyQuestions));
            return flow_continue();
        }
        return session.components.steps->post_questions(session, tool_use_seq, error);
    case ToolCallErrorKind::UnknownTool:
        KV_TRY(append_gate_result(session, tool_use_seq, format_unknown_tool_message(tool, session.components.tool_names),
                                  kStatusDispatchError));
        return stopped ? flow_stopped() : flow_continue();
    default:
        break;
    }
    // Bad arguments and every other failure to run: the model reads the error and may try again.
    const std::string failure_text = error.to_string();
    KV_TRY(append_gate_result(session, tool_use_seq, failure_text, kStatusDispatchError));
    KV_TRY(append_injected_context(session, tool_use_seq, run_failure_hooks(session, tool, arguments, context, failure_text, cancel)));
    return stopped ? flow_stopped() : flow_continue();
}

std::expected<ToolFlow, RunError> dispatch_one(AgentSession& session, const model::ToolCall& call, const platform::CancellationToken& cancel,
                                               const StopToken& stop)
{
    auto& components = session.components;
    ToolContext context = build_tool_context(session);

    if (!components.tools->has_tool(call.name)) {
        const EventSeq seq = KV_TRY(append_session_event(session, schema::ToolUseAppended {.tool = call.name, .call_id = call.id, .args = call.args}));
        KV_TRY(append_gate_result(session, seq, format_unknown_tool_message(call.name, components.tool_names), kStatusToolNotAvailable));
        return flow_continue();
    }

    JsonValue arguments = call.args;
    PreToolUseOutcome hook_outcome;
    if (components.hooks) {
        auto child = cancel.child();
        StopWatch watch(stop, child);
        hook_outcome = components.hooks->pre_tool_use(call.name, arguments, context, child);
        // The chain is always awaited to its end; a stop that fired meanwhile still wins.
        if (watch.stop_won())
            return flow_stopped();
    }
    if (hook_outcome.replacement_arguments.has_value())
        arguments = std::move(*hook_outcome.replacement_arguments);

    const EventSeq seq = KV_TRY(append_session_event(session, schema::ToolUseAppended {.tool = call.name, .call_id = call.id, .args = arguments}));
    if (components.observer_sink)
        context = std::move(context).with_output_sink(std::make_shared<ObserverOutputSink>(components.observer_sink, seq), std::to_string(seq));
    KV_TRY(append_injected_context(session, seq, std::move(hook_outcome.context_text)));
    if (hook_outcome.block_reason.has_value()) {
        KV_TRY(append_gate_result(session, seq, fmt::format("Blocked by hook: {}", *hook_outcome.block_reason), kStatusBlockedByHook));
        return flow_continue();
    }

    const nlohmann::json native_arguments = to_nlohmann(arguments);
    const PermissionSubject subject = components.tools->permission_subject(call.name, native_arguments);

    auto read_before = KV_TRY(components.steps->check_read_before(session, subject, stop));
    if (const auto* refused = std::get_if<ReadBeforeRefused>(&read_before)) {
        KV_TRY(append_gate_result(session, seq, refused->text, refused->status));
        return flow_continue();
    }
    if (std::holds_alternative<ReadBeforeStopped>(read_before)) {
        KV_TRY(append_gate_result(session, seq, std::string(kStoppedBeforeCompletionText), kStatusStopped));
        return flow_stopped();
    }

    const gate::GateCall gate_call {
        .tool_name = call.name,
        .subject = subject,
        .arguments = native_arguments,
        .context = context,
        .actor = components.gate_actor,
        .mcp_entry = nullptr,
        .source = gate::pending_source::EventLog {.reader = components.gate_reader},
    };
    std::optional<gate::GateDecision> decision = components.gate->judge_call(gate_call).wait(model_call::stop_observed(stop));
    if (!decision.has_value()) {
        KV_TRY(append_gate_result(session, seq, std::string(kStoppedBeforeCompletionText), kStatusStopped));
        return flow_stopped();
    }

    if (std::holds_alternative<gate::decision::Allow>(*decision)) {
        session.state.consecutive_automode_blocks = 0;
        if (changes_worktree(subject))
            session.state.changed_worktree = true;
        return execute_tool_call(session, call.name, arguments, seq, context, cancel, stop);
    }
    if (const auto* deny = std::get_if<gate::decision::Deny>(&*decision)) {
        if (deny->by_classifier) {
            auto tripped = bump_automode_block_counters(session.state.consecutive_automode_blocks, session.state.total_automode_blocks);
            if (tripped.has_value()) {
                HumanEscalation escalation {HumanEscalation::GatedAction {
                    .tool = call.name,
                    .summary = fmt::format("auto-mode safety blocked {} actions; pausing for review. Latest block: {}", *tripped, deny->reason),
                    .basis_fingerprint = deny->basis_fingerprint,
                    .action = command_action(subject),
                }};
                return file_escalation(session, seq, std::move(escalation), std::nullopt, stop);
            }
        }
        std::string hook_context = run_failure_hooks(session, call.name, arguments, context, deny->reason, cancel);
        KV_TRY(append_gate_result(session, seq, fmt::format("Permission denied: {}", deny->reason), kStatusPermissionDenied));
        KV_TRY(append_injected_context(session, seq, std::move(hook_context)));
        return flow_continue();
    }
    if (const auto* escalate = std::get_if<gate::decision::Escalate>(&*decision)) {
        HumanEscalation escalation;
        if (const auto floor = floor_of(escalate->floor))
            escalation.value = HumanEscalation::ReservedAction {.tool = call.name, .reason = escalate->text, .floor = *floor, .action = command_action(subject)};
        else
            escalation.value = HumanEscalation::GatedAction {.tool = call.name, .summary = escalate->text, .basis_fingerprint = std::nullopt, .action = command_action(subject)};
        return file_escalation(session, seq, std::move(escalation), escalate->floor, stop);
    }
    const auto& defer = std::get<gate::decision::Defer>(*decision);
    if (!defer.path.empty() && components.claims_callback)
        components.claims_callback->wait_for_file(defer.holder, defer.path);
    const std::string deferred_text = fmt::format(fmt::runtime(kDeferredTemplate), defer.holder, defer.path);
    std::string hook_context = run_failure_hooks(session, call.name, arguments, context, deferred_text, cancel);
    KV_TRY(append_gate_result(session, seq, deferred_text, kStatusDeferred));
    KV_TRY(append_injected_context(session, seq, std::move(hook_context)));
    return flow_continue();
}

} // namespace

std::expected<ToolFlow, RunError> dispatch_tool_calls(AgentSession& session, const std::vector<model::ToolCall>& calls,
                                                      const platform::CancellationToken& cancel, const StopToken& stop)
{
    for (const auto& call : calls) {
        // A stop seen here leaves this call and every later one unrecorded.
        if (stop.has_value() && stop->is_cancelled())
            return flow_stopped();
        ToolFlow flow = KV_TRY(dispatch_one(session, call, cancel, stop));
        if (!flow.is<ToolFlow::Continue>())
            return flow;
    }
    return flow_continue();
}

std::string format_unknown_tool_message(std::string_view tool, const std::vector<std::string>& tool_names)
{
    if (tool_names.empty())
        return fmt::format("unknown tool: {} — this session exposes no tools", tool);
    return fmt::format("unknown tool: {}. Available tools: {}", tool, fmt::join(tool_names, ", "));
}

std::optional<std::string> bump_automode_block_counters(std::uint32_t& consecutive, std::uint32_t& total)
{
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    consecutive = consecutive == kMax ? kMax : consecutive + 1;
    total = total == kMax ? kMax : total + 1;
    std::optional<std::string> tripped;
    if (consecutive >= kConsecutiveBlockLimit) {
        consecutive = 0;
        tripped = fmt::format("{} consecutive", kConsecutiveBlockLimit);
    }
    if (total >= kTotalBlockLimit) {
        total = 0;
        if (!tripped.has_value())
            tripped = fmt::format("{} total", kTotalBlockLimit);
    }
    return tripped;
}

std::expected<EventSeq, RunError> append_result_text(AgentSession& session, EventSeq caused_by, std::string text,
                                                     std::optional<std::string> failure_status)
{
    schema::ToolStatus status {schema::ToolStatus::Ok {}};
    if (failure_status.has_value())
        status.value = schema::ToolStatus::Failed {.reason = std::move(*failure_status)};
    if (text.size() <= schema::kInlineToolResultMaxBytes)
        return append_session_event(session, schema::ToolResultAppended {.caused_by = caused_by, .result_inline = std::move(text), .status = std::move(status)});

    const auto log_folder = session.components.writer.path().parent_path();
    auto offload = zerudur_events::offload::write_offload_blob(
        log_folder, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    if (!offload.has_value())
        return std::unexpected(RunError::from_event_log(zerudur_events::EventStoreError::from_io(offload.error())));
    const std::string_view window(text.data(), schema::kInlineToolResultMaxBytes);
    std::string head(window.substr(0, platform::valid_utf8_prefix_length(window)));
    return append_session_event(session, schema::ToolResultOffloaded {
                                             .caused_by = caused_by,
                                             .offload = std::move(*offload),
                                             .status = std::move(status),
                                             .result_inline_head = std::move(head),
                                         });
}

std::expected<void, RunError> append_injected_context(AgentSession& session, EventSeq caused_by, std::string text)
{
    if (text.empty())
        return {};
    KV_TRY(append_session_event(session, schema::ContextInjected {.caused_by = caused_by, .text = std::move(text)}));
    return {};
}

} // namespace zerudur_core::run
