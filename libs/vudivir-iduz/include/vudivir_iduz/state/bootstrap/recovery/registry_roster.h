// What boot recovery hands to the coordinator registry's construction: each project's newest
// Orchestrator and every dormant worker and observer, in the registry's own input records.
//
// A Leader whose workflow is unfinished carries the workflow and owns the rebind of its team: an
// accepted one waits for its Orchestrator's resume cascade, a rejected one is quarantined with the
// reason it was not accepted, so neither is woken as a plain session. A Leader whose workflow is over
// (or that never had one) comes back as an ordinary dormant Leader. Members of a team inherit the
// Leader's rebind ownership in the registry itself, along their parent handles.
//
// A session's working folder is its workflow's isolated worktree under the project
// (`.kestrovin/worktrees/<worktree_dir>`, a name the in-flight pass validated as one path component),
// else the project's root, else empty for a session outside any project.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/dormant.h"
#include "vudivir_iduz/state/bootstrap/recovery/in_flight.h"

#include "zerudur_runtime/registry/registry.h"

#include <span>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

struct RecoveredRoster {
    std::vector<zerudur_runtime::registry::FoundOrchestrator> orchestrators {};
    std::vector<zerudur_runtime::registry::FoundSession> dormant {};
};

// Orchestrators ordered by project id, dormant sessions in the order given. `projects` may be null:
// every working folder is then empty.
[[nodiscard]] RecoveredRoster registry_roster(const LatestOrchestrators& latest, std::span<const DormantEntry> dormant,
                                              const InFlightRecovery& in_flight,
                                              const zerudur_runtime::registry::ProjectAuthority* projects);

} // namespace vudivir_iduz::state::bootstrap::recovery
