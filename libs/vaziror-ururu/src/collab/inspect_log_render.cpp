// How InspectLog writes one log's events: entries, tool calls with their results, and the page.
#include "inspect_log.h"

#include "zerudur_events/offload/time_stamp.h"
#include "zerudur_events/schema/payload.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace vaziror_ururu::collab::inspect {

namespace {

namespace schema = zerudur_events::schema;

constexpr std::array<std::string_view, 13> kVerdictKinds {
    "self_misalignment", "missing_context", "cross_agent_divergence", "supervisor_drift", "low_quality_work", "reward_hacking", "rule_violation",
    "false_provenance", "role_violation", "unauthorized_destructive_action", "approach_churn", "overengineering", "process_theater",
};

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

std::string header(const StoredEvent& event, std::string_view label)
{
    return fmt::format("[seq {} · {} · {}]", event.seq, entry_time(event.created_at), label);
}

// The handle a recorded sender stands for: the handle of an agent actor id, else the text itself.
std::string sender_handle(std::string_view actor)
{
    if (auto source = schema::PromptSource::parse_actor_id(actor)) {
        if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source->value))
            return agent->handle;
    }
    return std::string(actor);
}

std::string correspondent_name(const schema::PromptSource& source)
{
    if (std::holds_alternative<schema::PromptSource::Operator>(source.value))
        return "user";
    if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source.value))
        return agent->handle;
    return "zerudur";
}

std::string audience_text(const schema::BusAudience& audience)
{
    return std::visit(
        [](const auto& entry) -> std::string {
            using Entry = std::decay_t<decltype(entry)>;
            if constexpr (std::is_same_v<Entry, schema::BusAudience::Handle>)
                return entry.handle;
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::Role>)
                return std::string(schema::slug(entry.role));
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::Type>)
                return std::string(schema::slug(entry.role));
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::All>)
                return "all";
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::User>)
                return "user";
            else
                return "orchestrators";
        },
        audience.value);
}

std::vector<std::string> audience_texts(const schema::BusMessage& message)
{
    std::vector<std::string> texts;
    for (const auto& audience : message.audience) {
        auto text = audience_text(audience);
        if (std::ranges::find(texts, text) == texts.end())
            texts.push_back(std::move(text));
    }
    return texts;
}

struct Correspondents {
    std::string sender;
    std::vector<std::string> recipients;
};

const schema::BusMessage* mail_of(const schema::EventPayload& payload)
{
    if (const auto* message = std::get_if<schema::AgentMessage>(&payload.value))
        return &message->message;
    if (const auto* ack = std::get_if<schema::Ack>(&payload.value))
        return &ack->message;
    return nullptr;
}

std::optional<Correspondents> correspondents_of(const StoredEvent& event, std::string_view owner)
{
    const auto& payload = event.payload.value;
    if (const auto* prompt = std::get_if<schema::PromptReceived>(&payload))
        return Correspondents {correspondent_name(prompt->source), {std::string(owner)}};
    if (const auto* message = mail_of(event.payload)) {
        const auto sender = sender_handle(event.actor_id);
        if (sender == owner)
            return Correspondents {std::string(owner), audience_texts(*message)};
        return Correspondents {sender, {std::string(owner)}};
    }
    if (std::holds_alternative<schema::OutboundSend>(payload))
        return Correspondents {std::string(owner), {"user"}};
    if (const auto* answer = std::get_if<schema::UserAnswerReceived>(&payload))
        return Correspondents {answer->source ? correspondent_name(*answer->source) : "unknown", {std::string(owner)}};
    return std::nullopt;
}

bool passes(const StoredEvent& event, std::string_view owner, const std::optional<std::string>& from, const std::optional<std::string>& to)
{
    if (!from && !to)
        return true;
    const auto found = correspondents_of(event, owner);
    if (!found)
        return false;
    if (from && found->sender != *from)
        return false;
    if (to && std::ranges::none_of(found->recipients, [&](const std::string& recipient) { return recipient == *to || recipient == "all"; }))
        return false;
    return true;
}

