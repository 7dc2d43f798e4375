#include "zerudur_core/model/transcript.h"

#include "platform/time.h"
#include "platform/try.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

namespace zerudur_core::model {

namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;
using zerudur_events::EventStoreError;
using zerudur_events::reader::EventReader;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr EventSeq kLastSeq = std::numeric_limits<EventSeq>::max();

std::string time_text(std::int64_t epoch_micros)
{
    return platform::utc_text_from_micros(epoch_micros);
}

std::optional<std::string> describe_operator_design_event(const schema::EventPayload& payload)
{
    if (const auto* removed = std::get_if<schema::DesignNodeRemoved>(&payload.value))
        return "The operator removed the design node '" + removed->id + "' and everything beneath it — reason: " + removed->reason;
    if (const auto* ratified = std::get_if<schema::DesignNodeRatified>(&payload.value))
        return "The operator ratified the design node '" + ratified->id + "' — accepted as stated.";
    if (const auto* risk = std::get_if<schema::DesignRiskAcknowledged>(&payload.value))
        return "The operator acknowledged the risk on design node '" + risk->id + "' — accepted; proceed despite it.";
    if (const auto* edited = std::get_if<schema::DesignNodeEdited>(&payload.value)) {
        std::vector<std::string> changes;
        if (edited->title)
            changes.push_back("new title: " + *edited->title);
        if (edited->body)
            changes.push_back("new body: " + *edited->body);
        if (changes.empty())
            return "The operator edited the design node '" + edited->id + "' (no fields changed).";
        std::string joined = changes.front();
        for (std::size_t index = 1; index < changes.size(); ++index)
            joined += "; " + changes[index];
        return "The operator edited the design node '" + edited->id + "' — " + joined + ".";
    }
    if (const auto* attached = std::get_if<schema::DesignNoteAttached>(&payload.value))
        return "The operator attached a note to the design node '" + attached->id + "': " + attached->note;
    if (const auto* note_edited = std::get_if<schema::DesignNoteEdited>(&payload.value))
        return "The operator edited the note on design node '" + note_edited->id + "': " + note_edited->text;
    if (const auto* note_removed = std::get_if<schema::DesignNoteRemoved>(&payload.value))
        return "The operator removed a note from the design node '" + note_removed->id + "'";
    return std::nullopt;
}

bool is_operator_design_event(const schema::EventPayload& payload)
{
    return payload.is<schema::DesignNodeRemoved>() || payload.is<schema::DesignNodeRatified>() || payload.is<schema::DesignRiskAcknowledged>()
        || payload.is<schema::DesignNodeEdited>() || payload.is<schema::DesignNoteAttached>() || payload.is<schema::DesignNoteEdited>()
        || payload.is<schema::DesignNoteRemoved>();
}

struct PendingTurn {
    std::string text;
    std::vector<ToolCall> calls;
    std::optional<JsonValue> reasoning;
};

} // namespace

// The fold's state between events. Its maps are keyed by the seq of a `tool.use.appended`. A tool
// result's injected context is kept apart and joined to it only when the transcript is written, so a
// `context.injected` folded after its result still lands on it.
class TranscriptFold {
public:
    explicit TranscriptFold(std::string own_handle)
        : m_own_handle(std::move(own_handle))
    {
    }

    std::expected<void, ProjectionError> feed(const StoredEvent& event)
    {
        if (!m_started) {
            m_started = true;
            if (const auto* compaction = std::get_if<schema::Compaction>(&event.payload.value)) {
                if (!compaction->frame_head.empty())
                    m_output.push_back(Entry {plain_message(ChatRole::User, compaction->frame_head)});
                if (!compaction->frame_handoff_text.empty())
                    m_output.push_back(Entry {plain_message(
                        ChatRole::User, std::string(kHandoffLead) + "\n\n" + compaction->frame_handoff_text + "\n\nContinue.")});
            }
        }
        if (const auto* injected = std::get_if<schema::ContextInjected>(&event.payload.value))
            m_injected[injected->caused_by].push_back(injected->text);
        return fold(event);
    }

