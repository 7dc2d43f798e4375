#include "vudivir_iduz/transcript/transcript_item.h"

#include "platform/codec/json_writer.h"
#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/live_stream.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/memory.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/tool.h"

#include <array>
#include <utility>

namespace vudivir_iduz::transcript {

namespace schema = zerudur_events::schema;
using platform::codec::JsonWriter;

namespace {

constexpr std::array<std::string_view, 6> kFailureKindNames {
    "RateLimited", "OutOfCredits", "Auth", "PlanRateLimited", "PlanAuth", "Other"};
constexpr std::array<std::string_view, 4> kPlanProviderNames {"openai", "xai", "kimi", "minimax"};
constexpr std::array<std::string_view, 6> kSenderRoleLabels {"orchestrator", "leader", "peer", "peer", "operator", "tav"};

std::string millis_text(std::int64_t micros) { return std::to_string(micros / 1000); }

// A client-side send time worth showing: known, and earlier than the event it arrived in.
std::optional<std::string> sent_millis(std::optional<std::int64_t> sent_micros, std::int64_t event_micros)
{
    if (!sent_micros || *sent_micros <= 0)
        return std::nullopt;
    const auto sent = *sent_micros / 1000;
    if (sent >= event_micros / 1000)
        return std::nullopt;
    return std::to_string(sent);
}

std::optional<std::string> failure_text(const schema::ToolStatus& status)
{
    if (const auto* failed = std::get_if<schema::ToolStatus::Failed>(&status.value))
        return failed->reason;
    return std::nullopt;
}

bool addressed_to_operator(const schema::BusMessage& message)
{
    for (const auto& audience : message.audience)
        if (std::holds_alternative<schema::BusAudience::User>(audience.value))
            return true;
    return false;
}

// The handle of the agent that wrote an event, from the actor id stored with it.
std::optional<std::string> actor_handle(std::string_view actor_id)
{
    const auto source = schema::PromptSource::parse_actor_id(actor_id);
    if (!source)
        return std::nullopt;
    if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source->value))
        return agent->handle;
    return std::nullopt;
}

struct ItemBuilder {
    const zerudur_events::reader::StoredEvent& event;
    std::string_view own_label;
    std::string_view session_id;
    std::string id = std::to_string(event.seq);
    std::string ts = millis_text(event.created_at);

    std::optional<TranscriptItem> operator()(const schema::PromptReceived& prompt) const
    {
        auto author = prompt_author(prompt.source);
        if (!author)
            return std::nullopt;
        return TranscriptItem {MessageItem {id, std::move(author->author), prompt.body, ts,
            sent_millis(prompt.sent_at_epoch_micros, event.created_at), prompt.client_refs, std::move(author->handle)}};
    }
    std::optional<TranscriptItem> operator()(const schema::AssistantTextAppended& text) const
    {
        return TranscriptItem {MessageItem {id, std::string(own_label), text.content, ts, std::nullopt, {}, std::nullopt}};
    }
    std::optional<TranscriptItem> operator()(const schema::AssistantThinkingAppended& thinking) const
    {
        return TranscriptItem {ThinkingItem {id, std::string(own_label), thinking.content, ts}};
    }
    std::optional<TranscriptItem> operator()(const schema::AgentMessage& mail) const
    {
        const auto& message = mail.message;
        auto sender = actor_handle(event.actor_id);
        // The session's own mail is recorded in its log as well; only what it told the operator is
        // part of its conversation.
        if (sender && *sender == session_id && !addressed_to_operator(message))
            return std::nullopt;
        return TranscriptItem {MessageItem {id, std::string(sender_role_label(message.sender_role)), message.body, ts,
            sent_millis(message.sent_at_epoch_micros, event.created_at), {}, std::move(sender)}};
    }
    std::optional<TranscriptItem> operator()(const schema::ToolUseAppended& use) const
    {
        return TranscriptItem {ToolItem {id, use.tool, use.args, ts}};
    }
    std::optional<TranscriptItem> operator()(const schema::ToolResultAppended& result) const
    {
        auto shown = truncate_output(result.result_inline);
        auto error = failure_text(result.status);
        const bool ok = !error;
        return TranscriptItem {ToolResultItem {id, std::to_string(result.caused_by), ok, std::move(error),
            std::move(shown.output), shown.truncated, result.result_inline.size(), std::nullopt, ts}};
    }
    std::optional<TranscriptItem> operator()(const schema::ToolResultOffloaded& result) const
    {
        auto shown = truncate_output(result.result_inline_head);
        auto error = failure_text(result.status);
        const bool ok = !error;
        return TranscriptItem {ToolResultItem {id, std::to_string(result.caused_by), ok, std::move(error),
            std::move(shown.output), true, result.offload.size_bytes, result.offload.offload_ref, ts}};
    }
    std::optional<TranscriptItem> operator()(const schema::AssistantInterrupted& interrupted) const
    {
        return TranscriptItem {InterruptedItem {id, interrupted.reason, ts}};
    }
    std::optional<TranscriptItem> operator()(const schema::TurnFailed& failed) const
    {
        return TranscriptItem {FailedItem {id, failed.reason, failed.kind, failed.plan_provider, ts}};
    }
    std::optional<TranscriptItem> operator()(const schema::Compaction&) const { return TranscriptItem {CompactionItem {id, ts}}; }
    std::optional<TranscriptItem> operator()(const schema::MemoryRecalled& recalled) const
    {
        std::vector<RecalledMemoryItem> memories;
        memories.reserve(recalled.hits.size());
        for (const auto& hit : recalled.hits)
            memories.push_back(RecalledMemoryItem {static_cast<std::uint64_t>(hit.entry_id), hit.actor_role, hit.scope,
                hit.tier, hit.category, hit.prompt_source, hit.kind, hit.content,
                static_cast<std::uint64_t>(hit.event_ts_micros)});
        return TranscriptItem {MemoryRecalledItem {id, std::move(memories), ts}};
    }
    template <typename Other>
    std::optional<TranscriptItem> operator()(const Other&) const
    {
        return std::nullopt;
    }
};

