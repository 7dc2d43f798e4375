#include "vudivir_iduz/escalations/escalation_entry.h"

#include "vudivir_iduz/views/view_codec.h"

#include "platform/utf8.h"

#include <fmt/format.h>

#include <cstddef>
#include <type_traits>
#include <variant>

namespace vudivir_iduz::escalations {

namespace schema = zerudur_events::schema;
using live_event::EscalationFloor;
using live_event::SessionRoleKind;

namespace {

constexpr std::size_t kFirstLineLimit = 60;

// The byte length of the first `limit` UTF-8 characters of `text` (a stray byte counts as one).
std::size_t prefix_bytes(std::string_view text, std::size_t limit, bool& cut)
{
    std::size_t bytes = 0;
    std::size_t characters = 0;
    while (bytes < text.size()) {
        if (characters == limit) {
            cut = true;
            return bytes;
        }
        ++bytes;
        while (bytes < text.size() && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
            ++bytes;
        ++characters;
    }
    cut = false;
    return bytes;
}

std::string_view floor_word(schema::EscalationFloor floor)
{
    return floor == schema::EscalationFloor::Leader ? "leader" : "orchestrator";
}

} // namespace

std::string escalation_entry_id(const zerudur_events::TaskId& task, zerudur_events::EventSeq seq)
{
    return fmt::format("{}:{}", task.to_string(), seq);
}

SessionRoleKind session_role_kind(std::optional<schema::AgentRole> role, bool subagent)
{
    if (subagent)
        return SessionRoleKind::Subagent;
    if (!role)
        return SessionRoleKind::Tav;
    switch (*role) {
    case schema::AgentRole::Orchestrator: return SessionRoleKind::Orchestrator;
    case schema::AgentRole::Leader: return SessionRoleKind::Leader;
    case schema::AgentRole::Observer: return SessionRoleKind::Observer;
    default: return SessionRoleKind::Peer;
    }
}

EscalationFloor escalation_floor(const schema::HumanEscalation& reason)
{
    const auto* reserved = std::get_if<schema::HumanEscalation::ReservedAction>(&reason.value);
    if (!reserved)
        return EscalationFloor::Supervisor;
    switch (reserved->floor) {
    case schema::EscalationFloor::Leader: return EscalationFloor::Leader;
    case schema::EscalationFloor::Orchestrator: return EscalationFloor::Orchestrator;
    case schema::EscalationFloor::Operator: return EscalationFloor::Operator;
    }
    return EscalationFloor::Supervisor;
}

std::string held_command_summary(std::string_view label, const std::optional<std::string>& command)
{
    if (!command)
        return fmt::format("`{}`", label);
    std::string_view text = *command;
    const auto newline = text.find('\n');
    const std::string_view first_line = text.substr(0, newline);
    std::size_t more_lines = 0;
    if (newline != std::string_view::npos) {
        // Every line after the first; a trailing newline does not open another line.
        std::string_view rest = text.substr(newline + 1);
        while (!rest.empty()) {
            ++more_lines;
            const auto next = rest.find('\n');
            if (next == std::string_view::npos)
                break;
            rest.remove_prefix(next + 1);
        }
    }
    bool cut = false;
    const auto kept = first_line.substr(0, prefix_bytes(first_line, kFirstLineLimit, cut));
    std::string tail;
    if (more_lines == 1)
        tail = " +1 more line";
    else if (more_lines > 1)
        tail = fmt::format(" +{} more lines", more_lines);
    return fmt::format("`{}` (`{}{}`{})", label, kept, cut ? "…" : "", tail);
}

views::EscalationRecord escalation_record(const EscalationSource& source, zerudur_events::EventSeq seq, const schema::EscalationParked& parked)
{
    views::EscalationRecord record;
    record.id = escalation_entry_id(source.task, seq);
    std::visit(
        [&](const auto& reason) {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, schema::HumanEscalation::CannotVerify>) {
                record.kind = views::EscalationKind::Stalled;
                record.title = "The run stopped and needs your decision";
                record.why = fmt::format("{} — Proceed retries from where it stopped; Abort ends the run.", reason.reason);
            } else if constexpr (std::is_same_v<Reason, schema::HumanEscalation::AgentEscalation>) {
                record.kind = views::EscalationKind::Unresolved;
                record.title = "Awaiting your decision";
                record.why = reason.summary;
            } else if constexpr (std::is_same_v<Reason, schema::HumanEscalation::GatedAction>) {
                record.kind = views::EscalationKind::HeldAction;
                record.title = "Your approval is needed";
                record.why = fmt::format("The agent wants to run {} and auto mode could not clear it as safe: {} — Proceed runs it; Abort refuses it.",
                                         held_command_summary(reason.tool, reason.action), reason.summary);
                record.held_command = reason.action;
            } else {
                record.kind = views::EscalationKind::HeldAction;
                const auto summary = held_command_summary(reason.tool, reason.action);
                if (reason.floor == schema::EscalationFloor::Operator) {
                    record.title = "Your approval is needed";
                    record.why = fmt::format("You reserved {} for your own approval: {} — Proceed runs it; Abort refuses it.", summary, reason.reason);
                } else {
                    record.title = fmt::format("Reserved for the {}'s approval", floor_word(reason.floor));
                    record.why = fmt::format("You reserved {} for approval by the {} or above: {} — Proceed runs it; Abort refuses it.", summary,
                                             floor_word(reason.floor), reason.reason);
                }
                record.held_command = reason.action;
            }
        },
        parked.reason.value);
    record.from_role = source.from_role;
    if (source.project)
        record.project_id = source.project->to_string();
    record.created_at = views::created_at_millis(parked.parked_at_epoch_micros);
    // Agent-written texts need not be UTF-8; the entry must still encode as JSON.
    record.why = platform::utf8_lossy(record.why);
    record.title = platform::utf8_lossy(record.title);
    if (record.held_command)
        record.held_command = platform::utf8_lossy(*record.held_command);
    return record;
}

live_event::EncodedJson escalation_inbox_entry(const EscalationSource& source, zerudur_events::EventSeq seq,
                                               const schema::EscalationParked& parked)
{
    // Only an integer beyond 2^53 could fail, and the filing time in milliseconds never reaches it
    // unless the log holds a corrupt time; the entry then carries 0 rather than vanish.
    auto record = escalation_record(source, seq, parked);
    auto text = views::encode_view(record);
    if (!text) {
        record.created_at = 0;
        text = views::encode_view(record);
    }
    return live_event::EncodedJson {.text = text ? std::move(*text) : std::string("{}")};
}

} // namespace vudivir_iduz::escalations
