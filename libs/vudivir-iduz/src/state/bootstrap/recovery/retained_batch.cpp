#include "vudivir_iduz/state/bootstrap/recovery/retained_batch.h"

namespace vudivir_iduz::state::bootstrap::recovery {

RetainedBatches retained_batches(const InFlightRecovery& in_flight)
{
    RetainedBatches batches;
    for (const auto& [project, leaders] : in_flight.accepted) {
        std::vector<RetainedCandidate> candidates;
        for (const auto& leader : leaders) {
            if (!leader.handle)
                continue;
            candidates.push_back(RetainedCandidate {
                .leader = *leader.handle,
                .workflow_id = leader.workflow_id,
                .binding = leader.binding,
                .task = leader.task,
            });
        }
        if (!candidates.empty())
            batches.emplace(project, std::move(candidates));
    }
    return batches;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
