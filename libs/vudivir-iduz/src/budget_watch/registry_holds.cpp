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

namespace {

void announce(registry::StandardCoordinatorRegistry& coordinator, const PauseScope& scope)
{
    coordinator.publish_pause_state();
    if (scope.project)
        coordinator.publish_project_change(registry::ProjectChange {.project = *scope.project, .kind = registry::ProjectChangeKind::Changed});
}

} // namespace

std::expected<void, std::string> place_hold(registry::StandardCoordinatorRegistry& coordinator, const PauseScope& scope,
                                            registry::HoldRecord hold)
{
    if (auto valid = coordinator.validate_scope(scope); !valid)
        return std::unexpected(valid.error().to_string());
    coordinator.with_roster([&](registry::Roster& roster) { roster.holds.insert_or_assign(scope, std::move(hold)); });
    (void)coordinator.park_scoped_sessions(scope);
    announce(coordinator, scope);
    return {};
}

std::expected<void, std::string> lift_budget_hold(registry::StandardCoordinatorRegistry& coordinator, const PauseScope& scope)
{
    const bool lifted = coordinator.with_roster([&](registry::Roster& roster) {
        const auto found = roster.holds.find(scope);
        if (found == roster.holds.end() || found->second.kind.kind != HoldKind::Kind::Budget)
            return false;
        roster.holds.erase(found);
        return true;
    });
    if (!lifted)
        return std::unexpected(std::string("no budget hold on the scope"));
    announce(coordinator, scope);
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
