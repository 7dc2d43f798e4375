#include "vudivir_iduz/state/bootstrap/recovery/boot_log_scan.h"

#include "state/bootstrap/recovery/log_pass.h"
#include "state/bootstrap/recovery/step.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

namespace vudivir_iduz::state::bootstrap::recovery {

std::expected<BootLogScan, std::string> scan_task_logs_at_boot(const std::filesystem::path& data_dir)
{
    auto listed = zerudur_events::store::list_task_event_logs(data_dir);
    if (!listed)
        return std::unexpected(report_step_failure(kStepEnumerateTaskLogs, listed.error()));

    struct Slot {
        std::optional<TaskLogSurvey> survey;
        std::optional<OpenQuestion> question;
    };
    // Each slot belongs to one log's read; both lists keep the listing order.
    std::vector<Slot> slots(listed->size());
    for_each_log_index(listed->size(), [&](std::size_t index) {
        const auto& path = (*listed)[index];
        auto task = task_id_of_log(path);
        if (!task)
            return;
        auto reader = zerudur_events::reader::EventReader::open(path);
        if (!reader) {
            warn_unopened_question_log(path, reader.error());
            (void)report_step_failure(kStepOpenTaskLogReader, reader.error());
            return;
        }
        slots[index].survey = survey_open_log(*reader, *task, std::nullopt);
        slots[index].question = open_question_of_log(*reader, path);
    });

    BootLogScan scan;
    scan.surveys.reserve(slots.size());
    for (auto& slot : slots) {
        if (slot.survey)
            scan.surveys.push_back(std::move(*slot.survey));
        if (slot.question)
            scan.open_questions.push_back(std::move(*slot.question));
    }
    return scan;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