    // The transcript as it stands: the system message, everything folded, and the open turn closed
    // as the end of the log closes it. The fold itself is left as it was.
    Transcript finish(std::string_view system_text) const
    {
        TranscriptFold closed = *this;
        KV_TRY(closed.flush());
        std::vector<ChatMessage> messages;
        messages.reserve(closed.m_output.size() + 1);
        messages.push_back(plain_message(ChatRole::System, std::string(system_text)));
        for (Entry& entry : closed.m_output)
            messages.push_back(closed.render(std::move(entry)));
        return messages;
    }

private:
    // One message of the transcript; a tool result names the call whose injected context follows it.
    struct Entry {
        ChatMessage message;
        std::optional<EventSeq> injected_for {};
    };

    ChatMessage render(Entry entry) const
    {
        if (!entry.injected_for.has_value())
            return std::move(entry.message);
        const auto injected = m_injected.find(*entry.injected_for);
        if (injected == m_injected.end())
            return std::move(entry.message);
        std::string joined;
        for (const std::string& text : injected->second)
            joined += (joined.empty() ? "" : "\n\n") + text;
        std::get<TextContent>(entry.message.content).text += "\n\n" + std::string(kInjectedContextMarker) + "\n" + joined;
        return std::move(entry.message);
    }

    std::expected<void, ProjectionError> fold(const StoredEvent& event)
    {
        const auto& payload = event.payload.value;
        if (std::holds_alternative<schema::Compaction>(payload))
            return flush();
        if (const auto* use = std::get_if<schema::ToolUseAppended>(&payload)) {
            ensure_pending().calls.push_back(ToolCall {.id = use->call_id, .name = use->tool, .args = use->args});
            m_call_of_use[event.seq] = use->call_id;
            m_time_of_use[event.seq] = event.created_at;
            return {};
        }
        if (const auto* result = std::get_if<schema::ToolResultAppended>(&payload)) {
            buffer_result(result->caused_by, result->result_inline, event.created_at);
            return {};
        }
        if (const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&payload)) {
            const std::string_view head = platform::utf8_prefix_on_boundary(offloaded->result_inline_head, kTranscriptResultCapBytes);
            const std::string shown = std::to_string(head.size());
            buffer_result(offloaded->caused_by,
                          std::string(head) + "\n\n[showing first " + shown + " of " + std::to_string(offloaded->offload.size_bytes)
                              + " bytes — call Retrieve with offload_ref \"" + offloaded->offload.offload_ref + "\" from offset " + shown
                              + " for the rest]",
                          event.created_at, Cap::AlreadyCapped);
            return {};
        }
        if (const auto* prompt = std::get_if<schema::PromptReceived>(&payload)) {
            KV_TRY(flush());
            m_output.push_back(Entry {plain_message(ChatRole::User, "From: " + prompt->source.label() + "\nTime: "
                                                                        + time_text(prompt->sent_at_epoch_micros.value_or(event.created_at)) + "\n"
                                                                        + prompt->body)});
            return {};
        }
        if (std::holds_alternative<schema::AssistantThinkingAppended>(payload)) {
            if (!m_buffered.empty())
                KV_TRY(flush());
            return {};
        }
        if (const auto* text = std::get_if<schema::AssistantTextAppended>(&payload)) {
            if (!m_buffered.empty())
                KV_TRY(flush());
            ensure_pending().text += text->content;
            return {};
        }
        if (const auto* details = std::get_if<schema::AssistantReasoningDetails>(&payload)) {
            ensure_pending().reasoning = details->details;
            return {};
        }
        if (const auto* interrupted = std::get_if<schema::AssistantInterrupted>(&payload)) {
            KV_TRY(flush());
            m_output.push_back(Entry {plain_message(ChatRole::User, "Time: " + time_text(event.created_at) + "\n[Your turn was interrupted ("
                                                                        + interrupted->reason
                                                                        + "). If a response was in progress above, it may be incomplete.]")});
            return {};
        }
        if (const auto* mail = std::get_if<schema::AgentMessage>(&payload)) {
            if (event.actor_id == m_own_handle)
                return {};
            return defer(plain_message(ChatRole::User, bus_message_text(event, mail->message)));
        }
        if (const auto* recalled = std::get_if<schema::MemoryRecalled>(&payload)) {
            for (const std::string& line : recalled->lines)
                KV_TRY(defer(plain_message(ChatRole::User, line)));
            return {};
        }
        if (const auto* freed = std::get_if<schema::FileFreed>(&payload))
            return defer(plain_message(ChatRole::User, "The file `" + freed->path
                                                           + "` you were waiting to edit is now yours — go ahead and make your edit."));
        if (const auto* contended = std::get_if<schema::ClaimContended>(&payload))
            return defer(plain_message(ChatRole::User, "`" + contended->waiter + "` is blocked waiting to edit `" + contended->path
                                                           + "`, which you currently hold the claim on. When you are finished with it, call "
                                                             "`ReleaseClaim` to hand it over. Keep working as you were — there is no need to "
                                                             "rush."));
        if (is_operator_design_event(event.payload) && event.actor_id == "operator") {
            if (auto description = describe_operator_design_event(event.payload))
                return defer(plain_message(ChatRole::User, "Time: " + time_text(event.created_at) + "\n[design canvas] " + *description));
        }
        return {};
    }

    std::string bus_message_text(const StoredEvent& event, const schema::BusMessage& message) const
    {
        std::string sender = event.actor_id + ", " + std::string(schema::slug(message.sender_role));
        if (message.relation)
            sender += ", " + std::string(bus_relation_name(*message.relation));
        return "[seq " + std::to_string(event.seq) + " · automatic message from " + schema::derive_agent_handle(event.actor_id) + " ("
            + sender + ") to " + schema::audience_list_phrase(message.audience) + " — relayed by the zerudur, not from the user]\n"
            + message.body;
    }

    enum class Cap : std::uint8_t { Inline, AlreadyCapped };

    void buffer_result(EventSeq use_seq, std::string_view inline_text, std::int64_t created_at, Cap cap = Cap::Inline)
    {
        const auto call = m_call_of_use.find(use_seq);
        // The use lies before the window: its result has nothing to answer here.
        if (call == m_call_of_use.end())
            return;
        std::string body;
        if (cap == Cap::Inline && inline_text.size() > kTranscriptResultCapBytes)
            body = std::string(platform::utf8_prefix_on_boundary(inline_text, kTranscriptResultCapBytes)) + "\n[truncated at 50 KiB; inspect the tool result caused by seq "
                + std::to_string(use_seq) + " for the full legacy value]";
        else
            body = std::string(inline_text);
        const std::int64_t used_at = m_time_of_use.at(use_seq);
        const std::int64_t elapsed = created_at > used_at ? created_at - used_at : 0;
        m_buffered.push_back(Entry {tool_result_message(call->second, "Time: " + time_text(created_at) + " (elapsed " + format_elapsed_micros(elapsed)
                                                                          + ")\n" + body),
                                    use_seq});
    }

    PendingTurn& ensure_pending()
    {
        if (!m_pending)
            m_pending.emplace();
        return *m_pending;
    }

    bool answered(const ToolCall& call) const
    {
        return std::any_of(m_buffered.begin(), m_buffered.end(), [&](const Entry& result) { return result.message.tool_call_id == call.id; });
    }

    std::expected<void, ProjectionError> defer(ChatMessage message)
    {
        if (m_pending && !m_pending->calls.empty()
            && (m_buffered.empty() || std::any_of(m_pending->calls.begin(), m_pending->calls.end(), [&](const ToolCall& call) { return !answered(call); }))) {
            m_deferred.push_back(Entry {std::move(message)});
            return {};
        }
        KV_TRY(flush());
        m_output.push_back(Entry {std::move(message)});
        return {};
    }

    std::expected<void, ProjectionError> flush()
    {
        std::optional<PendingTurn> pending = std::exchange(m_pending, std::nullopt);
        if (!pending || (pending->text.empty() && pending->calls.empty())) {
            if (!m_buffered.empty()) {
                std::vector<std::string> call_ids;
                for (const Entry& result : m_buffered)
                    call_ids.push_back(result.message.tool_call_id.value_or(""));
                return std::unexpected(ProjectionError::orphan_tool_results(std::move(call_ids)));
            }
            move_deferred();
            return {};
        }
        m_output.push_back(Entry {assistant_message(pending->text, pending->calls, std::move(pending->reasoning))});
        for (const ToolCall& call : pending->calls)
            if (!answered(call))
                m_buffered.push_back(Entry {tool_result_message(call.id, std::string(kInterruptedCallPlaceholder))});
        // Results first in arrival order, then a placeholder for each call left unanswered.
        for (Entry& result : m_buffered)
            m_output.push_back(std::move(result));
        m_buffered.clear();
        move_deferred();
        return {};
    }

    void move_deferred()
    {
        for (Entry& message : m_deferred)
            m_output.push_back(std::move(message));
        m_deferred.clear();
    }

    std::string m_own_handle;
    bool m_started = false;
    std::vector<Entry> m_output;
    std::optional<PendingTurn> m_pending;
    std::vector<Entry> m_buffered;
    std::vector<Entry> m_deferred;
    std::unordered_map<EventSeq, std::string> m_call_of_use;
    std::unordered_map<EventSeq, std::int64_t> m_time_of_use;
    std::unordered_map<EventSeq, std::vector<std::string>> m_injected;
};

