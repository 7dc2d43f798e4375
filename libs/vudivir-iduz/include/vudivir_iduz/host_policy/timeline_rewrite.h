// Rewrites a snapshot store's `timeline.jsonl` after its clean-up dropped snapshots: a snapshot row
// stays when its snapshot is kept, a restore row when the snapshot it restored is kept, and every
// other row (an unknown shape written by another version) always stays, as the text it was read
// with.
//
// The rows go to `timeline.jsonl.tmp` beside it (created or truncated, so one left by an interrupted
// rewrite is simply overwritten), which is flushed to disk and renamed over the timeline, and the
// folder is flushed: a crash leaves the old timeline or the new one, never a torn or empty file.
// A failure before the rename leaves the timeline as it was (the temporary file is removed); a
// failure to flush the folder after it is reported although the new rows are in place.
//
// Capture and restore append to the timeline under the worktree lock: hold it across the read and
// this rewrite. Blocking file I/O; call from a thread that may block.
#pragma once

#include "zerudur_snapshot/timeline.h"

#include "platform/atomic_file.h"

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vudivir_iduz::host_policy {

// Snapshot id (the tree) to whether the clean-up keeps it; an id not in the map is dropped.
using SnapshotKeep = std::map<std::string, bool>;

[[nodiscard]] std::expected<void, platform::FileError> rewrite_timeline(const std::filesystem::path& timeline_path,
                                                                        const std::vector<zerudur_snapshot::TimelineRow>& rows,
                                                                        const SnapshotKeep& keep);

} // namespace vudivir_iduz::host_policy
