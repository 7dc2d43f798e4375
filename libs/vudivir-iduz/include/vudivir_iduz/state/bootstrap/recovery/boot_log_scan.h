// The boot's one pass over the task logs: the recovery survey and the open questions together.
//
// The boot needs two things from every task log: its survey (what the recovery passes read) and the
// operator question it may still wait on. Opening a log costs far more than the few indexed queries
// that answer both, so the boot opens each log once, asks both, and reads the logs on a few worker
// threads at once (`survey_task_logs` and `collect_open_questions` remain for callers that need only
// one of them). Blocking; it only reads and never writes to a log. Call it on the boot thread or the
// blocking pool.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/open_questions.h"
#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

struct BootLogScan {
    // Exactly what `survey_task_logs` without a filter answers.
    std::vector<TaskLogSurvey> surveys {};
    // Exactly what `collect_open_questions` answers.
    std::vector<OpenQuestion> open_questions {};
};

// Both in listing order. Fails (step "enumerate task event logs") only when the data directory
// cannot be listed. A log that will not open is reported once as the step "open task log reader"
// and left out of both; a log whose survey events will not read still has its question read, and
// the other way round, as the two passes each did alone.
[[nodiscard]] std::expected<BootLogScan, std::string> scan_task_logs_at_boot(const std::filesystem::path& data_dir);

} // namespace vudivir_iduz::state::bootstrap::recovery