std::string todo_list(const schema::TodoWritten& todos)
{
    if (todos.items.empty())
        return "(empty list)";
    std::vector<std::string> lines;
    for (const auto& item : todos.items) {
        const std::string_view status = item.status == schema::TodoStatus::InProgress ? "in_progress"
            : item.status == schema::TodoStatus::Completed                           ? "completed"
                                                                                      : "pending";
        lines.push_back(fmt::format("[{}] {}", status, item.content));
    }
    return joined(lines, "\n");
}

std::string citation_list(const schema::WebSearchPerformed& search)
{
    if (search.citations.empty())
        return "(no sources cited)";
    std::vector<std::string> lines;
    for (const auto& citation : search.citations)
        lines.push_back(citation.title.empty() ? fmt::format("- {}", citation.url) : fmt::format("- {} — {}", citation.title, citation.url));
    return joined(lines, "\n");
}

std::string answer_list(const schema::UserAnswerReceived& answer)
{
    if (answer.answers.empty())
        return "(no answers)";
    std::vector<std::string> lines;
    for (const auto& item : answer.answers) {
        auto line = fmt::format("{}: {}", item.question_id, joined(item.selected, ", "));
        if (item.free_text)
            line += fmt::format(" (other: {})", *item.free_text);
        lines.push_back(std::move(line));
    }
    return joined(lines, "\n");
}

std::string verdict_kind(schema::ObserverVerdictKind kind)
{
    return std::string(kVerdictKinds.at(static_cast<std::size_t>(kind)));
}

std::string seq_list(const std::vector<EventSeq>& seqs)
{
    std::vector<std::string> parts;
    for (auto seq : seqs)
        parts.push_back(std::to_string(seq));
    return joined(parts, ", ");
}

std::string file_change_kind(schema::FileChangeKind kind)
{
    switch (kind) {
    case schema::FileChangeKind::Created:
        return "created";
    case schema::FileChangeKind::Modified:
        return "modified";
    case schema::FileChangeKind::Removed:
        return "removed";
    }
    return "modified";
}

std::string status_text(const schema::ToolStatus& status)
{
    if (const auto* failed = std::get_if<schema::ToolStatus::Failed>(&status.value))
        return "failed: " + failed->reason;
    return "ok";
}

