// The retained batch store: per project, the Leaders whose workflow was in flight when the process
// last stopped, waiting for their Orchestrator to come back.
//
// Boot recovery fills it once; the scope-resume rescan rewrites a project's entry when a paused
// scope resumes; the Orchestrator's resume cascade reads and prunes it. Everyone holds the same
// `std::shared_ptr<RetainedBatchStore>` and reaches the map only through `with_lock`, briefly: copy
// out what you need, then work with the lock released.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/in_flight.h"

#include "platform/guarded.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

struct RetainedCandidate {
    std::string leader {}; // the Leader's session handle
    std::string workflow_id {};
    std::optional<zerudur_events::schema::IsolatedWorkflowWorkspace> binding {};
    zerudur_events::TaskId task {}; // identifies the candidate within its project's list
    bool operator==(const RetainedCandidate&) const = default;
};

using RetainedBatches = std::unordered_map<zerudur_events::ProjectId, std::vector<RetainedCandidate>, IdHash>;
using RetainedBatchStore = platform::Guarded<RetainedBatches>;

// The accepted Leaders as candidates, per project in the order the pass accepted them. A Leader
// whose log named no handle for itself cannot be stood up again and is left out.
[[nodiscard]] RetainedBatches retained_batches(const InFlightRecovery& in_flight);

} // namespace vudivir_iduz::state::bootstrap::recovery
