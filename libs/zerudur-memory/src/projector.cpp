#include "zerudur_memory/projector.h"

#include "platform/blake3.h"
#include "platform/codec/json_value.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

#include <algorithm>
#include <array>
#include <map>

namespace zerudur_memory {

namespace schema = zerudur_events::schema;

namespace {

constexpr std::array<std::string_view, 6> kKindTexts = {"prompt", "thinking", "text", "tool_call", "outbound_send",
                                                         "agent_message"};
constexpr std::array<std::string_view, 7> kExcludedTools = {"Write", "Skill", "Edit", "Read", "Grep", "Glob",
                                                             "InspectLog"};

bool passes_tool_test(std::string_view tool)
{
    return tool == "MCP" || tool == "Agent" || tool == "WebFetch" || tool == "WebSearch" || tool.starts_with("mcp_")
        || tool.find("MCP") != std::string_view::npos;
}

std::string_view status_word(const schema::ToolStatus& status)
{
    return std::holds_alternative<schema::ToolStatus::Ok>(status.value) ? "ok" : "err";
}

struct ToolUse {
    std::string tool;
    std::size_t args_length = 0;
};

ShortRow base_row(const ProjectionContext& context, const ProjectableEvent& event, ShortRowKind kind, std::string content)
{
    return ShortRow {
        .source_event_seq = event.seq,
        .content = std::move(content),
        .prompt_source = std::nullopt,
        .scope = context.scope,
        .session_id = context.session_id,
        .actor_role = event.actor_role,
        .source_event_log = context.source_event_log,
        .chunk_ordinal = 0,
        .created_at = context.now,
        .event_ts = event.created_at,
        .kind = kind,
    };
}

// Chunks of at most the estimate limit, never splitting a character.
std::vector<std::string_view> split_prompt(std::string_view body)
{
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t ascii = 0;
    std::size_t other = 0;
    std::size_t offset = 0;
    while (offset < body.size()) {
        const auto scalar = platform::decode_utf8_lossy(body.substr(offset));
        const std::size_t width = std::max<std::size_t>(scalar.length, 1);
        const bool is_ascii = scalar.code_point <= 0x7F;
        const std::size_t next_ascii = ascii + (is_ascii ? 1 : 0);
        const std::size_t next_other = other + (is_ascii ? 0 : 1);
        const std::size_t estimate = next_other + (next_ascii + 3) / 4;
        if (offset > start && estimate > kPromptChunkEstimate) {
            chunks.push_back(body.substr(start, offset - start));
            start = offset;
            ascii = is_ascii ? 1 : 0;
            other = is_ascii ? 0 : 1;
        } else {
            ascii = next_ascii;
            other = next_other;
        }
        offset += width;
    }
    if (offset > start)
        chunks.push_back(body.substr(start, offset - start));
    return chunks;
}

bool ends_with_uuid(std::string_view text)
{
    if (text.size() < 37 || text[text.size() - 37] != '-')
        return false;
    return platform::parse_uuid(text.substr(text.size() - 36)).has_value();
}

} // namespace

std::string_view short_row_kind_text(ShortRowKind kind)
{
    return kKindTexts.at(static_cast<std::size_t>(kind));
}

std::size_t prompt_size_estimate(std::string_view text)
{
    std::size_t ascii = 0;
    std::size_t other = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto scalar = platform::decode_utf8_lossy(text.substr(offset));
        (scalar.code_point <= 0x7F ? ascii : other) += 1;
        offset += std::max<std::size_t>(scalar.length, 1);
    }
    return other + (ascii + 3) / 4;
}

std::array<std::uint8_t, 32> content_hash(std::string_view content)
{
    const auto digest = platform::blake3_hash(content);
    std::array<std::uint8_t, 32> bytes {};
    std::copy(digest.begin(), digest.end(), bytes.begin());
    return bytes;
}

