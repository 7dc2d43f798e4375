#include "vudivir_iduz/escalations/escalation_entry.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

std::string_view role_word(SessionRoleKind role)
{
    switch (role) {
    case SessionRoleKind::Tav: return "tav";
    case SessionRoleKind::Orchestrator: return "orchestrator";
    case SessionRoleKind::Leader: return "leader";
    case SessionRoleKind::Peer: return "peer";
    case SessionRoleKind::Observer: return "observer";
    case SessionRoleKind::Subagent: return "subagent";
    }
    return "peer";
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

live_event::EncodedJson escalation_inbox_entry(const EscalationSource& source, zerudur_events::EventSeq seq,
                                               const schema::EscalationParked& parked)
{
    nlohmann::json view = nlohmann::json::object();
    view["id"] = escalation_entry_id(source.task, seq);
    std::optional<std::string> held_command;
    std::visit(
        [&](const auto& reason) {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, schema::HumanEscalation::CannotVerify>) {
                view["kind"] = "stalled";
                view["title"] = "The run stopped and needs your decision";
                view["why"] = fmt::format("{} — Proceed retries from where it stopped; Abort ends the run.", reason.reason);
            } else if constexpr (std::is_same_v<Reason, schema::HumanEscalation::AgentEscalation>) {
                view["kind"] = "unresolved";
                view["title"] = "Awaiting your decision";
                view["why"] = reason.summary;
            } else if constexpr (std::is_same_v<Reason, schema::HumanEscalation::GatedAction>) {
                view["kind"] = "held-action";
                view["title"] = "Your approval is needed";
                view["why"] = fmt::format("The agent wants to run {} and auto mode could not clear it as safe: {} — Proceed runs it; Abort refuses it.",
                                          held_command_summary(reason.tool, reason.action), reason.summary);
                held_command = reason.action;
            } else {
                view["kind"] = "held-action";
                const auto summary = held_command_summary(reason.tool, reason.action);
                if (reason.floor == schema::EscalationFloor::Operator) {
                    view["title"] = "Your approval is needed";
                    view["why"] = fmt::format("You reserved {} for your own approval: {} — Proceed runs it; Abort refuses it.", summary, reason.reason);
                } else {
                    view["title"] = fmt::format("Reserved for the {}'s approval", floor_word(reason.floor));
                    view["why"] = fmt::format("You reserved {} for approval by the {} or above: {} — Proceed runs it; Abort refuses it.", summary,
                                              floor_word(reason.floor), reason.reason);
                }
                held_command = reason.action;
            }
        },
        parked.reason.value);
    view["fromRole"] = role_word(source.from_role);
    if (source.project)
        view["projectId"] = source.project->to_string();
    view["createdAt"] = parked.parked_at_epoch_micros / 1000;
    view["context"] = nlohmann::json::array();
    if (held_command)
        view["heldCommand"] = *held_command;
    // Agent-written texts need not be UTF-8; the entry must still encode.
    return live_event::EncodedJson {.text = view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

} // namespace vudivir_iduz::escalations
