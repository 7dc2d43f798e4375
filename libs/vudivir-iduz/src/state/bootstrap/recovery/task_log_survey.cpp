#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "state/bootstrap/recovery/log_pass.h"
#include "state/bootstrap/recovery/step.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <limits>

namespace vudivir_iduz::state::bootstrap::recovery {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::StoredEvent;

namespace {

const std::vector<std::string>& survey_kind_texts()
{
    static const std::vector<std::string> kinds(kSurveyKinds.begin(), kSurveyKinds.end());
    return kinds;
}

// The handle a scope event was written under, when it names the log it sits in.
std::optional<std::string> scope_handle(const StoredEvent& event, const zerudur_events::TaskId& task)
{
    if (event.actor_id.empty())
        return std::nullopt;
    auto carried = zerudur_runtime::factory::session_uuid_from_handle(event.actor_id);
    if (!carried || *carried != task)
        return std::nullopt;
    return event.actor_id;
}

template <typename Id>
std::optional<Id> canonical_id(const std::filesystem::path& events_db, std::string_view prefix,
                               std::optional<Id> (*parse)(std::string_view))
{
    const auto name = events_db.parent_path().filename().string();
    auto id = parse(name);
    if (!id || name.size() != prefix.size() + 36 || name.compare(prefix.size(), std::string::npos, id->to_string()) != 0)
        return std::nullopt;
    return id;
}

} // namespace

bool is_run_finished(const TaskLogSurvey& survey)
{
    std::optional<zerudur_events::EventSeq> last_start;
    std::optional<zerudur_events::EventSeq> last_finish;
    for (const auto& event : survey.events) {
        if (std::holds_alternative<schema::RunStarted>(event.payload.value))
            last_start = event.seq;
        else if (std::holds_alternative<schema::RunFinished>(event.payload.value))
            last_finish = event.seq;
    }
    return last_start && last_finish && *last_finish > *last_start;
}

bool has_custom_identity(const TaskLogSurvey& survey)
{
    for (const auto& event : survey.events) {
        if (std::holds_alternative<schema::CustomSubagentIdentity>(event.payload.value))
            return true;
    }
    return false;
}

std::optional<std::string> first_scope_handle(const TaskLogSurvey& survey)
{
    for (const auto& event : survey.events) {
        if (!std::holds_alternative<schema::SessionScope>(event.payload.value))
            continue;
        if (auto handle = scope_handle(event, survey.task))
            return handle;
    }
    return std::nullopt;
}

std::optional<zerudur_events::TaskId> task_id_of_log(const std::filesystem::path& events_db)
{
    return canonical_id<zerudur_events::TaskId>(events_db, "task-", &zerudur_events::store::parse_task_dir_name);
}

std::optional<zerudur_events::ProjectId> project_id_of_log(const std::filesystem::path& events_db)
{
    return canonical_id<zerudur_events::ProjectId>(events_db, "project-", &zerudur_events::store::parse_project_dir_name);
}

std::optional<TaskLogSurvey> survey_open_log(zerudur_events::reader::EventReader& reader, const zerudur_events::TaskId& task,
                                             const std::optional<ProjectIdSet>& filter)
{
    // One query for every kind the passes need; a row that does not decode fails the query and
    // the log is treated as absent.
    auto events = reader.of_kinds_in_range(survey_kind_texts(), 1, std::numeric_limits<zerudur_events::EventSeq>::max());
    if (!events)
        return std::nullopt;

    TaskLogSurvey survey {.task = task, .events = std::move(*events)};
    for (const auto& event : survey.events) {
        const auto* scope = std::get_if<schema::SessionScope>(&event.payload.value);
        if (!scope)
            continue;
        survey.handle = scope_handle(event, survey.task);
        survey.agent_type = scope->agent_type ? role_index(*scope->agent_type) : kOtherAgentType;
        survey.project = scope->project_id;
        break;
    }
    if (filter && (!survey.project || !filter->contains(*survey.project)))
        return std::nullopt;
    return survey;
}

std::expected<std::vector<TaskLogSurvey>, std::string> survey_task_logs(const std::filesystem::path& data_dir,
                                                                      const std::optional<ProjectIdSet>& filter)
{
    auto listed = zerudur_events::store::list_task_event_logs(data_dir);
    if (!listed)
        return std::unexpected(report_step_failure(kStepEnumerateTaskLogs, listed.error()));

    // Each slot belongs to one log's read; the surveys keep the listing order.
    std::vector<std::optional<TaskLogSurvey>> slots(listed->size());
    for_each_log_index(listed->size(), [&](std::size_t index) {
        const auto& path = (*listed)[index];
        auto task = task_id_of_log(path);
        if (!task)
            return;
        auto reader = zerudur_events::reader::EventReader::open(path);
        if (!reader) {
            (void)report_step_failure(kStepOpenTaskLogReader, reader.error());
            return;
        }
        slots[index] = survey_open_log(*reader, *task, filter);
    });

    std::vector<TaskLogSurvey> surveys;
    surveys.reserve(slots.size());
    for (auto& slot : slots) {
        if (slot)
            surveys.push_back(std::move(*slot));
    }
    return surveys;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
