#include "zerudur_core/run/steps/frame_window_bands.h"

#include "platform/time.h"
#include "zerudur_core/model/transcript.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/schema/tool.h"
#include "platform/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <span>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr std::string_view kCompactToolName = "Compact";
constexpr std::size_t kRecentToolCallCount = 5;
// H, M and the three line breaks around the handoff: what a carried input note costs besides the
// handoff and the input themselves.
constexpr std::size_t kCarriedInputOverhead = kCarriedInputHeader.size() + kCarriedInputMarker.size() + 3;
static_assert(kCarriedInputOverhead == 193);

std::string join_parts(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

std::string expectation_text(const schema::Expected& expected)
{
    std::string text;
    switch (expected.kind) {
    case schema::ExpectedKind::None:
        return {};
    case schema::ExpectedKind::Ack:
        text = "expects: an acknowledgement";
        break;
    case schema::ExpectedKind::Answer:
        text = "expects: an answer";
        break;
    }
    if (expected.detail.has_value())
        text += " — " + *expected.detail;
    return text;
}

std::string reference_text(const schema::ArtifactRef& reference)
{
    if (const auto* path = std::get_if<schema::ArtifactRef::Path>(&reference.value))
        return "file: " + path->path;
    const auto& offload = std::get<schema::ArtifactRef::Offload>(reference.value).offload;
    return fmt::format("offloaded content ({} bytes) — preview: {}", offload.size_bytes, offload.preview);
}

} // namespace

std::string render_time_identity_bands(std::string_view identity, std::int64_t now_epoch_micros)
{
    std::vector<std::string> parts;
    if (now_epoch_micros >= 1)
        parts.push_back("## Time\n" + platform::utc_text_from_micros(now_epoch_micros));
    if (!identity.empty())
        parts.push_back("## Identity\n" + std::string(identity));
    return join_parts(parts, "\n\n");
}

std::string render_inbox_entry(const InboxEntry& entry)
{
    const schema::BusMessage& message = entry.message;
    std::string from = schema::derive_agent_handle(entry.sender) + " (" + entry.sender + ", " + std::string(schema::slug(message.sender_role));
    if (message.relation.has_value())
        from += ", " + std::string(model::bus_relation_name(*message.relation));
    from += ")";
    const std::string time = message.sent_at_epoch_micros >= 1 ? " · " + platform::utc_text_from_micros(message.sent_at_epoch_micros) : "";
    std::string text = fmt::format("- [seq {}] {} to {}{}\n  {}", entry.seq, from, schema::audience_list_phrase(message.audience), time, message.body);
    if (const std::string expects = expectation_text(message.expected); !expects.empty())
        text += "\n  " + expects;
    for (const schema::ArtifactRef& reference : message.references)
        text += "\n  → " + reference_text(reference);
    return text;
}

std::optional<std::string> render_inbox_band(const InboxSnapshot& inbox)
{
    if (inbox.governing_directives.empty() && inbox.peer_threads.empty())
        return std::nullopt;
    std::vector<std::string> parts {"## Inbox"};
    if (!inbox.governing_directives.empty()) {
        std::string section = "### Governing directives";
        for (const InboxEntry& entry : inbox.governing_directives)
            section += "\n" + render_inbox_entry(entry);
        parts.push_back(std::move(section));
    }
    if (!inbox.peer_threads.empty()) {
        std::string section = "### Peer threads";
        for (const InboxEntry& entry : inbox.peer_threads) {
            section += "\n" + render_inbox_entry(entry);
            section += entry.reply.has_value() ? "\n  reply: " + *entry.reply : std::string("\n  unanswered");
        }
        parts.push_back(std::move(section));
    }
    return join_parts(parts, "\n\n");
}

std::string render_todo_band(const std::vector<schema::TodoItem>& items)
{
    std::string text = "## Current todo list\n";
    for (const schema::TodoItem& item : items) {
        switch (item.status) {
        case schema::TodoStatus::Pending:
            text += "- [ ] " + item.content + "\n";
            break;
        case schema::TodoStatus::InProgress:
            text += "- [~] " + item.active_form + "\n";
            break;
        case schema::TodoStatus::Completed:
            text += "- [x] " + item.content + "\n";
            break;
        }
    }
    return text;
}

std::vector<RecentToolCall> collect_recent_tool_calls(std::span<const StoredEvent> window)
{
    std::vector<RecentToolCall> calls;
    for (auto event = window.rbegin(); event != window.rend() && calls.size() < kRecentToolCallCount; ++event) {
        const auto* use = std::get_if<schema::ToolUseAppended>(&event->payload.value);
        if (use == nullptr || use->tool == kCompactToolName)
            continue;
        calls.push_back(RecentToolCall {.tool = use->tool, .arguments = use->args});
    }
    std::reverse(calls.begin(), calls.end());
    return calls;
}

