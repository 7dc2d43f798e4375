// The two task logs the data folder names across restarts: the host's own current task (the router
// journals every call into it) and the root assistant's canonical conversation.
//
// Each is named by a pointer folder directly under the data folder, `current-task` and
// `canonical-tav`, holding one file `task_id` with the task's id (the pointer operations of
// `id_pointer.h`, kind `Task`). A pointer is minted on first use and then never rewritten, so every
// start reuses the same two logs; a pointer that exists but cannot be read or parsed is the step's
// error and stays as it is (a fresh id would orphan the log it named). The folders are private to
// the operator (0700), like the rest of the data folder.
//
// Plain blocking functions for the boot's thread; they take no lock.
#pragma once

#include "vudivir_iduz/state/host_step.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/writer/writer_handle.h"

#include <filesystem>
#include <string_view>

namespace vudivir_iduz::state::bootstrap {

inline constexpr std::string_view kCurrentTaskDir = "current-task";
inline constexpr std::string_view kCanonicalTavDir = "canonical-tav";
inline constexpr std::string_view kTaskIdFile = "task_id";

// The host's own task log, opened: its owner keeps `log` (closing it stops its writer task) and
// hands copies of `log.writer` on.
struct CurrentTask {
    zerudur_events::TaskId task;
    zerudur_events::writer::EventLog log;
};

// Creates `current-task` (step "create current-task dir"), reads or mints its pointer, creates the
// task's folder (step "create task dir") and opens its log (step "open event log").
[[nodiscard]] HostResult<CurrentTask> ensure_current_task_pointer(const std::filesystem::path& data_dir);

// Creates `canonical-tav` (step "create canonical-tav pointer dir") and reads or mints its pointer:
// the id of the root assistant's canonical conversation.
[[nodiscard]] HostResult<zerudur_events::TaskId> ensure_canonical_tav_pointer(const std::filesystem::path& data_dir);

// A read connection on the current task's log (step "open recovery reader"), for the boot's cost
// recovery.
[[nodiscard]] HostResult<zerudur_events::reader::EventReader> open_recovery_reader(const std::filesystem::path& data_dir,
                                                                                   const zerudur_events::TaskId& task);

} // namespace vudivir_iduz::state::bootstrap
