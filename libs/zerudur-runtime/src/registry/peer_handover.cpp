// Peer prompt, interrupt and ruling handovers: how a supervisor's capabilities reach the sessions
// beneath it.
//
// Every lookup runs under the roster lock. A prompt and a ruling release it before they hand the
// item to `wake_session`, which takes it again and resolves the target afresh (its own fences,
// resume and rebind wait apply there). An interrupt only redirects a turn in flight: it puts the item
// on the live session's queue while it still holds the lock (the queue is unbounded, so the send
// never waits) and never wakes a session. Nothing here logs; the caller words the answer for the
// agent that asked.
#include "zerudur_runtime/registry/registry.h"

#include <algorithm>
#include <set>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
using schema::AgentRole;

namespace {

constexpr std::string_view kObserverUndrivable
    = " is the group's task observer \u2014 it is zerudur-driven and cannot be prompted or interrupted";
constexpr std::string_view kObserverUnrulable = " is the group's task observer \u2014 it is zerudur-driven and cannot be ruled";
constexpr std::string_view kNoTurnToInterrupt
    = " has no turn in flight to interrupt \u2014 it is parked between turns (idle, or awaiting a ruling on an escalation it "
      "reported). Send a prompt to give it new work, or a ruling if it is parked on an escalation.";
constexpr std::string_view kDormantNoTurn
    = " is parked dormant with no turn in flight \u2014 an interrupt only redirects an active turn, and a steer never wakes a "
      "parked session. Send a prompt to wake it with new work instead.";

std::string backquoted(std::string_view text)
{
    return "`" + std::string(text) + "`";
}

// The checks an interrupt shares between a live and a dormant target, after the parent check: the
// project's fault, the observer, the drivable role, the freeze.
std::expected<void, RegistryError> interrupt_checks(const Roster& roster, const SessionSummary& summary, std::string_view target,
                                                    DriveMode mode)
{
    if (summary.project) {
        if (auto fault = roster.project_faults.find(*summary.project); fault != roster.project_faults.end())
            return std::unexpected(RegistryError::refused("project " + summary.project->to_string() + " is faulted and parked: " + fault->second));
    }
    if (summary.role == AgentRole::Observer)
        return std::unexpected(RegistryError::refused(std::string(target) + std::string(kObserverUndrivable)));
    if (!summary.role || !is_drivable(*summary.role, mode))
        return std::unexpected(RegistryError::no_such_session(std::string(target)));
    if (summary.frozen == 1)
        return std::unexpected(RegistryError::frozen(std::string(target)));
    return {};
}

} // namespace

bool is_drivable(AgentRole role, DriveMode mode)
{
    if (mode == DriveMode::Orchestrator)
        return role == AgentRole::AllRounder;
    switch (role) {
    case AgentRole::Designer:
    case AgentRole::Planner:
    case AgentRole::Implementer:
    case AgentRole::Auditor:
    case AgentRole::Documenter:
    case AgentRole::UiDesigner:
        return true;
    default:
        return false;
    }
}

bool descends_from(const Roster& roster, std::string_view ancestor, std::string_view session)
{
    std::set<std::string, std::less<>> visited {std::string(session)};
    const SessionSummary* current = summary_for(roster, session);
    while (current) {
        if (!current->parent)
            return false;
        if (*current->parent == ancestor)
            return true;
        if (!visited.insert(*current->parent).second)
            return false; // a cycle above the session that does not reach the ancestor
        current = summary_for(roster, *current->parent);
    }
    return false;
}

std::expected<void, RegistryError> StandardCoordinatorRegistry::check_drivable_child(const Roster& roster, std::string_view caller,
                                                                                     std::string_view target, DriveMode mode) const
{
    // Only direct children are reached; a session found live is not looked up again among the dormant.
    const SessionSummary* summary = summary_for(roster, target);
    if (!summary || !summary->parent || *summary->parent != caller)
        return std::unexpected(RegistryError::no_such_session(std::string(target)));
    if (summary->role == AgentRole::Observer)
        return std::unexpected(RegistryError::refused(std::string(target) + std::string(kObserverUndrivable)));
    if (!summary->role || !is_drivable(*summary->role, mode))
        return std::unexpected(RegistryError::no_such_session(std::string(target)));
    return {};
}

