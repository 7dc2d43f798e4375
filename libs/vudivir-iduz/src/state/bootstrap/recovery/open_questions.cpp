#include "vudivir_iduz/state/bootstrap/recovery/open_questions.h"

#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "state/bootstrap/recovery/log_pass.h"
#include "state/bootstrap/recovery/step.h"
#include "views/view_tables.h"

#include "platform/log.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/store/scope.h"

namespace vudivir_iduz::state::bootstrap::recovery {

namespace schema = zerudur_events::schema;

namespace {

// The session that asked: a run loop records its question under its actor id ("agent:<handle>:<role>"),
// and the interface addresses the answer to the handle. Any other actor text is passed on unchanged.
std::string asking_session(const std::string& actor_id)
{
    if (auto source = schema::PromptSource::parse_actor_id(actor_id)) {
        if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source->value))
            return agent->handle;
    }
    return actor_id;
}

// Reads one log's question state; none when its newest question is answered or it has none.
std::expected<std::optional<OpenQuestion>, zerudur_events::EventStoreError> open_question_of(zerudur_events::reader::EventReader& reader)
{
    auto posed = reader.latest_of_kind("user_question.posed");
    if (!posed)
        return std::unexpected(std::move(posed.error()));
    if (!posed->has_value())
        return std::nullopt;
    const auto* question = std::get_if<schema::UserQuestionPosed>(&(*posed)->payload.value);
    if (!question)
        return std::nullopt;

    auto answered = reader.latest_of_kind("user_question.answered");
    if (!answered)
        return std::unexpected(std::move(answered.error()));
    if (answered->has_value() && (*answered)->seq > (*posed)->seq)
        return std::nullopt;

    auto scope = reader.first_of_kind("session.scope");
    if (!scope)
        return std::unexpected(std::move(scope.error()));
    std::optional<zerudur_events::ProjectId> project;
    if (scope->has_value()) {
        if (const auto* payload = std::get_if<schema::SessionScope>(&(*scope)->payload.value))
            project = payload->project_id;
    }
    return OpenQuestion {
        .session_id = asking_session((*posed)->actor_id),
        .questions = question->questions,
        .posed_at_epoch_micros = question->posed_at_epoch_micros,
        .project = project,
    };
}

namespace codec = platform::codec;

constexpr auto kOpenQuestionTable = codec::record<OpenQuestion>("struct OpenQuestion",
    codec::required("sessionId", &OpenQuestion::session_id, codec::kString),
    codec::optional("project", &OpenQuestion::project, codec::UuidCodec<zerudur_events::ProjectId> {}),
    codec::required("questions", &OpenQuestion::questions, codec::list(views::tables::kQuestion)));
constexpr codec::RecordCodec kOpenQuestion {&kOpenQuestionTable};

} // namespace

std::expected<std::string, live_event::LiveEncodeError> encode_open_question(const OpenQuestion& question)
{
    return views::encode_interface(question, kOpenQuestion);
}

std::optional<OpenQuestion> open_question_of_log(zerudur_events::reader::EventReader& reader, const std::filesystem::path& path)
{
    auto question = open_question_of(reader);
    if (!question) {
        platform::log::warn("vudivir_iduz", "open questions: skipping a task log whose question state would not read",
                            {{"path", path}, {"error", zerudur_events::error_chain_text(question.error())}});
        return std::nullopt;
    }
    return std::move(*question);
}

void warn_unopened_question_log(const std::filesystem::path& path, const zerudur_events::EventStoreError& error)
{
    platform::log::warn("vudivir_iduz", "open questions: skipping a task log that would not open",
                        {{"path", path}, {"error", zerudur_events::error_chain_text(error)}});
}

std::expected<std::vector<OpenQuestion>, std::string> collect_open_questions(const std::filesystem::path& data_dir)
{
    auto listed = zerudur_events::store::list_task_event_logs(data_dir);
    if (!listed)
        return std::unexpected(report_step_failure(kStepEnumerateTaskLogs, listed.error()));

    // Each slot belongs to one log's read; the questions keep the listing order.
    std::vector<std::optional<OpenQuestion>> slots(listed->size());
    for_each_log_index(listed->size(), [&](std::size_t index) {
        const auto& path = (*listed)[index];
        if (!task_id_of_log(path))
            return;
        auto reader = zerudur_events::reader::EventReader::open(path);
        if (!reader) {
            warn_unopened_question_log(path, reader.error());
            (void)report_step_failure(kStepOpenTaskLogReader, reader.error());
            return;
        }
        slots[index] = open_question_of_log(*reader, path);
    });

    std::vector<OpenQuestion> open;
    for (auto& slot : slots) {
        if (slot)
            open.push_back(std::move(*slot));
    }
    return open;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
