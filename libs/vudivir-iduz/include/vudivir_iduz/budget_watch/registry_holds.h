// Budget and out-of-credits holds in the coordinator registry, as the host's watchers place and lift
// them: a hold fences its scope off (admission refuses new work there), the scope's standing live
// sessions are asked to park, and the new pause state and project record are announced on the
// registry's channels. Holds live in memory only: the watchers re-derive them after a restart (the
// budget watch at its first tick, the credit alert at the next rejected call).
//
// Each call takes the roster lock for its table change only (through the registry's `with_roster`);
// parking and announcing happen after it is released. Any thread.
#pragma once

#include "zerudur_runtime/registry/hold.h"
#include "zerudur_runtime/registry/pause_scope.h"
#include "zerudur_runtime/registry/roster.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_runtime::registry {
class StandardCoordinatorRegistry;
}

namespace vudivir_iduz::budget_watch {

// Where a project stands for the budget watch.
struct ProjectHoldState {
    zerudur_events::ProjectId id {};
    std::string name {};
    // The budget cap that holds the project (a hold on its own scope); none when the project runs or
    // something else holds it (see `other_pause`).
    std::optional<zerudur_runtime::registry::BudgetCap> budget_hold {};
    // Paused by the operator, out of credits, archived or in maintenance: the watch leaves it alone.
    bool other_pause = false;
    friend bool operator==(const ProjectHoldState&, const ProjectHoldState&) = default;
};

// The hold state of each project, in the order given.
[[nodiscard]] std::vector<ProjectHoldState> project_hold_states(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                                                const std::vector<std::pair<zerudur_events::ProjectId, std::string>>& projects);

// Places (or replaces) the hold on `scope`; a project scope the registry does not know is refused
// with its text.
[[nodiscard]] std::expected<void, std::string> place_hold(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                                          const zerudur_runtime::registry::PauseScope& scope,
                                                          zerudur_runtime::registry::HoldRecord hold);

// Lifts the budget hold on `scope`; a scope without one is refused ("no budget hold on the scope").
[[nodiscard]] std::expected<void, std::string> lift_budget_hold(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                                                const zerudur_runtime::registry::PauseScope& scope);

// Whether the global scope holds an out-of-credits hold.
[[nodiscard]] bool has_fleet_credit_hold(zerudur_runtime::registry::StandardCoordinatorRegistry& registry);

} // namespace vudivir_iduz::budget_watch