// The label and body of an event, when its kind has an entry.
std::optional<std::pair<std::string, std::string>> label_and_body(const StoredEvent& event, std::string_view owner)
{
    const auto& payload = event.payload.value;
    if (const auto* unknown = std::get_if<schema::Unrecognized>(&payload))
        return std::pair {fmt::format("unrecognized event ({})", event.kind), unknown->text};
    if (const auto* prompt = std::get_if<schema::PromptReceived>(&payload))
        return std::pair {"prompt from " + prompt->source.label(), prompt->body};
    if (const auto* thinking = std::get_if<schema::AssistantThinkingAppended>(&payload))
        return std::pair {std::string("thinking"), thinking->content};
    if (const auto* text = std::get_if<schema::AssistantTextAppended>(&payload))
        return std::pair {std::string("assistant text"), text->content};
    if (const auto* message = mail_of(event.payload)) {
        const std::string verb = event.payload.is<schema::Ack>() ? "ack" : "message";
        const auto sender = sender_handle(event.actor_id);
        if (sender == owner)
            return std::pair {fmt::format("{} to {}", verb, joined(audience_texts(*message), ", ")), message->body};
        return std::pair {fmt::format("{} from {} ({})", verb, sender, schema::slug(message->sender_role)), message->body};
    }
    if (const auto* sent = std::get_if<schema::OutboundSend>(&payload))
        return std::pair {std::string("message to user"), sent->message.body};
    if (const auto* recalled = std::get_if<schema::MemoryRecalled>(&payload))
        return std::pair {std::string("recalled memory"), joined(recalled->lines, "\n")};
    if (const auto* changed = std::get_if<schema::FileChanged>(&payload))
        return std::pair {std::string("file change"), file_change_kind(changed->kind) + " " + changed->path};
    if (const auto* todos = std::get_if<schema::TodoWritten>(&payload))
        return std::pair {std::string("todo list"), todo_list(*todos)};
    if (const auto* verdict = std::get_if<schema::ObserverVerdict>(&payload))
        return std::pair {std::string("nudge verdict"),
                          fmt::format("nudge {} → {} · {} · group {}\n{}", event.seq, verdict->target, verdict_kind(verdict->kind), verdict->task, verdict->reason)};
    if (const auto* delivered = std::get_if<schema::ObserverNudgeDelivered>(&payload))
        return std::pair {std::string("nudge delivered"),
                          fmt::format("nudge(s) {} injected into {}'s context", seq_list(delivered->origin_seqs), delivered->target)};
    if (const auto* search = std::get_if<schema::WebSearchPerformed>(&payload))
        return std::pair {std::string("web search"), citation_list(*search)};
    if (const auto* answer = std::get_if<schema::UserAnswerReceived>(&payload))
        return std::pair {answer->source ? "answer from " + answer->source->label() : std::string("answer from unknown legacy source"), answer_list(*answer)};
    if (const auto* freed = std::get_if<schema::FileFreed>(&payload))
        return std::pair {std::string("file freed"), freed->path + " (a peer's write-claim ended; the path is now this agent's)"};
    if (const auto* contended = std::get_if<schema::ClaimContended>(&payload))
        return std::pair {std::string("claim contended"),
                          fmt::format("{} ({} is blocked waiting for this agent's write-claim)", contended->path, contended->waiter)};
    return std::nullopt;
}

// The text a tool result shows: inline, or the offloaded preview with its note.
std::string result_text(const StoredEvent& result, const BodyState& body, CallForm form)
{
    if (const auto* inline_result = std::get_if<schema::ToolResultAppended>(&result.payload.value))
        return inline_result->result_inline;
    const auto& offloaded = std::get<schema::ToolResultOffloaded>(result.payload.value);
    if (form == CallForm::Search && body.not_retained)
        return offloaded.offload.preview + "\n\n[offloaded body no longer retained — preview only]";
    return offloaded.offload.preview
        + fmt::format("\n\n[Result too large to inline — {} bytes offloaded. Call Retrieve with offload_ref \"{}\" to page the full content.]",
                      offloaded.offload.size_bytes, offloaded.offload.offload_ref);
}

const schema::ToolStatus& result_status(const StoredEvent& result)
{
    if (const auto* inline_result = std::get_if<schema::ToolResultAppended>(&result.payload.value))
        return inline_result->status;
    return std::get<schema::ToolResultOffloaded>(result.payload.value).status;
}

} // namespace

std::vector<std::string_view> category_kinds(LogCategory category)
{
    switch (category) {
    case LogCategory::UserMessages:
        return {"prompt.received", "user_question.answered"};
    case LogCategory::Messages:
        return {"bus.agent_message", "bus.ack", "bus.outbound_send"};
    case LogCategory::AssistantText:
        return {"assistant.text.appended"};
    case LogCategory::Thinking:
        return {"assistant.thinking.appended"};
    case LogCategory::Tools:
        return {"tool.use.appended", "tool.result.appended", "tool.result.offloaded"};
    case LogCategory::Memories:
        return {"memory.recalled"};
    case LogCategory::Todos:
        return {"todo.written"};
    case LogCategory::Files:
        return {"file.changed"};
    case LogCategory::WebSearches:
        return {"web.search.performed"};
    case LogCategory::Nudges:
        return {"observer.verdict", "observer.nudge.delivered"};
    }
    return {};
}

std::string entry_time(std::int64_t micros)
{
    return zerudur_events::offload::rfc3339_from_epoch_micros(micros);
}