void write_text_member(JsonWriter& out, std::string_view key, std::string_view value)
{
    out.raw(',');
    out.key(key);
    out.string(value);
}

void write_optional_text(JsonWriter& out, std::string_view key, const std::optional<std::string>& value)
{
    if (value)
        write_text_member(out, key, *value);
}

void write_head(JsonWriter& out, std::string_view kind, const std::string& id)
{
    out.raw('{');
    out.key("kind");
    out.string(kind);
    write_text_member(out, "id", id);
}

void write_memory(JsonWriter& out, const RecalledMemoryItem& memory)
{
    out.raw('{');
    out.key("id");
    out.unsigned_integer(memory.id);
    write_text_member(out, "from", memory.from);
    write_text_member(out, "scope", memory.scope);
    write_text_member(out, "tier", memory.tier);
    write_optional_text(out, "category", memory.category);
    write_optional_text(out, "source", memory.source);
    write_text_member(out, "kind", memory.kind);
    write_text_member(out, "recall", memory.recall);
    out.raw(',');
    out.key("tsMicros");
    out.unsigned_integer(memory.ts_micros);
    out.raw('}');
}

struct ItemWriter {
    JsonWriter& out;

    void operator()(const MessageItem& item) const
    {
        write_head(out, "message", item.id);
        write_text_member(out, "author", item.author);
        write_text_member(out, "text", item.text);
        write_text_member(out, "ts", item.ts);
        write_optional_text(out, "sentTs", item.sent_ts);
        out.raw(',');
        out.key("clientRefs");
        out.raw('[');
        for (std::size_t index = 0; index < item.client_refs.size(); ++index) {
            if (index > 0)
                out.raw(',');
            out.string(item.client_refs[index]);
        }
        out.raw(']');
        write_optional_text(out, "authorHandle", item.author_handle);
    }
    void operator()(const ToolItem& item) const
    {
        write_head(out, "tool", item.id);
        write_text_member(out, "action", item.action);
        out.raw(',');
        out.key("args");
        out.raw(platform::codec::to_json_text(item.args));
        write_text_member(out, "ts", item.ts);
    }
    void operator()(const ToolResultItem& item) const
    {
        write_head(out, "toolResult", item.id);
        write_text_member(out, "causedBy", item.caused_by);
        out.raw(',');
        out.key("ok");
        out.boolean(item.ok);
        write_optional_text(out, "error", item.error);
        write_optional_text(out, "output", item.output);
        out.raw(',');
        out.key("truncated");
        out.boolean(item.truncated);
        out.raw(',');
        out.key("sizeBytes");
        out.unsigned_integer(item.size_bytes);
        write_optional_text(out, "offloadRef", item.offload_ref);
        write_text_member(out, "ts", item.ts);
    }
    void operator()(const ThinkingItem& item) const
    {
        write_head(out, "thinking", item.id);
        write_text_member(out, "author", item.author);
        write_text_member(out, "text", item.text);
        write_text_member(out, "ts", item.ts);
    }
    void operator()(const InterruptedItem& item) const
    {
        write_head(out, "interrupted", item.id);
        write_text_member(out, "reason", item.reason);
        write_text_member(out, "ts", item.ts);
    }
    void operator()(const FailedItem& item) const
    {
        write_head(out, "failed", item.id);
        write_text_member(out, "reason", item.reason);
        write_text_member(out, "cause", kFailureKindNames.at(static_cast<std::size_t>(item.cause)));
        if (item.plan_provider)
            write_text_member(out, "planProvider", kPlanProviderNames.at(static_cast<std::size_t>(*item.plan_provider)));
        write_text_member(out, "ts", item.ts);
    }
    void operator()(const CompactionItem& item) const
    {
        write_head(out, "compaction", item.id);
        write_text_member(out, "ts", item.ts);
    }
    void operator()(const MemoryRecalledItem& item) const
    {
        write_head(out, "memoryRecalled", item.id);
        out.raw(',');
        out.key("memories");
        out.raw('[');
        for (std::size_t index = 0; index < item.memories.size(); ++index) {
            if (index > 0)
                out.raw(',');
            write_memory(out, item.memories[index]);
        }
        out.raw(']');
        write_text_member(out, "ts", item.ts);
    }
};

} // namespace

