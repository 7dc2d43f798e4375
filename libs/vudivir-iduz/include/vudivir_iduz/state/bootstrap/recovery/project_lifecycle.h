// Project lifecycles at boot: which projects the logs say were deleted or archived.
//
// A project's lifecycle (created, archived, unarchived, deleted) is recorded durably only as
// `project.lifecycle.changed` events in the project's own log ("project-<id>"). At boot two passes
// bring that back: the deleted set, which boot recovery uses to leave a deleted project's work alone,
// and the archived restore, which corrects `projects.json` before the project registry loads it.
// Both read project logs only; only the archived restore writes, and only `projects.json`.
//
// Plain synchronous functions with no state, called by the host bootstrap on its own thread.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "zerudur_events/error.h"
#include "zerudur_events/schema/workflow.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vudivir_iduz::state::bootstrap::recovery {

// The newest transition of one project log, nothing when it has none, or the read error.
[[nodiscard]] std::expected<std::optional<zerudur_events::schema::ProjectLifecycleTransition>, zerudur_events::EventStoreError>
latest_project_lifecycle(const std::filesystem::path& events_db);

// The projects whose newest transition is `Deleted`. Fails (step "enumerate project event logs")
// only when the data directory cannot be listed; an unreadable log is skipped with a warning.
[[nodiscard]] std::expected<ProjectIdSet, std::string> collect_deleted_projects(const std::filesystem::path& data_dir);

// Turns every `projects.json` entry whose project log ends with `Archived` archived, and writes the
// file back once when anything changed; it never un-archives. Called just before the project
// registry loads the file. Never fails: a listing failure gives up with an error record, an
// unreadable log keeps that project's entry as it is, and a failed write loses only the correction.
// Log target `vudivir_iduz`.
void restore_archived_projects(const std::filesystem::path& data_dir);

} // namespace vudivir_iduz::state::bootstrap::recovery