std::string event_actor_role(const zerudur_events::reader::StoredEvent& event)
{
    if (const auto* prompt = std::get_if<schema::PromptReceived>(&event.payload.value)) {
        if (std::holds_alternative<schema::PromptSource::Operator>(prompt->source.value))
            return "operator";
        if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&prompt->source.value))
            return std::string(schema::slug(agent->role));
    }
    std::string_view actor = event.actor_id;
    if (ends_with_uuid(actor))
        actor.remove_suffix(37);
    return std::string(actor);
}

ProjectableEvent to_projectable_event(const zerudur_events::reader::StoredEvent& event)
{
    return ProjectableEvent {
        .payload = event.payload,
        .actor = event.actor_id,
        .actor_role = event_actor_role(event),
        .seq = static_cast<std::int64_t>(event.seq),
        .created_at = event.created_at,
    };
}

ProjectedRows project_event_to_short_rows(const ProjectionContext& context, std::span<const ProjectableEvent> events)
{
    ProjectedRows out;
    std::map<std::int64_t, ToolUse> tool_uses;
    for (const auto& event : events) {
        const auto* use = std::get_if<schema::ToolUseAppended>(&event.payload.value);
        if (!use)
            continue;
        if (std::find(kExcludedTools.begin(), kExcludedTools.end(), use->tool) != kExcludedTools.end())
            continue;
        tool_uses[event.seq] = ToolUse {.tool = use->tool, .args_length = platform::codec::to_json_text(use->args).size()};
    }

    auto tool_row = [&](const ProjectableEvent& event, const ToolUse& use, std::string_view status, const std::string& detail) {
        out.rows.push_back(base_row(context, event, ShortRowKind::ToolCall,
                                    use.tool + " · args_len=" + std::to_string(use.args_length) + " · status="
                                        + std::string(status) + " · " + detail));
    };

    for (const auto& event : events) {
        const auto& payload = event.payload.value;
        if (const auto* prompt = std::get_if<schema::PromptReceived>(&payload)) {
            if (std::holds_alternative<schema::PromptSource::Zerudur>(prompt->source.value))
                continue;
            const std::string source = prompt->source.to_actor_id();
            const bool from_operator = std::holds_alternative<schema::PromptSource::Operator>(prompt->source.value);
            std::vector<std::string_view> chunks;
            if (from_operator && prompt_size_estimate(prompt->body) > kPromptChunkEstimate)
                chunks = split_prompt(prompt->body);
            else
                chunks.push_back(prompt->body);
            const std::size_t first = out.rows.size();
            for (std::size_t ordinal = 0; ordinal < chunks.size(); ++ordinal) {
                auto row = base_row(context, event, ShortRowKind::Prompt, std::string(chunks[ordinal]));
                row.prompt_source = source;
                row.chunk_ordinal = static_cast<std::int64_t>(ordinal);
                out.rows.push_back(std::move(row));
            }
            for (std::size_t ordinal = 1; chunks.size() >= 2 && ordinal < chunks.size(); ++ordinal)
                out.relations.push_back(RowRelation {
                    .from = RowRef {RowRef::Index {first + ordinal}},
                    .to = RowRef {RowRef::Index {first}},
                    .relation = "chunk_of",
                    .created_at = context.now,
                });
        } else if (const auto* thinking = std::get_if<schema::AssistantThinkingAppended>(&payload)) {
            if (!thinking->headline)
                out.rows.push_back(base_row(context, event, ShortRowKind::Thinking, thinking->content));
        } else if (const auto* text = std::get_if<schema::AssistantTextAppended>(&payload)) {
            out.rows.push_back(base_row(context, event, ShortRowKind::Text, text->content));
        } else if (std::holds_alternative<schema::AgentMessage>(payload) || std::holds_alternative<schema::OutboundSend>(payload)) {
            const bool inbound = std::holds_alternative<schema::AgentMessage>(payload);
            const auto& message = inbound ? std::get<schema::AgentMessage>(payload).message
                                          : std::get<schema::OutboundSend>(payload).message;
            if (message.origin == schema::BusOrigin::Zerudur)
                continue;
            out.rows.push_back(base_row(context, event, inbound ? ShortRowKind::AgentMessage : ShortRowKind::OutboundSend,
                                        message.body));
            if (message.reply_to)
                out.relations.push_back(RowRelation {
                    .from = RowRef {RowRef::Seq {event.seq}},
                    .to = RowRef {RowRef::Seq {static_cast<std::int64_t>(*message.reply_to)}},
                    .relation = "replies_to",
                    .created_at = context.now,
                });
        } else if (const auto* result = std::get_if<schema::ToolResultAppended>(&payload)) {
            const auto use = tool_uses.find(static_cast<std::int64_t>(result->caused_by));
            if (use == tool_uses.end())
                continue;
            const auto status = status_word(result->status);
            if (use->second.tool == "Agent") {
                if (auto summary = extract_memory_summary(result->result_inline)) {
                    out.rows.push_back(base_row(context, event, ShortRowKind::ToolCall,
                                                "Agent · status=" + std::string(status) + " · summary=" + *summary));
                    continue;
                }
            }
            if (passes_tool_test(use->second.tool))
                tool_row(event, use->second, status, "result=" + result->result_inline);
        } else if (const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&payload)) {
            const auto use = tool_uses.find(static_cast<std::int64_t>(offloaded->caused_by));
            if (use == tool_uses.end() || !passes_tool_test(use->second.tool))
                continue;
            tool_row(event, use->second, status_word(offloaded->status),
                     "offload=" + offloaded->offload.offload_ref + " · size=" + std::to_string(offloaded->offload.size_bytes)
                         + " · preview=" + offloaded->offload.preview);
        }
    }
    return out;
}

