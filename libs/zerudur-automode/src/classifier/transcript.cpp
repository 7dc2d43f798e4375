#include "zerudur_automode/classifier/transcript.h"

#include <limits>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "zerudur_core/model/session_model.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"

namespace zerudur_automode::classifier {

namespace schema = zerudur_events::schema;
using zerudur_events::EventStoreError;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr EventSeq kLastSeq = std::numeric_limits<EventSeq>::max();

// The kinds the projection acts on; every other kind appends nothing.
const std::string kProjectedKinds[] = {
    "tool.use.appended",
    "prompt.received",
    "bus.agent_message",
    "ruling.applied",
    "user_question.posed",
    "user_question.answered",
};

// True when the answers pair one to one with the questions by question id.
bool answers_match(const std::vector<schema::UserQuestion>& questions, const std::vector<schema::UserAnswer>& answers)
{
    if (questions.size() != answers.size())
        return false;
    std::set<std::string_view> question_ids;
    for (const auto& question : questions) {
        if (!question_ids.insert(question.question_id).second)
            return false;
    }
    std::set<std::string_view> answer_ids;
    for (const auto& answer : answers) {
        if (!answer_ids.insert(answer.question_id).second)
            return false;
    }
    return question_ids == answer_ids;
}

bool ruler_has_standing(const schema::RulerProvenance& ruler)
{
    if (std::holds_alternative<schema::RulerProvenance::Operator>(ruler.value))
        return true;
    if (const auto* agent = std::get_if<schema::RulerProvenance::Agent>(&ruler.value))
        return agent->role == SenderRole::Orchestrator || agent->role == SenderRole::Leader;
    return false;
}

std::string message_text(const zerudur_core::model::MessageContent& content)
{
    if (const auto* text = std::get_if<zerudur_core::model::TextContent>(&content))
        return text->text;
    std::string joined;
    const auto& blocks = std::get<zerudur_core::model::BlocksContent>(content).blocks;
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        if (index > 0)
            joined += '\n';
        joined += blocks[index].text;
    }
    return joined;
}

} // namespace

std::string ProjectionError::to_string() const
{
    switch (kind) {
    case ProjectionErrorKind::ReadLog:
        return fmt::format("reading the event log: {}", store_error.to_string());
    case ProjectionErrorKind::AnswerMismatch:
        return fmt::format("operator answers at seq {} do not exactly match a posed question batch", seq);
    }
    return {};
}

std::expected<std::optional<StoredEvent>, EventStoreError> EventReaderLog::latest_of_kind(std::string_view kind)
{
    return m_reader.latest_of_kind(kind);
}

std::expected<std::vector<StoredEvent>, EventStoreError> EventReaderLog::range(EventSeq first, EventSeq last)
{
    return m_reader.range(first, last);
}

std::expected<std::optional<StoredEvent>, EventStoreError> SessionReaderLog::latest_of_kind(std::string_view kind)
{
    auto newest = m_reader.of_kind_up_to(kind, kLastSeq, 1);
    if (!newest)
        return std::unexpected(std::move(newest).error());
    if (newest->empty())
        return std::optional<StoredEvent> {};
    return std::optional<StoredEvent> {std::move(newest->front())};
}

std::expected<std::vector<StoredEvent>, EventStoreError> SessionReaderLog::range(EventSeq first, EventSeq last)
{
    return m_reader.of_kinds_in_range(kProjectedKinds, first, last);
}

