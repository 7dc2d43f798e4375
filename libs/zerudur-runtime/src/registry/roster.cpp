#include "zerudur_runtime/registry/roster.h"

#include <algorithm>

namespace zerudur_runtime::registry {

const SessionSummary* summary_for(const Roster& roster, std::string_view handle)
{
    const SessionHandle key(handle);
    if (auto live = roster.live.find(key); live != roster.live.end())
        return &live->second.summary;
    if (auto dormant = roster.dormant.find(key); dormant != roster.dormant.end())
        return &dormant->second.summary;
    return nullptr;
}

std::optional<SessionHandle> archived_root(const Roster& roster, std::string_view handle)
{
    std::set<SessionHandle> visited;
    std::optional<SessionHandle> current = SessionHandle(handle);
    // A parent cycle would otherwise walk forever; a handle met twice ends the walk.
    while (current && visited.insert(*current).second) {
        if (roster.archived.contains(*current))
            return current;
        const auto* summary = summary_for(roster, *current);
        if (summary == nullptr)
            return std::nullopt;
        current = summary->parent;
    }
    return std::nullopt;
}

std::vector<PauseScope> scope_chain(const Roster& roster, const PauseScope& target)
{
    if (target.kind != PauseScope::Kind::Session)
        return base_chain(target);

    std::vector<PauseScope> chain {target};
    const auto* summary = summary_for(roster, *target.session);
    if (summary == nullptr || !summary->project) {
        chain.push_back(PauseScope::global());
        return chain;
    }
    const auto project = *summary->project;
    auto further = PauseScope::of_project(project);
    std::set<SessionHandle> visited;
    const SessionSummary* step = summary;
    while (step != nullptr && visited.insert(step->handle).second) {
        if (step->workflow) {
            further = PauseScope::of_workflow(*step->workflow, project);
            break;
        }
        if (!step->parent)
            break;
        step = summary_for(roster, *step->parent);
    }
    for (auto& scope : base_chain(further))
        chain.push_back(std::move(scope));
    return chain;
}

bool covers(const Roster& roster, const PauseScope& scope, const PauseScope& target)
{
    auto chain = scope_chain(roster, target);
    return std::find(chain.begin(), chain.end(), scope) != chain.end();
}

std::optional<OperatorDecision> effective_decision(const Roster& roster, const PauseScope& target)
{
    for (const auto& scope : scope_chain(roster, target)) {
        if (auto decision = roster.operator_decisions.find(scope); decision != roster.operator_decisions.end())
            return decision->second;
    }
    return std::nullopt;
}

std::optional<HoldKind> hold_for(const Roster& roster, const PauseScope& target)
{
    if (target.kind == PauseScope::Kind::Session && archived_root(roster, *target.session))
        return HoldKind::archived();
    if (effective_decision(roster, target) == OperatorDecision::Paused)
        return HoldKind::operator_pause();
    const auto chain = scope_chain(roster, target);
    for (const auto* table : {&roster.holds, &roster.maintenance_holds}) {
        for (const auto& scope : chain) {
            if (auto hold = table->find(scope); hold != table->end())
                return hold->second.kind;
        }
    }
    return std::nullopt;
}

namespace {

void remove_decisions_within(Roster& roster, const PauseScope& scope)
{
    std::erase_if(roster.operator_decisions, [&](const auto& entry) { return covers(roster, scope, entry.first); });
}

} // namespace

void record_pause(Roster& roster, const PauseScope& scope)
{
    remove_decisions_within(roster, scope);
    roster.operator_decisions.insert_or_assign(scope, OperatorDecision::Paused);
}

void record_resume(Roster& roster, const PauseScope& scope)
{
    remove_decisions_within(roster, scope);
    // A resume under a broader pause stays as an exception to it.
    if (effective_decision(roster, scope) == OperatorDecision::Paused)
        roster.operator_decisions.insert_or_assign(scope, OperatorDecision::Resumed);
}

void clear_project_holds(Roster& roster, const ProjectId& project)
{
    const auto project_scope = PauseScope::of_project(project);
    for (auto* table : {&roster.holds, &roster.maintenance_holds})
        std::erase_if(*table, [&](const auto& entry) { return covers(roster, project_scope, entry.first); });
}

void propagate_rebind_owners(Roster& roster)
{
    bool added = true;
    while (added) {
        added = false;
        for (const auto& [handle, entry] : roster.dormant) {
            if (roster.rebind_owners.contains(handle) || !entry.summary.parent)
                continue;
            auto parent = roster.rebind_owners.find(*entry.summary.parent);
            if (parent == roster.rebind_owners.end())
                continue;
            auto copy = parent->second;
            roster.rebind_owners.emplace(handle, std::move(copy));
            added = true;
        }
    }
}

PauseDecisionView build_pause_decision_view(const Roster& roster)
{
    PauseDecisionView view;
    // The tables are ordered by scope already, so the lists come out sorted.
    for (const auto& [scope, decision] : roster.operator_decisions)
        view.operator_decisions.emplace_back(scope, decision);
    for (const auto& [scope, hold] : roster.holds) {
        if (hold.kind.kind == HoldKind::Kind::Budget)
            view.budget_holds.emplace_back(scope, hold);
        else if (hold.kind.kind == HoldKind::Kind::OutOfCredits)
            view.out_of_credits.emplace_back(scope, hold);
    }
    for (const auto& [scope, hold] : roster.maintenance_holds)
        view.maintenance_holds.emplace_back(scope, hold);
    for (const auto& [handle, reasons] : roster.parked) {
        if ((roster.live.contains(handle) || roster.dormant.contains(handle)) && reasons.contains(kParkReasonMaintenance))
            ++view.parked_by_maintenance;
    }
    return view;
}

} // namespace zerudur_runtime::registry
