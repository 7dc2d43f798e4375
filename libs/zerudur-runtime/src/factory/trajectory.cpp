#include "zerudur_runtime/factory/trajectory.h"

namespace zerudur_runtime::factory {

EnrichOutput TrajectoryRefresh::enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens, std::uint32_t context_window)
{
    if (point.kind != EnrichmentPointKind::ToolFinished)
        return {};
    // A live update in a context past half full would push the observer towards compaction for
    // material it sees at its next observation anyway.
    if (context_window != 0 && !(static_cast<double>(context_window) * 0.5 > static_cast<double>(used_tokens)))
        return {};
    std::shared_ptr<TrajectoryRecord> record = m_hub->trajectory_record(m_handle);
    if (!record)
        return {};
    auto update = record->take_live_update(kTrajectoryDrainFloor);
    if (!update)
        return {};
    return inject_one_message(std::move(*update));
}

} // namespace zerudur_runtime::factory