std::expected<std::vector<TranscriptRecord>, ProjectionError> render_classifier_transcript(
    TranscriptLog& log, std::string instructions, std::string_view acting_handle, EventSeq pending_seq)
{
    const auto read_failed = [](EventStoreError error) {
        return std::unexpected(ProjectionError {.kind = ProjectionErrorKind::ReadLog, .store_error = std::move(error), .seq = 0});
    };

    auto compaction = log.latest_of_kind("compaction");
    if (!compaction)
        return read_failed(std::move(compaction).error());
    const EventSeq start = compaction->has_value() ? (*compaction)->seq : 0;

    auto events = log.range(start, kLastSeq);
    if (!events)
        return read_failed(std::move(events).error());

    std::vector<TranscriptRecord> records;
    records.emplace_back(record::AgentInstructions {.text = std::move(instructions)});

    std::map<EventSeq, record::RulingTarget> tool_uses;
    std::optional<std::vector<schema::UserQuestion>> pending_questions;

    for (auto& event : *events) {
        auto& payload = event.payload.value;
        if (auto* use = std::get_if<schema::ToolUseAppended>(&payload)) {
            tool_uses[event.seq] = record::RulingTarget {.call_id = use->call_id, .tool = use->tool};
            if (event.seq != pending_seq) {
                records.emplace_back(record::AgentToolCall {
                    .call_id = std::move(use->call_id), .tool = std::move(use->tool), .arguments = std::move(use->args)});
            }
        } else if (auto* prompt = std::get_if<schema::PromptReceived>(&payload)) {
            records.emplace_back(record::Prompt {.body = std::move(prompt->body), .source = std::move(prompt->source)});
        } else if (auto* mail = std::get_if<schema::AgentMessage>(&payload)) {
            // The agent's own mail is not evidence of anyone's instruction.
            if (event.actor_id == acting_handle)
                continue;
            records.emplace_back(record::AgentMessage {.sender = std::move(event.actor_id),
                .body = std::move(mail->message.body),
                .role = mail->message.sender_role,
                .relation = mail->message.relation});
        } else if (auto* applied = std::get_if<schema::RulingApplied>(&payload)) {
            auto& ruling = applied->ruling;
            if (ruling.pending_tool_use_seq == pending_seq)
                continue;
            if (!ruler_has_standing(ruling.ruler))
                continue;
            std::optional<record::RulingTarget> target;
            if (ruling.pending_tool_use_seq) {
                if (auto found = tool_uses.find(*ruling.pending_tool_use_seq); found != tool_uses.end())
                    target = found->second;
            }
            records.emplace_back(record::SupervisorRuling {.explanation = std::move(ruling.rationale),
                .target = std::move(target),
                .ruler = std::move(ruling.ruler),
                .decision = ruling.resolution.adjudication});
        } else if (auto* posed = std::get_if<schema::UserQuestionPosed>(&payload)) {
            pending_questions = std::move(posed->questions);
        } else if (auto* answered = std::get_if<schema::UserAnswerReceived>(&payload)) {
            auto questions = std::exchange(pending_questions, std::nullopt);
            if (!questions || !answers_match(*questions, answered->answers))
                return std::unexpected(ProjectionError {.kind = ProjectionErrorKind::AnswerMismatch, .store_error = {}, .seq = event.seq});
            if (answered->source && std::holds_alternative<PromptSource::Operator>(answered->source->value)) {
                records.emplace_back(record::OperatorAnswer {.source = std::move(*answered->source),
                    .questions = std::move(*questions),
                    .answers = std::move(answered->answers)});
            }
        }
    }
    return records;
}

std::vector<TranscriptRecord> classifier_records_from_frame(std::span<const zerudur_core::model::ChatMessage> messages,
    std::string instructions, std::optional<std::string_view> pending_call_id)
{
    using zerudur_core::model::ChatRole;
    std::vector<TranscriptRecord> records;
    records.emplace_back(record::AgentInstructions {.text = std::move(instructions)});
    for (const auto& message : messages) {
        switch (message.role) {
        case ChatRole::User:
            records.emplace_back(record::ZerudurInput {.text = message_text(message.content)});
            break;
        case ChatRole::Assistant:
            for (const auto& call : message.tool_calls) {
                if (pending_call_id && call.id == *pending_call_id)
                    continue;
                records.emplace_back(record::AgentToolCall {.call_id = call.id, .tool = call.name, .arguments = call.args});
            }
            break;
        case ChatRole::System:
        case ChatRole::Tool:
            break;
        }
    }
    return records;
}

} // namespace zerudur_automode::classifier
