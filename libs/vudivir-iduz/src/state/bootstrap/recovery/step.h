// How the recovery passes report a failed named step: through the host's one step-failure record.
#pragma once

#include "zerudur_events/error.h"

#include <string>
#include <string_view>

namespace vudivir_iduz::state::bootstrap::recovery {

inline constexpr std::string_view kStepEnumerateTaskLogs = "enumerate task event logs";
inline constexpr std::string_view kStepEnumerateProjectLogs = "enumerate project event logs";
inline constexpr std::string_view kStepOpenTaskLogReader = "open task log reader";

// Logs the failed step and answers the error's one-line cause chain.
[[nodiscard]] std::string report_step_failure(std::string_view step, const zerudur_events::EventStoreError& error);

} // namespace vudivir_iduz::state::bootstrap::recovery
