#include "zerudur_runtime/directory/operator_message_reader.h"

#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/run.h"
#include "zerudur_events/schema/session.h"
#include "zerudur_events/store/log_file.h"
#include "zerudur_events/store/scope.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

namespace zerudur_runtime::directory {

namespace {

namespace schema = zerudur_events::schema;
using vaziror_ururu::collab::AnsweredQuestion;
using vaziror_ururu::collab::OperatorEntry;

constexpr std::string_view kPromptKind = "prompt.received";
constexpr std::string_view kAnswerKind = "user_question.answered";
constexpr std::string_view kPosedKind = "user_question.posed";

// Both take the stored field by reference: the pointer they hand back points into it.
const schema::PromptSource::Operator* operator_source(const schema::PromptSource& source)
{
    return std::get_if<schema::PromptSource::Operator>(&source.value);
}

const schema::PromptSource::Operator* operator_source(const std::optional<schema::PromptSource>& source)
{
    return source ? operator_source(*source) : nullptr;
}

// The session a log belongs to: the actor of its scope row when that is an agent, else the task
// folder's name as a handle-less fallback.
std::string session_handle_of(const zerudur_events::reader::StoredEvent& scope_row, const std::filesystem::path& path)
{
    if (auto source = schema::PromptSource::parse_actor_id(scope_row.actor_id)) {
        if (const auto* agent = std::get_if<schema::PromptSource::Agent>(&source->value))
            return agent->handle;
    }
    if (!scope_row.actor_id.empty())
        return scope_row.actor_id;
    return path.parent_path().filename().string();
}

struct Collected {
    OperatorEntry entry;
    std::string actor_id;
};

} // namespace

OperatorScopeMode operator_scope_mode(bool root_assistant, bool confine_to_project, const std::optional<zerudur_events::ProjectId>& project)
{
    if (root_assistant)
        return OperatorScopeMode::AllLogs;
    if (!project)
        return OperatorScopeMode::ProjectlessOnly;
    return confine_to_project ? OperatorScopeMode::ProjectOnly : OperatorScopeMode::ProjectOrProjectless;
}

OperatorMessageReader::OperatorMessageReader(std::filesystem::path data_dir, bool root_assistant, bool confine_to_project,
                                             std::optional<zerudur_events::ProjectId> project)
    : m_data_dir(std::move(data_dir))
    , m_mode(operator_scope_mode(root_assistant, confine_to_project, project))
    , m_project(std::move(project))
{
}

std::expected<std::vector<OperatorEntry>, std::string> OperatorMessageReader::read(const vaziror_ururu::collab::TimeWindow& window,
                                                                                  std::uint64_t count) const
{
    auto paths = zerudur_events::store::list_task_event_logs(m_data_dir);
    if (!paths)
        return std::unexpected("enumerate task logs: " + paths.error().to_string());

    std::vector<Collected> collected;
    for (const auto& path : *paths) {
        const std::string shown = path.string();
        auto reader = zerudur_events::reader::EventReader::open(path);
        if (!reader)
            return std::unexpected(fmt::format("open {}: {}", shown, reader.error().to_string()));
        auto scope_row = reader->first_of_kind("session.scope");
        if (!scope_row)
            return std::unexpected(fmt::format("read session scope from {}: {}", shown, scope_row.error().to_string()));
        if (!*scope_row)
            continue;
        const auto* scope = std::get_if<schema::SessionScope>(&(*scope_row)->payload.value);
        if (!scope)
            return std::unexpected(shown + " returned a non-scope row for SessionScope");
        const auto& project = scope->project_id;
        const bool in_scope = [&] {
            switch (m_mode) {
            case OperatorScopeMode::AllLogs:
                return true;
            case OperatorScopeMode::ProjectlessOnly:
                return !project.has_value();
            case OperatorScopeMode::ProjectOnly:
                return project.has_value() && project == m_project;
            case OperatorScopeMode::ProjectOrProjectless:
                return !project.has_value() || project == m_project;
            }
            return false;
        }();
        if (!in_scope)
            continue;

        auto present = reader->operator_ts_indexes_present();
        if (!present)
            return std::unexpected(fmt::format("read model of {}: {}", shown, present.error().to_string()));
        if (!*present) {
            if (auto ensured = zerudur_events::store::ensure_operator_ts_indexes(path); !ensured)
                return std::unexpected(fmt::format("read model of {}: {}", shown, ensured.error().to_string()));
        }
        const std::string handle = session_handle_of(**scope_row, path);

        auto prompts = reader->top_operator_rows_by_window(kPromptKind, window.since, window.until, count);
        if (!prompts)
            return std::unexpected(fmt::format("read top prompts from {}: {}", shown, prompts.error().to_string()));
        for (auto& row : *prompts) {
            const auto* prompt = std::get_if<schema::PromptReceived>(&row.payload.value);
            const auto* source = prompt ? operator_source(prompt->source) : nullptr;
            if (source == nullptr)
                return std::unexpected(fmt::format("operator prompt filter mismatch at {} seq {}: the indexed read returned a row that "
                                                   "is not an operator-authored prompt",
                                                   shown, row.seq));
            collected.push_back(Collected {
                .entry = OperatorEntry {
                    .kind = OperatorEntry::Prompt {prompt->body},
                    .session_handle = handle,
                    .channel = source->channel,
                    .effective_time = prompt->sent_at_epoch_micros.value_or(row.created_at),
                    .seq = static_cast<std::uint64_t>(row.seq),
                    .project = project,
                },
                .actor_id = row.actor_id,
            });
        }

        auto answers = reader->top_operator_rows_by_window(kAnswerKind, window.since, window.until, count);
        if (!answers)
            return std::unexpected(fmt::format("read top answers from {}: {}", shown, answers.error().to_string()));
        for (auto& row : *answers) {
            const auto* answer = std::get_if<schema::UserAnswerReceived>(&row.payload.value);
            const auto* source = answer ? operator_source(answer->source) : nullptr;
            if (source == nullptr)
                return std::unexpected(fmt::format("operator answer filter mismatch at {} seq {}: the indexed read returned a row that "
                                                   "is not an operator-authored answer",
                                                   shown, row.seq));
            // The batch an answer answers is the newest posed batch before it.
            auto posed_rows = reader->of_kind_up_to(kPosedKind, row.seq, 1);
            if (!posed_rows)
                return std::unexpected(fmt::format("read {} from {}: {}", kPosedKind, shown, posed_rows.error().to_string()));
            const schema::UserQuestionPosed* posed = nullptr;
            if (!posed_rows->empty()) {
                posed = std::get_if<schema::UserQuestionPosed>(&posed_rows->front().payload.value);
                if (posed == nullptr)
                    return std::unexpected(fmt::format("{} returned a non-posed row for {} at seq {}", shown, kPosedKind, posed_rows->front().seq));
            }
            OperatorEntry::Answer rendered;
            for (const auto& reply : answer->answers) {
                AnsweredQuestion question {.header = {}, .question = reply.question_id, .selected = reply.selected, .free_text = reply.free_text};
                if (posed) {
                    auto match = std::ranges::find_if(posed->questions, [&](const schema::UserQuestion& candidate) {
                        return candidate.question_id == reply.question_id;
                    });
                    if (match != posed->questions.end()) {
                        question.header = match->header;
                        question.question = match->prompt;
                    }
                }
                rendered.questions.push_back(std::move(question));
            }
            collected.push_back(Collected {
                .entry = OperatorEntry {
                    .kind = std::move(rendered),
                    .session_handle = handle,
                    .channel = source->channel,
                    .effective_time = answer->answered_at_epoch_micros != 0 ? answer->answered_at_epoch_micros : row.created_at,
                    .seq = static_cast<std::uint64_t>(row.seq),
                    .project = project,
                },
                .actor_id = row.actor_id,
            });
        }
    }

    std::ranges::sort(collected, [](const Collected& left, const Collected& right) {
        if (left.entry.effective_time != right.entry.effective_time)
            return left.entry.effective_time < right.entry.effective_time;
        if (left.actor_id != right.actor_id)
            return left.actor_id < right.actor_id;
        return left.entry.seq < right.entry.seq;
    });
    const std::size_t keep = std::min<std::size_t>(collected.size(), count);
    std::vector<OperatorEntry> entries;
    entries.reserve(keep);
    for (auto it = collected.end() - static_cast<std::ptrdiff_t>(keep); it != collected.end(); ++it)
        entries.push_back(std::move(it->entry));
    return entries;
}

} // namespace zerudur_runtime::directory
