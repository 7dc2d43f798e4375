#include "vudivir_iduz/budget_watch/registry_holds.h"

#include "zerudur_runtime/registry/registry.h"

namespace vudivir_iduz::budget_watch {

namespace registry = zerudur_runtime::registry;
using registry::HoldKind;
using registry::PauseScope;

std::vector<ProjectHoldState> project_hold_states(registry::StandardCoordinatorRegistry& coordinator,
                                                  const std::vector<std::pair<zerudur_events::ProjectId, std::string>>& projects)
{
    return coordinator.with_roster([&](const registry::Roster& roster) {
        std::vector<ProjectHoldState> states;
        for (const auto& [id, name] : projects) {
            ProjectHoldState state {.id = id, .name = name};
            const auto scope = PauseScope::of_project(id);
            const auto hold = registry::hold_for(roster, scope);
            if (hold && hold->kind == HoldKind::Kind::Budget && roster.holds.contains(scope))
                state.budget_hold = hold->cap;
            else if (hold)
                state.other_pause = true;
            states.push_back(std::move(state));
        }
        return states;
    });
}

std::expected<void, std::string> place_hold(registry::StandardCoordinatorRegistry& coordinator, const PauseScope& scope,
                                            registry::HoldRecord hold)
{
    // Through the registry's pause: the sessions it stops are owed a wake, which the hold's removal
    // pays; placing the hold by hand would park them for good.
    if (auto paused = coordinator.pause_scope(scope, std::move(hold)); !paused)
        return std::unexpected(paused.error().to_string());
    return {};
}

std::expected<void, std::string> lift_budget_hold(registry::StandardCoordinatorRegistry& coordinator, const PauseScope& scope)
{
    const bool budget = coordinator.with_roster([&](const registry::Roster& roster) {
        const auto found = roster.holds.find(scope);
        return found != roster.holds.end() && found->second.kind.kind == HoldKind::Kind::Budget;
    });
    if (!budget)
        return std::unexpected(std::string("no budget hold on the scope"));
    if (auto cleared = coordinator.clear_hold(scope); !cleared)
        return std::unexpected(cleared.error().to_string());
    return {};
}

bool has_fleet_credit_hold(registry::StandardCoordinatorRegistry& coordinator)
{
    return coordinator.with_roster([](const registry::Roster& roster) {
        const auto found = roster.holds.find(PauseScope::global());
        return found != roster.holds.end() && found->second.kind.kind == HoldKind::Kind::OutOfCredits;
    });
}

} // namespace vudivir_iduz::budget_watch
