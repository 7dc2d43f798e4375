// The texts through which an observer reads what its group's sessions streamed: the trajectory
// window (the input of an observation turn the feeder runs) and the trajectory update (injected into
// an observation turn that is still running). Both are an opening followed by one section per
// drained member window. Model-facing: the wording, dashes, dots and blank lines are fixed.
//
// Pure functions of their arguments; the drain time is read once per rendering from the clock given.
#pragma once

#include "platform/time.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::task_observer {

// One member's output drained from its group's hub: what it thought and answered since the last
// drain, and when the first and newest of it arrived (epoch microseconds).
struct TrajectoryEntry {
    std::string thinking {};
    std::string text {};
    std::string handle {};
    std::int64_t first_output_us = 0;
    std::int64_t last_output_us = 0;
    friend bool operator==(const TrajectoryEntry&, const TrajectoryEntry&) = default;
};

[[nodiscard]] std::string render_trajectory_window(std::string_view anchor, const std::vector<TrajectoryEntry>& entries,
                                                   const platform::WallClock& clock = {});
[[nodiscard]] std::string render_trajectory_update(std::string_view anchor, const std::vector<TrajectoryEntry>& entries,
                                                   const platform::WallClock& clock = {});
[[nodiscard]] std::string render_trajectory_sections(std::string opening, std::int64_t now_us, std::string_view anchor,
                                                     const std::vector<TrajectoryEntry>& entries);
// "esme-11030 (implementer)" for a role label and a UUID tail; the readable name alone otherwise.
[[nodiscard]] std::string session_display_name(std::string_view handle);

} // namespace zerudur_runtime::task_observer