std::expected<void, RegistryError> StandardCoordinatorRegistry::prompt_peer(std::string_view caller, std::string_view target, IngressItem item,
                                                                           DriveMode mode)
{
    auto checked = with_roster([&](const Roster& roster) { return check_drivable_child(roster, caller, target, mode); });
    if (!checked)
        return checked;
    auto delivered = wake_session(target, std::move(item));
    if (!delivered)
        return std::unexpected(std::move(delivered).error());
    return {};
}

std::expected<void, RegistryError> StandardCoordinatorRegistry::interrupt_peer(std::string_view caller, std::string_view target,
                                                                              IngressItem item, DriveMode mode)
{
    // Dropped after the lock is released when it was not handed over.
    std::optional<IngressItem> pending {std::move(item)};
    auto answer = with_roster([&](Roster& roster) -> std::expected<void, RegistryError> {
        if (auto live = roster.live.find(SessionHandle(target)); live != roster.live.end() && live->second.summary.parent == caller) {
            auto& entry = live->second;
            if (auto refused = interrupt_checks(roster, entry.summary, target, mode); !refused)
                return refused;
            if (entry.ingress_shared && entry.ingress_shared->idle_for())
                return std::unexpected(RegistryError::refused(backquoted(target) + std::string(kNoTurnToInterrupt)));
            if (entry.inbound_closed)
                return std::unexpected(RegistryError::closed(std::string(target)));
            auto sent = entry.inbound.send(std::move(*pending));
            if (!sent) {
                pending = std::move(sent).error();
                entry.inbound_closed = true;
                return std::unexpected(RegistryError::closed(std::string(target)));
            }
            pending.reset();
            return {};
        }
        if (auto dormant = roster.dormant.find(SessionHandle(target));
            dormant != roster.dormant.end() && dormant->second.summary.parent == caller) {
            if (auto refused = interrupt_checks(roster, dormant->second.summary, target, mode); !refused)
                return refused;
            return std::unexpected(RegistryError::refused(backquoted(target) + std::string(kDormantNoTurn)));
        }
        return std::unexpected(RegistryError::no_such_session(std::string(target)));
    });
    pending.reset();
    return answer;
}

std::expected<void, RegistryError> StandardCoordinatorRegistry::rule_descendant(std::string_view caller, std::string_view target,
                                                                               IngressItem item)
{
    auto checked = with_roster([&](const Roster& roster) -> std::expected<void, RegistryError> {
        const SessionSummary* summary = summary_for(roster, target);
        if (!summary)
            return std::unexpected(RegistryError::no_such_session(std::string(target)));
        // Before the ancestry check, so an observer anywhere answers in words.
        if (summary->role == AgentRole::Observer)
            return std::unexpected(RegistryError::refused(std::string(target) + std::string(kObserverUnrulable)));
        if (!descends_from(roster, caller, target))
            return std::unexpected(RegistryError::no_such_session(std::string(target)));
        return {};
    });
    if (!checked)
        return checked;
    auto delivered = wake_session(target, std::move(item));
    if (!delivered)
        return std::unexpected(std::move(delivered).error());
    return {};
}

std::optional<SessionHandle> StandardCoordinatorRegistry::cadence_child(std::string_view supervisor, CadenceRole role)
{
    const AgentRole wanted = role == CadenceRole::Tester ? AgentRole::Tester : AgentRole::Inspector;
    return with_roster([&](const Roster& roster) -> std::optional<SessionHandle> {
        auto greatest = [&](const auto& table) -> std::optional<SessionHandle> {
            std::optional<SessionHandle> best;
            for (const auto& [handle, entry] : table) {
                if (entry.summary.role == wanted && entry.summary.parent == supervisor && (!best || *best < handle))
                    best = handle;
            }
            return best;
        };
        if (auto live = greatest(roster.live))
            return live;
        return greatest(roster.dormant);
    });
}

std::optional<zerudur_core::ingress::IngressSender> StandardCoordinatorRegistry::live_inbound_sender(std::string_view handle)
{
    return with_roster([&](const Roster& roster) -> std::optional<zerudur_core::ingress::IngressSender> {
        if (auto live = roster.live.find(SessionHandle(handle)); live != roster.live.end())
            return live->second.inbound;
        return std::nullopt;
    });
}

} // namespace zerudur_runtime::registry
