// Reclaiming the offloaded tool results of a completed root session.
//
// Only a session without a parent owns its task's offload blobs outright; a child's blobs may still
// be read by its parent, so they stay. A failed purge is never the caller's problem: the blobs stay
// on disk for the operator's purge and a warning says so.
#pragma once

#include "zerudur_events/ids.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zerudur_runtime::root {

// Called when a session's run has completed; blocks while it removes files.
void reclaim_root_offloads(const std::filesystem::path& base, const zerudur_events::TaskId& task,
                           const std::optional<std::string>& parent_handle);

} // namespace zerudur_runtime::root
