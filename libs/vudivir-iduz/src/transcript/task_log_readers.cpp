#include "vudivir_iduz/transcript/task_log_readers.h"

#include "platform/codec/json_writer.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/tool.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>

namespace vudivir_iduz::transcript {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::EventReader;
using state::at_step;
using state::HostResult;

namespace {

// The session's log, or none when the id carries no task id or the task has no log yet.
HostResult<std::optional<EventReader>> open_session_log(const std::filesystem::path& data_dir, std::string_view session_id)
{
    const auto task = zerudur_runtime::factory::session_uuid_from_handle(session_id);
    if (!task)
        return std::optional<EventReader> {};
    const auto path = zerudur_events::store::task_events_db_path(data_dir, *task);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::optional<EventReader> {};
    auto log = KV_TRY_MAP(EventReader::open(path), at_step("open task log reader"));
    return std::optional<EventReader> {std::move(log)};
}

std::int64_t item_seq(const TranscriptItem& item)
{
    std::int64_t seq = 0;
    const auto& id = item.id();
    std::from_chars(id.data(), id.data() + id.size(), seq);
    return seq;
}

TranscriptPage finish_page(std::vector<TranscriptItem> items, std::int64_t window_start)
{
    return TranscriptPage {std::move(items), window_start, window_start > 1};
}

HostResult<TranscriptPage> page_ending_at(
    EventReader& log, std::string_view session_id, std::optional<bool> despawns_on_finish, std::int64_t end)
{
    // Everything before a compaction is out of the conversation the session now carries: the page
    // starts at the marker, however long the stretch after it is.
    const auto compaction = KV_TRY_MAP(log.max_seq_of_kind_up_to("compaction", end), at_step("probe compaction boundary"));
    if (compaction) {
        auto items = KV_TRY(read_transcript_range(log, session_id, despawns_on_finish, *compaction, end));
        const auto start = items.empty() ? *compaction : item_seq(items.front());
        return finish_page(std::move(items), start);
    }
    if (end < 1)
        return finish_page({}, 1);

    std::vector<TranscriptItem> collected;
    std::int64_t upper = end;
    while (true) {
        const auto off = std::max(upper, kTranscriptWindow);
        const auto window_first = off - (kTranscriptWindow - 1);
        auto window = KV_TRY(read_transcript_range(log, session_id, despawns_on_finish, window_first, upper));
        window.insert(window.end(), std::make_move_iterator(collected.begin()), std::make_move_iterator(collected.end()));
        collected = std::move(window);

        if (off == kTranscriptWindow || collected.size() >= kTranscriptPageItems) {
            if (collected.size() > kTranscriptPageItems) {
                collected.erase(collected.begin(), collected.end() - static_cast<std::ptrdiff_t>(kTranscriptPageItems));
                const auto start = item_seq(collected.front());
                return finish_page(std::move(collected), start);
            }
            return finish_page(std::move(collected), window_first);
        }

        // Skip stretches without transcript events: find the newest one below this window and jump
        // to the aligned window that holds it.
        const auto below = off - kTranscriptWindow;
        std::optional<std::int64_t> newest;
        for (const auto& kind : transcript_kinds()) {
            const auto found = KV_TRY_MAP(log.max_seq_of_kind_up_to(kind, below), at_step("probe transcript candidate"));
            if (found && (!newest || *found > *newest))
                newest = found;
        }
        if (!newest)
            return finish_page(std::move(collected), 1);
        upper = below - kTranscriptWindow * ((below - *newest) / kTranscriptWindow);
    }
}

} // namespace

const std::vector<std::string>& transcript_kinds()
{
    static const std::vector<std::string> kinds {"prompt.received", "bus.agent_message", "assistant.text.appended",
        "assistant.thinking.appended", "assistant.interrupted", "turn.failed", "tool.use.appended", "tool.result.appended",
        "tool.result.offloaded", "compaction", "memory.recalled"};
    return kinds;
}

HostResult<std::vector<TranscriptItem>> read_transcript_range(EventReader& log, std::string_view session_id,
    std::optional<bool> despawns_on_finish, std::int64_t first, std::int64_t last)
{
    const auto events = KV_TRY_MAP(log.range(first, last), at_step("read transcript range"));
    const auto label = session_kind_label(session_id, despawns_on_finish);
    std::vector<TranscriptItem> items;
    items.reserve(events.size());
    for (const auto& event : events)
        if (auto item = build_transcript_item(event, label, session_id))
            items.push_back(std::move(*item));
    return items;
}

HostResult<TranscriptPage> read_transcript_tip(
    const std::filesystem::path& data_dir, std::string_view session_id, std::optional<bool> despawns_on_finish)
{
    auto log = KV_TRY(open_session_log(data_dir, session_id));
    if (!log)
        return TranscriptPage {};
    const auto tip = KV_TRY_MAP(log->max_seq(), at_step("transcript tip"));
    if (!tip)
        return TranscriptPage {};
    return page_ending_at(*log, session_id, despawns_on_finish, *tip);
}

HostResult<TranscriptPage> read_transcript_earlier(const std::filesystem::path& data_dir, std::string_view session_id,
    std::optional<bool> despawns_on_finish, std::int64_t before_seq)
{
    if (before_seq <= 1)
        return TranscriptPage {};
    auto log = KV_TRY(open_session_log(data_dir, session_id));
    if (!log)
        return TranscriptPage {};
    return page_ending_at(*log, session_id, despawns_on_finish, before_seq - 1);
}

HostResult<std::vector<SubagentEntry>> read_subagents(const std::filesystem::path& data_dir, std::string_view session_id)
{
    auto log = KV_TRY(open_session_log(data_dir, session_id));
    if (!log)
        return std::vector<SubagentEntry> {};
    static const std::vector<std::string> kinds {"tool.use.appended", "spawn"};
    const auto events = KV_TRY_MAP(log->of_kinds_in_range(kinds, 1, std::numeric_limits<std::int64_t>::max()), at_step("read subagents"));

    struct PendingCall {
        std::int64_t seq;
        std::optional<std::string> agent_type;
    };
    std::optional<PendingCall> pending;
    std::vector<SubagentEntry> entries;
    for (const auto& event : events) {
        if (const auto* use = std::get_if<schema::ToolUseAppended>(&event.payload.value)) {
            if (use->tool != "Agent")
                continue;
            PendingCall call {event.seq, std::nullopt};
            if (const auto* arguments = std::get_if<platform::codec::JsonValue::Object>(&use->args.value)) {
                const auto found = arguments->find("agent_type");
                if (found != arguments->end())
                    if (const auto* text = std::get_if<std::string>(&found->second.value))
                        call.agent_type = *text;
            }
            pending = std::move(call);
        } else if (const auto* spawn = std::get_if<schema::Spawn>(&event.payload.value)) {
            if (spawn->child_role != schema::ChildRole::SubAgent)
                continue;
            if (pending && pending->agent_type)
                entries.push_back(SubagentEntry {*pending->agent_type + "-" + spawn->child_task_id.to_string(),
                    *pending->agent_type, pending->seq});
            pending.reset();
        }
    }
    return entries;
}

std::string encode_transcript_page(const TranscriptPage& page)
{
    std::string text;
    platform::codec::JsonWriter out(text);
    out.raw('{');
    out.key("turns");
    out.raw('[');
    for (std::size_t index = 0; index < page.turns.size(); ++index) {
        if (index > 0)
            out.raw(',');
        out.raw(encode_transcript_item(page.turns[index]));
    }
    out.raw(']');
    out.raw(',');
    out.key("windowStartSeq");
    out.signed_integer(page.window_start_seq);
    out.raw(',');
    out.key("hasEarlier");
    out.boolean(page.has_earlier);
    out.raw('}');
    return text;
}

std::string encode_subagent_entry(const SubagentEntry& entry)
{
    std::string text;
    platform::codec::JsonWriter out(text);
    out.raw('{');
    out.key("handle");
    out.string(entry.handle);
    out.raw(',');
    out.key("agentType");
    out.string(entry.agent_type);
    out.raw(',');
    out.key("toolCallSeq");
    out.signed_integer(entry.tool_call_seq);
    out.raw('}');
    return text;
}

} // namespace vudivir_iduz::transcript
