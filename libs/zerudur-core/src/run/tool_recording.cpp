#include "run/tool_recording.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "vaziror_ururu/exec/bash_tool.h"
#include "run/appends.h"
#include "run/model_call/model_call.h"
#include "run/steps/turn_input.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/schema/tool.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <utility>

namespace zerudur_core::run {

namespace schema = zerudur_events::schema;
using schema::JsonValue;
using vaziror_ururu::ToolCallError;
using vaziror_ururu::ToolCallErrorKind;
using vaziror_ururu::ToolContext;
using vaziror_ururu::ToolOutput;

namespace {

ToolFlow flow_continue() { return ToolFlow {ToolFlow::Continue {}}; }
ToolFlow flow_stopped() { return ToolFlow {ToolFlow::Stopped {}}; }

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
void add_follow_up_events(std::vector<schema::EventPayload>& events, const ToolOutput& output)
{
    if (output.file_change.has_value()) {
        const auto& change = *output.file_change;
        schema::FileChanged changed {.path = change.path.string(), .prev_hash = {}, .next_hash = {}, .kind = schema::FileChangeKind::Removed};
        if (const auto* written = std::get_if<vaziror_ururu::WrittenChange>(&change.change)) {
            changed.prev_hash = written->previous.value_or(schema::Digest32 {});
            changed.next_hash = written->current;
            changed.kind = written->previous.has_value() ? schema::FileChangeKind::Modified : schema::FileChangeKind::Created;
        }
        events.emplace_back(std::move(changed));
    }
    if (output.todos.has_value()) {
        schema::TodoWritten written;
        for (const auto& item : *output.todos)
            written.items.push_back(schema::TodoItem {.content = item.content, .status = todo_status_of(item.status), .active_form = item.active_form});
        events.emplace_back(std::move(written));
    }
    if (output.design_document_opened)
        events.emplace_back(schema::DesignDocumentOpened {});
    if (output.revealed_node.has_value())
        events.emplace_back(schema::DesignNodeRevealed {.id = *output.revealed_node});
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
    // A head that ends inside a character loses just that character's bytes.
    if (const std::size_t cut = platform::cut_utf8_tail_length(bytes); cut > 0 && valid + cut == bytes.size()) {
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

// The one result of a call whose output a tool spilled to a file: its head stays in the log, the
// whole file moves to the offload store (before the event is stored, so the event never points at a
// missing blob).
struct SpilledResult {
    schema::EventPayload event;
    std::string head;
};

std::expected<SpilledResult, RunError> spilled_result_event(AgentSession& session, EventSeq caused_by, const vaziror_ururu::exec::OutputFile& spilled,
                                                            std::optional<std::string> failure_status)
{
    std::string head = read_output_head(spilled.path);
    const auto log_folder = session.components.writer.path().parent_path();
    auto offload = zerudur_events::offload::offload_tool_result(log_folder, spilled.path, spilled.length);
    if (!offload.has_value())
        return std::unexpected(RunError::from_offload(offload.error()));
    schema::EventPayload event {schema::ToolResultOffloaded {
        .caused_by = caused_by,
        .offload = std::move(*offload),
        .status = tool_status_of(std::move(failure_status)),
        .result_inline_head = head,
    }};
    return SpilledResult {.event = std::move(event), .head = std::move(head)};
}

// Records what a call that ran returned: its result, the session fields it carries, its follow-up
// events, the enricher's material and the context texts for the model. The events go to the log in
// one transaction, so a crash never leaves a result without the `file.changed` or `todo.written` it
// implies; the enricher's messages are queued only once they are stored.
std::expected<void, RunError> record_tool_output(AgentSession& session, const std::string& tool, const JsonValue& arguments,
                                                 EventSeq tool_use_seq, const ToolContext& context, const ToolOutput& output,
                                                 const platform::CancellationToken& cancel)
{
    std::string hook_context;
    if (session.components.hooks)
        hook_context = session.components.hooks->post_tool_use(tool, arguments, context, output, cancel);

    std::optional<std::string> stale_notice = build_stale_read_notice(session, output);
    apply_tool_side_effects(session, output);

    std::vector<schema::EventPayload> events;
    std::string result_text;
    if (auto spilled = vaziror_ururu::exec::spilled_output_file(output)) {
        SpilledResult result = KV_TRY(spilled_result_event(session, tool_use_seq, *spilled, output.error));
        events.push_back(std::move(result.event));
        result_text = std::move(result.head);
    } else {
        events.push_back(KV_TRY(result_text_event(session, tool_use_seq, output.text, output.error)));
        result_text = output.text;
    }
    add_follow_up_events(events, output);

    // An output that hands over a handoff text is followed by a boundary, not by more material.
    std::optional<model_call::Enrichment> enrichment;
    if (!output.compaction_note.has_value()) {
        const model_call::EnrichmentPoint point {.kind = model_call::EnrichmentPointKind::ToolFinished, .flag = false, .text = std::move(result_text)};
        enrichment = steps::ask_session_enricher(session, point, nullptr);
        if (enrichment.has_value())
            for (auto& event : std::exchange(enrichment->events, {}))
                events.push_back(std::move(event));
    }

    add_injected_context(events, tool_use_seq, output.skill_note.value_or(std::string()));
    add_injected_context(events, tool_use_seq, std::move(hook_context));
    add_injected_context(events, tool_use_seq, stale_notice.value_or(std::string()));
    KV_TRY(append_session_events(session, std::move(events)));
    if (enrichment.has_value())
        (void)model_call::queue_enrichment_messages(*enrichment, session.state.pending_injections);
    return {};
}

} // namespace

std::string run_failure_hooks(AgentSession& session, std::string_view tool, const JsonValue& arguments, const ToolContext& context,
                              std::string_view failure, const platform::CancellationToken& cancel)
{
    if (!session.components.hooks)
        return {};
    return session.components.hooks->post_tool_use_failure(tool, arguments, context, failure, cancel);
}

std::string format_unknown_tool_message(std::string_view tool, const std::vector<std::string>& tool_names)
{
    if (tool_names.empty())
        return fmt::format("unknown tool: {} — this session exposes no tools", tool);
    return fmt::format("unknown tool: {}. Available tools: {}", tool, fmt::join(tool_names, ", "));
}

std::expected<ToolFlow, RunError> execute_tool_call(AgentSession& session, const std::string& tool, const JsonValue& arguments,
                                                    const nlohmann::json& native_arguments, EventSeq tool_use_seq, const ToolContext& context,
                                                    const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                                                    Parking parking)
{
    auto child = cancel.child();
    StopWatch watch(stop, child);
    vaziror_ururu::ToolResult result = session.components.tools->call(tool, native_arguments, context, child);
    const bool stopped = watch.stop_won();

    if (result.has_value()) {
        KV_TRY(record_tool_output(session, tool, arguments, tool_use_seq, context, *result, cancel));
        return stopped ? flow_stopped() : flow_continue();
    }

    const ToolCallError& error = result.error();
    switch (error.kind) {
    case ToolCallErrorKind::Cancelled:
        if (stopped) {
            KV_TRY(append_status_result(session, tool_use_seq, std::string(kStoppedBeforeCompletionText), kStatusStopped));
            return flow_stopped();
        }
        if (cancel.is_cancelled())
            return ToolFlow {ToolFlow::Cancelled {}};
        break;
    case ToolCallErrorKind::Escalated:
        return session.components.steps->file_escalation(
            session, tool_use_seq, HumanEscalation {HumanEscalation::AgentEscalation {.summary = error.message.empty() ? error.tool : error.message}},
            std::nullopt, parking);
    case ToolCallErrorKind::QuestionsPosed:
        if (error.count == 0) {
            KV_TRY(append_status_result(session, tool_use_seq, std::string(kEmptyQuestionsText), kStatusEmptyQuestions));
            return flow_continue();
        }
        return session.components.steps->post_questions(session, tool_use_seq, error);
    case ToolCallErrorKind::UnknownTool:
        KV_TRY(append_status_result(session, tool_use_seq, format_unknown_tool_message(tool, session.components.tool_names),
                                  kStatusDispatchError));
        return stopped ? flow_stopped() : flow_continue();
    default:
        break;
    }
    // Bad arguments and every other failure to run: the model reads the error and may try again.
    const std::string failure_text = error.to_string();
    std::string hook_context = run_failure_hooks(session, tool, arguments, context, failure_text, cancel);
    KV_TRY(append_refused_result(session, tool_use_seq, failure_text, kStatusDispatchError, std::move(hook_context)));
    return stopped ? flow_stopped() : flow_continue();
}

std::expected<EventSeq, RunError> append_status_result(AgentSession& session, EventSeq caused_by, std::string text, std::string_view status)
{
    return append_result_text(session, caused_by, std::move(text), std::string(status));
}

std::expected<void, RunError> append_refused_result(AgentSession& session, EventSeq caused_by, std::string text, std::string_view status,
                                                    std::string hook_context)
{
    std::vector<schema::EventPayload> events;
    events.push_back(KV_TRY(result_text_event(session, caused_by, std::move(text), std::string(status))));
    add_injected_context(events, caused_by, std::move(hook_context));
    KV_TRY(append_session_events(session, std::move(events)));
    return {};
}

std::expected<EventSeq, RunError> append_result_text(AgentSession& session, EventSeq caused_by, std::string text,
                                                     std::optional<std::string> failure_status)
{
    auto event = KV_TRY(result_text_event(session, caused_by, std::move(text), std::move(failure_status)));
    return append_session_event(session, std::move(event));
}

std::expected<schema::EventPayload, RunError> result_text_event(AgentSession& session, EventSeq caused_by, std::string text,
                                                                std::optional<std::string> failure_status)
{
    schema::ToolStatus status = tool_status_of(std::move(failure_status));
    if (text.size() <= schema::kInlineToolResultMaxBytes)
        return schema::EventPayload {schema::ToolResultAppended {.caused_by = caused_by, .result_inline = std::move(text), .status = std::move(status)}};

    const auto log_folder = session.components.writer.path().parent_path();
    auto offload = zerudur_events::offload::write_offload_blob(
        log_folder, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    if (!offload.has_value())
        return std::unexpected(RunError::from_offload(offload.error()));
    const std::string_view window(text.data(), schema::kInlineToolResultMaxBytes);
    std::string head(window.substr(0, platform::valid_utf8_prefix_length(window)));
    return schema::EventPayload {schema::ToolResultOffloaded {
        .caused_by = caused_by,
        .offload = std::move(*offload),
        .status = std::move(status),
        .result_inline_head = std::move(head),
    }};
}

void add_injected_context(std::vector<schema::EventPayload>& events, EventSeq caused_by, std::string text)
{
    if (!text.empty())
        events.emplace_back(schema::ContextInjected {.caused_by = caused_by, .text = std::move(text)});
}

std::expected<void, RunError> append_injected_context(AgentSession& session, EventSeq caused_by, std::string text)
{
    if (text.empty())
        return {};
    KV_TRY(append_session_event(session, schema::ContextInjected {.caused_by = caused_by, .text = std::move(text)}));
    return {};
}

} // namespace zerudur_core::run