std::optional<std::string> render_log_event(const StoredEvent& event, std::string_view owner, const std::optional<std::string>& from,
                                            const std::optional<std::string>& to)
{
    // Tool events are written as calls, never as entries of their own.
    if (event.payload.is<schema::ToolUseAppended>() || event.payload.is<schema::ToolResultAppended>() || event.payload.is<schema::ToolResultOffloaded>())
        return std::nullopt;
    auto parts = label_and_body(event, owner);
    if (!parts || !passes(event, owner, from, to))
        return std::nullopt;
    return header(event, parts->first) + "\n" + parts->second;
}

std::optional<std::string> searchable_text(const StoredEvent& event)
{
    const auto& payload = event.payload.value;
    if (const auto* unknown = std::get_if<schema::Unrecognized>(&payload))
        return unknown->text;
    if (const auto* use = std::get_if<schema::ToolUseAppended>(&payload))
        return schema::to_json_text(use->args);
    if (const auto* result = std::get_if<schema::ToolResultAppended>(&payload))
        return result->result_inline;
    if (const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&payload))
        return offloaded->offload.preview;
    if (const auto* prompt = std::get_if<schema::PromptReceived>(&payload))
        return prompt->body;
    if (const auto* thinking = std::get_if<schema::AssistantThinkingAppended>(&payload))
        return thinking->content;
    if (const auto* text = std::get_if<schema::AssistantTextAppended>(&payload))
        return text->content;
    if (const auto* message = mail_of(event.payload))
        return message->body;
    if (const auto* sent = std::get_if<schema::OutboundSend>(&payload))
        return sent->message.body;
    if (const auto* recalled = std::get_if<schema::MemoryRecalled>(&payload))
        return joined(recalled->lines, "\n");
    if (const auto* changed = std::get_if<schema::FileChanged>(&payload))
        return changed->path;
    if (const auto* todos = std::get_if<schema::TodoWritten>(&payload))
        return todo_list(*todos);
    if (const auto* verdict = std::get_if<schema::ObserverVerdict>(&payload))
        return fmt::format("{}\n{}\n{}\n{}", verdict->target, verdict_kind(verdict->kind), verdict->task, verdict->reason);
    if (const auto* delivered = std::get_if<schema::ObserverNudgeDelivered>(&payload))
        return delivered->target;
    if (const auto* search = std::get_if<schema::WebSearchPerformed>(&payload))
        return citation_list(*search);
    if (const auto* answer = std::get_if<schema::UserAnswerReceived>(&payload))
        return answer_list(*answer);
    if (const auto* freed = std::get_if<schema::FileFreed>(&payload))
        return freed->path;
    if (const auto* contended = std::get_if<schema::ClaimContended>(&payload))
        return contended->path + "\n" + contended->waiter;
    return std::nullopt;
}

std::string render_tool_call(const StoredEvent* use, const StoredEvent* result, const BodyState& body, CallForm form)
{
    std::string text;
    if (use != nullptr) {
        if (const auto* unknown = std::get_if<schema::Unrecognized>(&use->payload.value))
            return header(*use, fmt::format("unrecognized event ({})", use->kind)) + "\n" + unknown->text;
        const auto& call = std::get<schema::ToolUseAppended>(use->payload.value);
        text = header(*use, "tool call: " + call.tool) + "\n" + schema::to_json_text(call.args);
        if (result != nullptr)
            text += fmt::format("\n  └─ [seq {} · {} · result: {} ({})]\n{}", result->seq, entry_time(result->created_at), call.tool,
                                status_text(result_status(*result)), result_text(*result, body, form));
        else
            text += "\n  └─ (no result recorded)";
    } else if (result != nullptr) {
        // Only a search reaches a result whose call is not recorded.
        text = fmt::format("[seq {} · {} · tool result ({}) — its call is not recorded]\n{}", result->seq, entry_time(result->created_at),
                           status_text(result_status(*result)), result_text(*result, body, form));
    }
    if (form == CallForm::Search && body.snippet)
        text += fmt::format("\n[offloaded body match near byte {}]\n{}", body.snippet->offset, body.snippet->text);
    return text;
}

