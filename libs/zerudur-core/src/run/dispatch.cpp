#include "zerudur_core/run/dispatch.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "vaziror_ururu/exec/bash_tool.h"
#include "zerudur_core/run/appends.h"
#include "zerudur_core/run/steps/turn_input.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/schema/tool.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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

} // namespace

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

namespace {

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

} // namespace

ToolContext build_tool_context(AgentSession& session)
{
    const auto& components = session.components;
    ToolContext context;
    context.cwd = components.working_directory;
    context.workspace_root = components.workspace_root;
    context.staging_dir = zerudur_events::offload::offload_staging_dir(components.writer.path().parent_path());
    context.session_handle = components.session_handle;
    context.used = session.state.context.used_tokens;
    context.window = resolve_context_window(session);
    return context;
}

namespace {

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

// The notice for a call that changed a file the session read, computed before the read records take
// the change in: the file was deleted, or someone else changed it since the session last saw it.
std::optional<std::string> build_stale_read_notice(const AgentSession& session, const ToolOutput& output)
{
    if (!output.file_change.has_value())
        return std::nullopt;
    const auto& records = session.state.read_files;
    const auto& change = *output.file_change;
    const auto recorded = records.find(change.path.string());
    if (recorded == records.end())
        return std::nullopt;
    const auto* written = std::get_if<vaziror_ururu::WrittenChange>(&change.change);
    if (written == nullptr)
        return fmt::format("{} has been deleted and no longer exists in the workspace — disregard the earlier contents you read.",
                           change.path.string());
    if (written->previous.has_value() && *written->previous == recorded->second)
        return std::nullopt;
    return fmt::format("{} was changed by another agent or an external change since you last read it — re-read if your edit depends on the "
                       "rest of it.",
                       change.path.string());
}

// Copies the session fields a finished call's output carries into the record: the read records,
// the working directory, the pending handoff text and the child-report slots.
void apply_tool_side_effects(AgentSession& session, const ToolOutput& output)
{
    auto& state = session.state;
    if (output.observed_file.has_value())
        state.read_files[output.observed_file->path.string()] = output.observed_file->digest;
    if (output.file_change.has_value()) {
        const auto& change = *output.file_change;
        if (const auto* written = std::get_if<vaziror_ururu::WrittenChange>(&change.change))
            state.read_files[change.path.string()] = written->current;
        else
            state.read_files.erase(change.path.string());
    }
    if (auto directory = vaziror_ururu::exec::new_working_directory(output))
        session.components.working_directory = std::move(*directory);
    if (output.compaction_note.has_value())
        state.pending_handoff = *output.compaction_note;
    if (output.memory_summary.has_value())
        state.child_summary = *output.memory_summary;
    if (output.workflow_verdict.has_value())
        state.child_reports = *output.workflow_verdict;
}

schema::TodoStatus todo_status_of(std::string_view status)
{
    if (status == "in_progress")
        return schema::TodoStatus::InProgress;
    if (status == "completed")
        return schema::TodoStatus::Completed;
    return schema::TodoStatus::Pending;
}

// The follow-up events of a call's output, in their fixed order, each only when present.
std::expected<void, RunError> append_follow_up_events(AgentSession& session, const ToolOutput& output)
{
    if (output.file_change.has_value()) {
        const auto& change = *output.file_change;
        schema::FileChanged changed {.path = change.path.string(), .prev_hash = {}, .next_hash = {}, .kind = schema::FileChangeKind::Removed};
        if (const auto* written = std::get_if<vaziror_ururu::WrittenChange>(&change.change)) {
            changed.prev_hash = written->previous.value_or(schema::Digest32 {});
            changed.next_hash = written->current;
            changed.kind = written->previous.has_value() ? schema::FileChangeKind::Modified : schema::FileChangeKind::Created;
        }
        KV_TRY(append_session_event(session, std::move(changed)));
    }
    if (output.todos.has_value()) {
        schema::TodoWritten written;
        for (const auto& item : *output.todos)
            written.items.push_back(schema::TodoItem {.content = item.content, .status = todo_status_of(item.status), .active_form = item.active_form});
        KV_TRY(append_session_event(session, std::move(written)));
    }
    if (output.design_document_opened)
        KV_TRY(append_session_event(session, schema::DesignDocumentOpened {}));
    if (output.revealed_node.has_value())
        KV_TRY(append_session_event(session, schema::DesignNodeRevealed {.id = *output.revealed_node}));
    return {};
}

// The end of a character cut off by the end of what was read: a lead byte and fewer continuation
// bytes than it announces.
bool is_cut_character(std::string_view tail)
{
    if (tail.empty() || tail.size() > 3)
        return false;
    const auto lead = static_cast<unsigned char>(tail.front());
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length == 0 || tail.size() >= length)
        return false;
    for (std::size_t index = 1; index < tail.size(); ++index)
        if ((static_cast<unsigned char>(tail[index]) & 0xC0) != 0x80)
            return false;
    return true;
}