std::expected<std::vector<ProjectableEvent>, MemoryError> load_evicted_events(zerudur_events::reader::EventReader& reader,
                                                                              std::span<const std::int64_t> seqs)
{
    std::vector<ProjectableEvent> events;
    std::vector<std::int64_t> missing;
    for (const auto seq : seqs) {
        if (seq < 0) {
            missing.push_back(seq);
            continue;
        }
        auto event = reader.event_at(static_cast<zerudur_events::EventSeq>(seq));
        if (!event)
            return std::unexpected(MemoryError::event_log(event.error().to_string()));
        if (!*event)
            missing.push_back(seq);
        else
            events.push_back(to_projectable_event(**event));
    }
    if (!missing.empty())
        return std::unexpected(MemoryError::compaction_missing_seqs(std::move(missing)));
    return events;
}

std::expected<std::vector<ShortRow>, MemoryError> project_single_event(zerudur_events::reader::EventReader& reader,
                                                                       const zerudur_events::reader::StoredEvent& event,
                                                                       const ProjectionContext& context)
{
    std::vector<ProjectableEvent> input;
    std::optional<zerudur_events::EventSeq> caused_by;
    if (const auto* result = std::get_if<schema::ToolResultAppended>(&event.payload.value))
        caused_by = result->caused_by;
    else if (const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&event.payload.value))
        caused_by = offloaded->caused_by;
    if (caused_by) {
        auto call = reader.event_at(*caused_by);
        if (!call)
            return std::unexpected(MemoryError::event_log(call.error().to_string()));
        if (*call)
            input.push_back(to_projectable_event(**call));
    }
    input.push_back(to_projectable_event(event));
    return project_event_to_short_rows(context, input).rows;
}

std::string wrap_memory_summary(std::string_view summary)
{
    return "<memory_summary>\n" + std::string(summary) + "\n</memory_summary>";
}

std::optional<std::string> extract_memory_summary(std::string_view text)
{
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    constexpr std::string_view kOpen = "<memory_summary>";
    constexpr std::string_view kClose = "</memory_summary>";
    const auto open = lowered.find(kOpen);
    if (open == std::string::npos)
        return std::nullopt;
    const auto body = open + kOpen.size();
    const auto close = lowered.find(kClose, body);
    if (close == std::string::npos)
        return std::nullopt;
    return std::string(platform::trim_unicode_whitespace(text.substr(body, close - body)));
}

} // namespace zerudur_memory