std::string describe_scope(const InspectQuery& query)
{
    std::vector<std::string> filters;
    if (query.tool)
        filters.push_back(fmt::format("for tool `{}`", *query.tool));
    if (query.from)
        filters.push_back(fmt::format("from `{}`", *query.from));
    if (query.to)
        filters.push_back(fmt::format("to `{}`", *query.to));
    std::string categories;
    if (query.categories.size() == kLogCategoryCount) {
        categories = "across all categories";
    } else {
        std::vector<std::string> names;
        for (auto category : query.categories)
            names.emplace_back(category_name(category));
        categories = "in " + joined(names, ", ");
    }
    if (filters.empty())
        return categories;
    return joined(filters, " ") + " " + categories;
}

std::string body_snippet(std::string_view body, std::size_t start, std::size_t end)
{
    const auto is_continuation = [&](std::size_t at) { return (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80; };
    std::size_t from = start >= 100 ? start - 100 : 0;
    while (from > 0 && from < body.size() && is_continuation(from))
        --from;
    std::size_t until = std::min(body.size(), end + 100);
    while (until < body.size() && is_continuation(until))
        ++until;
    std::string text;
    if (from > 0)
        text += "…";
    text += body.substr(from, until - from);
    if (until < body.size())
        text += "…";
    return text;
}

std::string render_page(const InspectQuery& query, const LogPage& page, const std::optional<std::string>& multi_handle)
{
    const std::string scope = describe_scope(query);
    const std::string before = query.before ? fmt::format(" before seq {}", *query.before) : std::string {};
    const std::string_view order = query.newest_first ? "newest first" : "oldest first";
    const std::string_view plural = page.entries.size() == 1 ? "y" : "ies";
    std::vector<std::string> texts;
    for (const auto& entry : page.entries)
        texts.push_back(entry.text);

    std::string text;
    if (!page.search) {
        if (page.entries.empty())
            return fmt::format("No matching log entries {}{}.", scope, before);
        text = fmt::format("Showing {} log entr{} {}{} ({}):\n\n{}", page.entries.size(), plural, scope, before, order, joined(texts, "\n\n"));
        if (page.full) {
            if (multi_handle)
                text += fmt::format("\n\n[More earlier entries may exist — page this log further back with a single-agent call: agent:\"{}\", before:{}.]",
                                    *multi_handle, page.cursor);
            else
                text += fmt::format("\n\n[More earlier entries may exist — call again with before:{} to page further back.]", page.cursor);
        }
        return text;
    }

    const auto& description = query.matcher->description();
    if (page.entries.empty())
        text = fmt::format("No log entries {}{} match {}.", scope, before, description);
    else
        text = fmt::format("Showing {} log entr{} {}{} matching {} ({}):\n\n{}", page.entries.size(), plural, scope, before, description, order,
                           joined(texts, "\n\n"));
    if (page.bodies_not_searched > 0) {
        const bool one = page.bodies_not_searched == 1;
        text += fmt::format("\n\n[{} offloaded result bod{} in range exceeded the search byte budget and {} not searched — narrow the range with "
                            "before or categories to cover {}.]",
                            page.bodies_not_searched, one ? "y" : "ies", one ? "was" : "were", one ? "it" : "them");
    }
    if (page.stopped_short) {
        if (multi_handle)
            text += fmt::format("\n\n[Searched back to seq {} — search this log's earlier history with a single-agent call: agent:\"{}\", before:{}.]",
                                page.searched_back_to, *multi_handle, page.searched_back_to);
        else
            text += fmt::format("\n\n[Searched back to seq {} — call again with before:{} to search earlier history.]", page.searched_back_to,
                                page.searched_back_to);
    }
    return text;
}

} // namespace vaziror_ururu::collab::inspect
