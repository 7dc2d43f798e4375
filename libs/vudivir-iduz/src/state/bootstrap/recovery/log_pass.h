// The per-log pieces shared by the passes that read every task log: the survey, the open-question
// scan and the boot's one pass that does both over a single read connection per log.
//
// Opening a log is most of what reading one costs (SQLite reads the header and the write-ahead
// index before the first query), so a pass opens each log once and asks it everything it needs, and
// the logs are read on a few worker threads at once: each log is independent and only read.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/open_questions.h"
#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "zerudur_events/error.h"
#include "zerudur_events/reader/event_reader.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

namespace vudivir_iduz::state::bootstrap::recovery {

// The survey of one open log: none when a filter leaves it out or its events cannot be read.
[[nodiscard]] std::optional<TaskLogSurvey> survey_open_log(zerudur_events::reader::EventReader& reader, const zerudur_events::TaskId& task,
                                                           const std::optional<ProjectIdSet>& filter);

// The question the open log still waits on, if any; a log whose question state will not read is
// skipped with a warning naming its path.
[[nodiscard]] std::optional<OpenQuestion> open_question_of_log(zerudur_events::reader::EventReader& reader, const std::filesystem::path& path);

// The open-question scan's warning for a log that would not open.
void warn_unopened_question_log(const std::filesystem::path& path, const zerudur_events::EventStoreError& error);

// Calls `visit` once for every index below `count`, on the calling thread for a handful of logs and
// otherwise on up to eight worker threads, and returns once every call has ended. Calls run in no
// particular order and at the same time: each must touch only what its index owns. An exception
// escaping a call is a broken invariant; it is raised again on the calling thread once every worker
// has been joined.
void for_each_log_index(std::size_t count, const std::function<void(std::size_t)>& visit);

} // namespace vudivir_iduz::state::bootstrap::recovery