std::optional<std::string> render_recent_tool_calls_band(const std::vector<RecentToolCall>& calls)
{
    if (calls.empty())
        return std::nullopt;
    std::string text = "## Recent tool calls\nYour last tool calls before this compaction — names and full arguments; results omitted "
                       "(recover them from the log):";
    for (std::size_t index = 0; index < calls.size(); ++index)
        text += fmt::format("\n{}. {} {}", index + 1, calls[index].tool, schema::to_json_text(calls[index].arguments));
    return text;
}

std::vector<OffloadedResult> collect_offloaded_results(std::span<const StoredEvent> window)
{
    std::map<EventSeq, const schema::ToolUseAppended*> uses;
    std::vector<OffloadedResult> results;
    for (const StoredEvent& event : window) {
        if (const auto* use = std::get_if<schema::ToolUseAppended>(&event.payload.value)) {
            uses[event.seq] = use;
            continue;
        }
        const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&event.payload.value);
        if (offloaded == nullptr || !std::holds_alternative<schema::ToolStatus::Ok>(offloaded->status.value))
            continue;
        OffloadedResult result {.offload_ref = offloaded->offload.offload_ref, .size_bytes = offloaded->offload.size_bytes};
        if (const auto use = uses.find(offloaded->caused_by); use != uses.end()) {
            result.tool = use->second->tool;
            result.arguments = use->second->args;
        }
        // A result re-read into the window again stands once, where it last appeared.
        std::erase_if(results, [&](const OffloadedResult& earlier) { return earlier.offload_ref == result.offload_ref; });
        results.push_back(std::move(result));
    }
    return results;
}

std::optional<std::string> render_resources_band(const std::vector<OffloadedResult>& results)
{
    if (results.empty())
        return std::nullopt;
    std::string text = "## Resources\nLarge tool results offloaded from the context window just compacted. The full content is still "
                       "stored; re-read it with Retrieve(offload_ref) instead of re-running the call:";
    for (std::size_t index = 0; index < results.size(); ++index) {
        const OffloadedResult& result = results[index];
        const std::string prefix = result.tool.empty() ? std::string() : result.tool + " " + schema::to_json_text(result.arguments) + " — ";
        text += fmt::format("\n{}. {}{} bytes — offload_ref {}", index + 1, prefix, result.size_bytes, result.offload_ref);
    }
    return text;
}

std::uint32_t tokens_of_bytes(std::uint64_t bytes)
{
    const std::uint64_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

bool is_compaction_due(std::uint32_t used_tokens, std::uint32_t context_window, double compaction_ratio)
{
    if (context_window == 0 || !(compaction_ratio > 0.0))
        return false;
    return static_cast<double>(used_tokens) >= std::min(compaction_ratio, 1.0) * static_cast<double>(context_window);
}

std::uint64_t compute_handoff_text_budget(std::uint32_t context_window, std::uint64_t committed_a, std::uint64_t committed_b,
                                          double compaction_ratio)
{
    std::uint64_t allowance = 0;
    if (context_window == 0) {
        allowance = 0;
    } else if (compaction_ratio > 0.0) {
        // The smallest token count that reaches the threshold, compared exactly as `is_compaction_due`
        // compares, so the allowance is the largest count that does not trigger compaction.
        const double threshold = std::min(compaction_ratio, 1.0) * static_cast<double>(context_window);
        std::uint64_t low = 0;
        std::uint64_t high = context_window;
        while (low < high) {
            const std::uint64_t middle = low + (high - low) / 2;
            if (static_cast<double>(middle) >= threshold)
                high = middle;
            else
                low = middle + 1;
        }
        allowance = low == 0 ? 0 : low - 1;
    } else {
        allowance = static_cast<std::uint64_t>(context_window) - 1;
    }
    const std::uint64_t wrapper = kHandoffWrapperLead.size() + std::string_view("\n\n\n\nContinue.").size();
    std::uint64_t budget = allowance * 4;
    for (const std::uint64_t cost : {committed_a, committed_b, wrapper})
        budget = budget > cost ? budget - cost : 0;
    return budget;
}

std::string build_carried_input_note(std::string_view handoff, std::string_view carried_input, std::uint64_t budget)
{
    const std::string lead = std::string(kCarriedInputHeader) + "\n\n" + std::string(handoff) + "\n";
    if (lead.size() + carried_input.size() <= budget)
        return lead + std::string(carried_input);
    if (budget < handoff.size() + kCarriedInputOverhead)
        return std::string(handoff);
    const std::size_t room = static_cast<std::size_t>(budget - handoff.size() - kCarriedInputOverhead);
    return lead + std::string(platform::utf8_prefix_on_boundary(carried_input, room)) + std::string(kCarriedInputMarker);
}

std::string append_frame_bands_note(std::string_view text) { return std::string(text) + " " + std::string(kFrameBandsNote); }

} // namespace zerudur_core::run::steps
