// A real event log in a temporary folder, and builders for the payloads the classifier reads.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

namespace zerudur_automode::classifier::testing {

namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;

class LogFixture {
public:
    LogFixture()
        : m_path(zerudur_events::store::global_log_path(m_dir.path()))
    {
        std::filesystem::create_directories(m_path.parent_path());
        auto opened = zerudur_events::writer::EventLog::open(m_path, zerudur_events::store::LogScope::global());
        if (!opened)
            throw std::runtime_error(opened.error().to_string());
        m_log.emplace(std::move(*opened));
    }

    EventSeq append(schema::EventPayload payload, std::string actor_id = "operator:desktop")
    {
        auto seq = m_log->writer.append(std::move(payload), std::move(actor_id));
        if (!seq)
            throw std::runtime_error(seq.error().to_string());
        return *seq;
    }

    zerudur_events::reader::EventReader& reader() { return m_log->reader; }
    // A second read connection, as a session's shared reader holds one.
    [[nodiscard]] zerudur_events::reader::EventReader open_reader() const
    {
        auto reader = zerudur_events::reader::EventReader::open(m_path);
        if (!reader)
            throw std::runtime_error(reader.error().to_string());
        return std::move(*reader);
    }

private:
    platform_test::TempDir m_dir;
    std::filesystem::path m_path;
    std::optional<zerudur_events::writer::EventLog> m_log;
};

inline schema::EventPayload tool_use(std::string tool, std::string call_id, schema::JsonValue args = schema::JsonValue::Object {})
{
    return schema::ToolUseAppended {.tool = std::move(tool), .call_id = std::move(call_id), .args = std::move(args)};
}

inline schema::EventPayload operator_prompt(std::string body)
{
    return schema::PromptReceived {.source = {schema::PromptSource::Operator {.channel = "desktop"}},
        .body = std::move(body),
        .client_refs = {},
        .sent_at_epoch_micros = std::nullopt};
}

inline schema::EventPayload mail(std::string body, schema::SenderRole role, std::optional<schema::BusRelation> relation)
{
    schema::BusMessage message;
    message.body = std::move(body);
    message.sender_role = role;
    message.relation = relation;
    return schema::AgentMessage {.message = std::move(message)};
}

inline schema::EventPayload ruling(schema::RulerProvenance ruler, std::optional<EventSeq> target, std::string rationale,
    schema::AdjudicationVerdict verdict = schema::AdjudicationVerdict::Proceed)
{
    schema::Ruling value;
    value.pending_tool_use_seq = target;
    value.ruler = std::move(ruler);
    value.resolution.adjudication = verdict;
    value.rationale = std::move(rationale);
    return schema::RulingApplied {.ruling = std::move(value)};
}

inline schema::UserQuestion question(std::string id)
{
    return schema::UserQuestion {.question_id = std::move(id),
        .header = "H",
        .prompt = "Which?",
        .options = {{.label = "a", .description = "first"}},
        .multi_select = false};
}

inline schema::UserAnswer reply(std::string id)
{
    return schema::UserAnswer {.question_id = std::move(id), .selected = {"a"}, .free_text = std::nullopt};
}

inline schema::EventPayload posed(std::vector<schema::UserQuestion> questions)
{
    return schema::UserQuestionPosed {.questions = std::move(questions), .posed_at_epoch_micros = 0};
}

inline schema::EventPayload answered(std::optional<schema::PromptSource> source, std::vector<schema::UserAnswer> answers)
{
    return schema::UserAnswerReceived {.source = std::move(source), .answers = std::move(answers), .answered_at_epoch_micros = 0};
}

inline schema::EventPayload compaction()
{
    return schema::Compaction {};
}

inline const schema::PromptSource kOperatorSource {schema::PromptSource::Operator {.channel = "desktop"}};

} // namespace zerudur_automode::classifier::testing