// The head of a spilled output file: at most the inline limit from its start, as UTF-8. A file that
// cannot be read gives an empty head; its offload decides whether the call can be recorded.
std::string read_output_head(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes(schema::kInlineToolResultMaxBytes, '\0');
    std::size_t filled = 0;
    bool failed = false;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            failed = true;
            break;
        }
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    ::close(fd);
    if (failed)
        return {};
    bytes.resize(filled);
    const std::size_t valid = platform::valid_utf8_prefix_length(bytes);
    if (valid == bytes.size())
        return bytes;
    if (is_cut_character(std::string_view(bytes).substr(valid))) {
        bytes.resize(valid);
        return bytes;
    }
    std::string decoded = platform::utf8_lossy(bytes);
    if (decoded.size() <= schema::kInlineToolResultMaxBytes)
        return decoded;
    const std::string_view window(decoded.data(), schema::kInlineToolResultMaxBytes);
    decoded.resize(platform::valid_utf8_prefix_length(window));
    return decoded;
}

schema::ToolStatus tool_status_of(std::optional<std::string> failure_status)
{
    if (failure_status.has_value())
        return schema::ToolStatus {schema::ToolStatus::Failed {.reason = std::move(*failure_status)}};
    return schema::ToolStatus {schema::ToolStatus::Ok {}};
}

// Appends the one result of a call whose output a tool spilled to a file: its head stays in the log,
// the whole file moves to the offload store. Returns the head.
std::expected<std::string, RunError> append_spilled_result(AgentSession& session, EventSeq caused_by,
                                                           const vaziror_ururu::exec::OutputFile& spilled,
                                                           std::optional<std::string> failure_status)
{
    std::string head = read_output_head(spilled.path);
    const auto log_folder = session.components.writer.path().parent_path();
    auto offload = zerudur_events::offload::offload_tool_result(log_folder, spilled.path, spilled.length);
    if (!offload.has_value())
        return std::unexpected(RunError::from_event_log(zerudur_events::EventStoreError::from_io(offload.error())));
    KV_TRY(append_session_event(session, schema::ToolResultOffloaded {
                                             .caused_by = caused_by,
                                             .offload = std::move(*offload),
                                             .status = tool_status_of(std::move(failure_status)),
                                             .result_inline_head = head,
                                         }));
    return head;
}

// Records what a call that ran returned: its result, the session fields it carries, its follow-up
// events, the enricher's material and the context texts for the model.
std::expected<void, RunError> record_tool_output(AgentSession& session, const std::string& tool, const JsonValue& arguments,
                                                 EventSeq tool_use_seq, const ToolContext& context, const ToolOutput& output,
                                                 const platform::CancellationToken& cancel)
{
    std::string hook_context;
    if (session.components.hooks)
        hook_context = session.components.hooks->post_tool_use(tool, arguments, context, output, cancel);

    std::optional<std::string> stale_notice = build_stale_read_notice(session, output);
    apply_tool_side_effects(session, output);

    std::string result_text;
    if (auto spilled = vaziror_ururu::exec::spilled_output_file(output)) {
        result_text = KV_TRY(append_spilled_result(session, tool_use_seq, *spilled, output.error));
    } else {
        KV_TRY(append_result_text(session, tool_use_seq, output.text, output.error));
        result_text = output.text;
    }
    KV_TRY(append_follow_up_events(session, output));

    // An output that hands over a handoff text is followed by a boundary, not by more material.
    if (!output.compaction_note.has_value()) {
        const model_call::EnrichmentPoint point {.kind = model_call::EnrichmentPointKind::ToolFinished, .flag = false, .text = std::move(result_text)};
        KV_TRY(steps::consult_session_enricher(session, point, nullptr));
    }

    KV_TRY(append_injected_context(session, tool_use_seq, output.skill_note.value_or(std::string())));
    KV_TRY(append_injected_context(session, tool_use_seq, std::move(hook_context)));
    KV_TRY(append_injected_context(session, tool_use_seq, stale_notice.value_or(std::string())));
    return {};
}

// Runs a call every gate let through and records its one result.
} // namespace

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
        KV_TRY(record_tool_output(session, tool, arguments, tool_use_seq, context, *result, cancel));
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

namespace {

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
        if (const auto floor = gate::escalation_floor_of(escalate->floor))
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
