// The trajectory refresh of an observer session. While an observer works on one observation, the
// sessions it watches keep producing output, which the observer hub accumulates. After each batch of
// tool results in the observer's turn, and only while its context is less than half full, this
// enricher drains that output once at least 2000 (in the hub's own measure) has gathered, and injects
// it as one live update so that the observer judges current behaviour, not a stale picture.
//
// It keeps no state of its own: the pending entries live in the hub's record, which guards them.
#pragma once

#include "zerudur_runtime/factory/display_sink.h"
#include "zerudur_runtime/factory/enrichers.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace zerudur_runtime::factory {

inline constexpr std::uint64_t kTrajectoryDrainFloor = 2000;

// The observer hub's registration map: the trajectory record a session is registered with.
class TrajectoryRegistrations {
public:
    virtual ~TrajectoryRegistrations() = default;
    [[nodiscard]] virtual std::shared_ptr<TrajectoryRecord> trajectory_record(std::string_view handle) const = 0;
};

class TrajectoryRefresh final : public ContextEnricher {
public:
    TrajectoryRefresh(SessionHandle handle, std::shared_ptr<const TrajectoryRegistrations> hub)
        : m_handle(std::move(handle))
        , m_hub(std::move(hub))
    {
    }

    [[nodiscard]] EnrichOutput enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens,
                                             std::uint32_t context_window) override;

private:
    SessionHandle m_handle;
    std::shared_ptr<const TrajectoryRegistrations> m_hub;
};

} // namespace zerudur_runtime::factory