const std::string& TranscriptItem::id() const
{
    return std::visit([](const auto& item) -> const std::string& { return item.id; }, value);
}

std::optional<TranscriptItem> build_transcript_item(
    const zerudur_events::reader::StoredEvent& event, std::string_view own_label, std::string_view session_id)
{
    return std::visit(ItemBuilder {event, own_label, session_id}, event.payload.value);
}

std::string_view sender_role_label(schema::SenderRole role) { return kSenderRoleLabels.at(static_cast<std::size_t>(role)); }

std::optional<PromptAuthor> prompt_author(const schema::PromptSource& source)
{
    if (std::holds_alternative<schema::PromptSource::Operator>(source.value))
        return PromptAuthor {"operator", std::nullopt};
    if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source.value))
        return PromptAuthor {std::string(sender_role_label(agent->role)), agent->handle};
    const auto& zerudur = std::get<schema::PromptSource::Zerudur>(source.value);
    using Reason = schema::ZerudurReason;
    switch (zerudur.reason) {
    case Reason::BackgroundComplete:
    case Reason::FinalReport:
    case Reason::Observation:
    case Reason::ScheduledWakeup:
    case Reason::CronDue:
    case Reason::MonitorEvent:
    case Reason::WorkflowDrive:
    case Reason::EscalationNotice:
        return PromptAuthor {"zerudur", zerudur.accountable_agent};
    case Reason::Interrupt:
    case Reason::Mail:
    case Reason::ClaimGranted:
    case Reason::ClaimContended:
    case Reason::Resume:
    case Reason::CompactionDue:
    case Reason::QuestionTimeout:
        break;
    }
    return std::nullopt;
}

std::string session_kind_label(std::string_view session_id, std::optional<bool> despawns_on_finish)
{
    std::string label(session_id);
    if (auto split = zerudur_events::split_uuid_suffix(session_id))
        label = std::move(split->prefix);
    if (label == "tav")
        return "tav";
    using Role = schema::AgentRole;
    const auto role = schema::agent_role_from_slug(label);
    if (despawns_on_finish) {
        if (*despawns_on_finish)
            return "subagent";
        if (role == Role::Orchestrator)
            return "orchestrator";
        if (role == Role::Leader)
            return "leader";
        if (role == Role::Observer)
            return "observer";
        return "peer";
    }
    if (!role)
        return "peer";
    switch (*role) {
    case Role::Orchestrator:
        return "orchestrator";
    case Role::Leader:
        return "leader";
    case Role::Observer:
        return "observer";
    case Role::Designer:
    case Role::Planner:
    case Role::Implementer:
    case Role::Auditor:
    case Role::Inspector:
    case Role::Tester:
    case Role::Documenter:
    case Role::UiDesigner:
    case Role::AllRounder:
        return "peer";
    case Role::Verifier:
    case Role::PlanVerifierGaps:
    case Role::PlanVerifierScopeCreep:
    case Role::DesignVerifierGaps:
    case Role::DesignVerifierScopeCreep:
    case Role::Explorer:
    case Role::AuditRunner:
    case Role::CheapCoder:
    case Role::Adjudicator:
    case Role::WorkflowReviewer:
    case Role::Researcher:
    case Role::DesignReviewer:
    case Role::PlanReviewerOverengineering:
    case Role::PlanReviewerGaps:
    case Role::PlanReviewerContracts:
    case Role::PlanReviewerIndustryStandards:
    case Role::PartyPooper:
    case Role::Detective:
    case Role::BugHunter:
        return "subagent";
    }
    return "peer";
}

ShownOutput truncate_output(std::string_view text)
{
    if (text.empty())
        return {};
    if (text.size() <= kTranscriptOutputMaxBytes)
        return {std::string(text), false};
    auto cut = kTranscriptOutputMaxBytes;
    // Back off over continuation bytes (10xxxxxx) so the cut lands before the character they belong to.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U)
        --cut;
    return {std::string(text.substr(0, cut)), true};
}

std::string encode_transcript_item(const TranscriptItem& item)
{
    std::string text;
    text.reserve(JsonWriter::kInitialCapacity);
    JsonWriter out(text);
    std::visit(ItemWriter {out}, item.value);
    out.raw('}');
    return text;
}

std::string encode_recalled_memory(const RecalledMemoryItem& memory)
{
    std::string text;
    JsonWriter out(text);
    write_memory(out, memory);
    return text;
}

void publish_transcript_append(const TranscriptCursor& cursor, const zerudur_events::reader::StoredEvent& event,
    std::string_view session_id, live_stream::LiveStream& hub)
{
    if (event.seq < cursor.first_seq)
        return;
    auto item = build_transcript_item(event, cursor.label, session_id);
    if (!item)
        return;
    hub.publish(live_event::TurnAppended {std::string(session_id), live_event::EncodedJson {encode_transcript_item(*item)}});
}

} // namespace vudivir_iduz::transcript