std::string format_elapsed_micros(std::int64_t elapsed_micros)
{
    const std::int64_t micros = std::max<std::int64_t>(elapsed_micros, 0);
    if (micros <= 999'999)
        return std::to_string(micros / 1000) + "ms";
    if (micros <= 59'999'999)
        return std::to_string(micros / 1'000'000) + "." + std::to_string(micros / 100'000 % 10) + "s";
    const std::int64_t seconds = micros / 1'000'000;
    const std::int64_t remainder = seconds % 60;
    return std::to_string(seconds / 60) + "m" + (remainder < 10 ? "0" : "") + std::to_string(remainder) + "s";
}

Transcript project_messages(std::span<const StoredEvent> events, std::string_view system_text, std::string_view own_handle)
{
    TranscriptFold fold {std::string(own_handle)};
    for (const StoredEvent& event : events)
        KV_TRY(fold.feed(event));
    return fold.finish(system_text);
}

TranscriptProjector::TranscriptProjector(std::string own_handle)
    : m_own_handle(std::move(own_handle))
{
}

TranscriptProjector::~TranscriptProjector() = default;
TranscriptProjector::TranscriptProjector(TranscriptProjector&&) noexcept = default;
TranscriptProjector& TranscriptProjector::operator=(TranscriptProjector&&) noexcept = default;

std::expected<void, ProjectionError> TranscriptProjector::restart_at(EventReader& reader, EventSeq bound)
{
    const auto compactions = KV_TRY_MAP(reader.of_kind_up_to("compaction", bound, 1), ProjectionError::event_log);
    const EventSeq start = compactions.empty() ? 0 : compactions.front().seq;
    const auto events = KV_TRY_MAP(reader.range(start, bound), ProjectionError::event_log);
    auto fold = std::make_unique<TranscriptFold>(m_own_handle);
    for (const StoredEvent& event : events)
        KV_TRY(fold->feed(event));
    m_fold = std::move(fold);
    m_projected_through = bound;
    return {};
}

std::expected<void, ProjectionError> TranscriptProjector::extend(EventReader& reader, EventSeq bound)
{
    // A fold left half-way by an error is never extended: it starts again from the window's start.
    if (!m_fold || bound < m_projected_through) {
        m_fold.reset();
        return restart_at(reader, bound);
    }
    if (bound == m_projected_through)
        return {};
    auto events = KV_TRY_MAP(reader.range(m_projected_through + 1, bound), ProjectionError::event_log);
    // A new boundary starts a new window: the fold begins again at the newest compaction.
    const auto newest_boundary = std::find_if(events.rbegin(), events.rend(), [](const StoredEvent& event) {
        return std::holds_alternative<schema::Compaction>(event.payload.value);
    });
    auto first = events.begin();
    if (newest_boundary != events.rend()) {
        m_fold = std::make_unique<TranscriptFold>(m_own_handle);
        first = std::prev(newest_boundary.base());
    }
    auto fold = std::move(m_fold);
    for (auto event = first; event != events.end(); ++event)
        KV_TRY(fold->feed(*event));
    m_fold = std::move(fold);
    m_projected_through = bound;
    return {};
}

Transcript TranscriptProjector::messages(std::string_view system_text) const
{
    if (!m_fold)
        return TranscriptFold(m_own_handle).finish(system_text);
    return m_fold->finish(system_text);
}

Transcript project_messages_since_compaction(EventReader& reader, std::string_view system_text, std::string_view own_handle)
{
    const auto latest = KV_TRY_MAP(read_latest_compaction(reader), ProjectionError::event_log);
    const auto events = KV_TRY_MAP(reader.range(latest.value_or(0), kLastSeq), ProjectionError::event_log);
    return project_messages(events, system_text, own_handle);
}

Transcript project_messages_up_to(EventReader& reader, std::string_view system_text, std::string_view own_handle, EventSeq bound)
{
    const auto compactions = KV_TRY_MAP(reader.of_kind_up_to("compaction", bound, 1), ProjectionError::event_log);
    const EventSeq start = compactions.empty() ? 0 : compactions.front().seq;
    const auto events = KV_TRY_MAP(reader.range(start, bound), ProjectionError::event_log);
    return project_messages(events, system_text, own_handle);
}

std::expected<std::optional<EventSeq>, EventStoreError> read_latest_compaction(EventReader& reader)
{
    const auto latest = KV_TRY(reader.latest_of_kind("compaction"));
    if (!latest)
        return std::nullopt;
    return latest->seq;
}

namespace {

// The newest `todo.written` with its list, or nothing when none was written.
std::expected<std::optional<std::pair<std::int64_t, std::vector<schema::TodoItem>>>, ProjectionError> read_latest_todo(EventReader& reader)
{
    auto latest = KV_TRY_MAP(reader.latest_of_kind("todo.written"), ProjectionError::event_log);
    if (!latest)
        return std::nullopt;
    auto* written = std::get_if<schema::TodoWritten>(&latest->payload.value);
    if (written == nullptr)
        return std::unexpected(ProjectionError::todo_decode_mismatch(latest->seq));
    return std::pair {latest->created_at, std::move(written->items)};
}

} // namespace

std::expected<std::vector<schema::TodoItem>, ProjectionError> read_latest_todo_list(EventReader& reader)
{
    auto latest = KV_TRY(read_latest_todo(reader));
    if (!latest)
        return std::vector<schema::TodoItem> {};
    return std::move(latest->second);
}

std::expected<TodoStatus, ProjectionError> read_latest_todo_status(EventReader& reader)
{
    const auto latest = KV_TRY(read_latest_todo(reader));
    if (!latest)
        return TodoStatus {};
    return TodoStatus {.written_at = latest->first, .empty = latest->second.empty()};
}

std::expected<std::string, EventStoreError> read_latest_workflow_phase(EventReader& reader,
                                                                        const std::map<std::string, std::string, std::less<>>& phase_texts)
{
    if (phase_texts.empty())
        return std::string {};
    const auto latest = KV_TRY(reader.latest_of_kind("workflow.phase.entered"));
    if (!latest)
        return std::string {};
    const auto* entered = std::get_if<schema::WorkflowPhaseEntered>(&latest->payload.value);
    if (entered == nullptr)
        return std::string {};
    const auto text = phase_texts.find(entered->phase);
    return text == phase_texts.end() ? std::string {} : text->second;
}

std::string join_system_text(std::string_view base, std::string_view extra, std::string_view phase)
{
    std::string text(base);
    if (!extra.empty())
        text.append("\n\n").append(extra);
    if (!phase.empty())
        text.append("\n\n").append(phase);
    return text;
}

std::string_view bus_relation_name(schema::BusRelation relation)
{
    switch (relation) {
    case schema::BusRelation::DirectSupervisor:
        return "direct-supervisor";
    case schema::BusRelation::OrganizationalAncestor:
        return "organizational-ancestor";
    case schema::BusRelation::Dispatcher:
        return "dispatcher";
    case schema::BusRelation::DirectReport:
        return "direct-report";
    case schema::BusRelation::Descendant:
        return "descendant";
    case schema::BusRelation::Delegate:
        return "delegate";
    case schema::BusRelation::Peer:
        return "peer";
    }
    return "peer";
}

} // namespace zerudur_core::model
