#include "vudivir_iduz/delta_loops/roster_entries.h"

#include "vudivir_iduz/escalations/escalation_entry.h"

#include <algorithm>

namespace vudivir_iduz::delta_loops {

namespace registry = zerudur_runtime::registry;

namespace {

RosterEntry entry_of(const registry::Roster& roster, const registry::SessionSummary& summary, bool live)
{
    return RosterEntry {
        .summary = summary,
        .live = live,
        .dormant = !live,
        .archived = registry::archived_root(roster, summary.handle).has_value(),
    };
}

} // namespace

std::vector<RosterEntry> read_roster_entries(registry::StandardCoordinatorRegistry& coordinator)
{
    auto entries = coordinator.with_roster([](const registry::Roster& roster) {
        std::vector<RosterEntry> live;
        std::vector<RosterEntry> dormant;
        for (const auto& [handle, entry] : roster.live)
            live.push_back(entry_of(roster, entry.summary, true));
        for (const auto& [handle, entry] : roster.dormant)
            dormant.push_back(entry_of(roster, entry.summary, false));
        const auto by_handle = [](const RosterEntry& left, const RosterEntry& right) { return left.summary.handle < right.summary.handle; };
        std::ranges::sort(live, by_handle);
        std::ranges::sort(dormant, by_handle);
        live.insert(live.end(), std::make_move_iterator(dormant.begin()), std::make_move_iterator(dormant.end()));
        return live;
    });
    return entries;
}

std::optional<RosterEntry> read_roster_entry(registry::StandardCoordinatorRegistry& coordinator, std::string_view handle)
{
    return coordinator.with_roster([&](const registry::Roster& roster) -> std::optional<RosterEntry> {
        const std::string key(handle);
        if (auto live = roster.live.find(key); live != roster.live.end())
            return entry_of(roster, live->second.summary, true);
        if (auto dormant = roster.dormant.find(key); dormant != roster.dormant.end())
            return entry_of(roster, dormant->second.summary, false);
        return std::nullopt;
    });
}

live_event::SessionLiveness entry_liveness(registry::StandardCoordinatorRegistry& coordinator, const RosterEntry& entry)
{
    if (!entry.live && entry.summary.project) {
        const bool faulted = coordinator.with_roster(
            [&](const registry::Roster& roster) { return roster.project_faults.contains(*entry.summary.project); });
        if (faulted)
            return live_event::SessionLiveness::Faulted;
    }
    return entry.dormant ? live_event::SessionLiveness::Dormant : live_event::SessionLiveness::Live;
}

live_event::LiveSessionView live_session_view(const RosterEntry& entry, live_event::SessionLiveness liveness,
                                              const live_stream::LiveProjection& projection)
{
    const auto& summary = entry.summary;
    live_event::LiveSessionView view {
        .session_id = summary.handle,
        .role = escalations::session_role_kind(summary.role, summary.subagent != 0),
        .name = summary.name,
        .liveness = liveness,
        .dormant = entry.dormant,
        .parked_failed = projection.parked(summary.handle),
        .turn_active = !entry.dormant && projection.turn_active(summary.handle),
        .title = projection.title(summary.handle),
        .archived = entry.archived,
    };
    if (summary.role)
        view.agent_type = std::string(zerudur_events::schema::slug(*summary.role));
    if (summary.project)
        view.project_id = summary.project->to_string();
    view.parent_id = summary.parent;
    for (auto& [session, parks] : projection.escalation_entries()) {
        if (session == summary.handle && !parks.empty()) {
            view.open_park = std::move(parks.front().park);
            break;
        }
    }
    return view;
}

live_event::EscalationFloor waiting_floor(const log_fold_cache::WaitingEscalation& escalation)
{
    if (escalation.kind == log_fold_cache::WaitingKind::PendingFreeze)
        return live_event::EscalationFloor::Operator;
    return escalations::escalation_floor(escalation.reason);
}

} // namespace vudivir_iduz::delta_loops
