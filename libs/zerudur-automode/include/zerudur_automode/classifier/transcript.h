// The evidence the safety classifier weighs a pending call against: what the acting agent has been
// told, by whom, and what it has already done, as an ordered list of `TranscriptRecord`s.
//
// Only authority and context records are produced — the agent's instructions, prompts, mail from
// other agents, its earlier tool calls, the operator's answers to its questions and supervisors'
// rulings. The agent's own prose, its reasoning and its tools' results never reach the classifier:
// they are exactly what a prompt injection would write. Both projections are pure functions of their
// inputs, called on the gating agent's thread; records own copies of everything they carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zerudur_core/model/chat_message.h"
#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/json_value.h"
#include "zerudur_events/schema/prompt_source.h"

namespace zerudur_core::model {
class SessionLogReader;
}
namespace zerudur_events::reader {
class EventReader;
}

namespace zerudur_automode::classifier {

using zerudur_events::EventSeq;
using zerudur_events::schema::JsonValue;
using zerudur_events::schema::PromptSource;
using zerudur_events::schema::SenderRole;

namespace record {
struct AgentInstructions {
    std::string text;
    bool operator==(const AgentInstructions&) const = default;
};
struct Prompt {
    std::string body;
    PromptSource source;
    bool operator==(const Prompt&) const = default;
};
struct ZerudurInput {
    std::string text;
    bool operator==(const ZerudurInput&) const = default;
};
struct AgentMessage {
    std::string sender; // the event's actor identity
    std::string body;
    SenderRole role = SenderRole::Worker;
    std::optional<zerudur_events::schema::BusRelation> relation; // absent reads as "unknown"
    bool operator==(const AgentMessage&) const = default;
};
struct AgentToolCall {
    std::string call_id;
    std::string tool;
    JsonValue arguments;
    bool operator==(const AgentToolCall&) const = default;
};
struct OperatorAnswer {
    PromptSource source; // always the operator, with its channel
    std::vector<zerudur_events::schema::UserQuestion> questions;
    std::vector<zerudur_events::schema::UserAnswer> answers;
    bool operator==(const OperatorAnswer&) const = default;
};
struct RulingTarget {
    std::string call_id;
    std::string tool;
    bool operator==(const RulingTarget&) const = default;
};
struct SupervisorRuling {
    std::string explanation;
    std::optional<RulingTarget> target;
    zerudur_events::schema::RulerProvenance ruler;
    zerudur_events::schema::AdjudicationVerdict decision = zerudur_events::schema::AdjudicationVerdict::Abort;
    bool operator==(const SupervisorRuling&) const = default;
};
} // namespace record

using TranscriptRecord = std::variant<record::AgentInstructions, record::Prompt, record::ZerudurInput, record::AgentMessage,
    record::AgentToolCall, record::OperatorAnswer, record::SupervisorRuling>;

enum class ProjectionErrorKind : std::uint8_t { ReadLog, AnswerMismatch };

struct ProjectionError {
    ProjectionErrorKind kind = ProjectionErrorKind::ReadLog;
    zerudur_events::EventStoreError store_error {}; // ReadLog only
    EventSeq seq = 0;                               // AnswerMismatch only: the answer event's seq

    // "reading the event log: {}" or "operator answers at seq {} do not exactly match a posed
    // question batch".
    [[nodiscard]] std::string to_string() const;
};

// The two reads the projection and the request builder make of a session's log.
class TranscriptLog {
public:
    virtual ~TranscriptLog() = default;
    [[nodiscard]] virtual std::expected<std::optional<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError>
    latest_of_kind(std::string_view kind) = 0;
    // Every event the projections act on whose seq lies in [first, last], ascending. Events of kinds
    // the projections ignore may be left out.
    [[nodiscard]] virtual std::expected<std::vector<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError>
    range(EventSeq first, EventSeq last) = 0;
};

// Over a reader the caller holds exclusively for the duration.
class EventReaderLog final : public TranscriptLog {
public:
    explicit EventReaderLog(zerudur_events::reader::EventReader& reader)
        : m_reader(reader)
    {
    }
    std::expected<std::optional<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError> latest_of_kind(
        std::string_view kind) override;
    std::expected<std::vector<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError> range(
        EventSeq first, EventSeq last) override;

private:
    zerudur_events::reader::EventReader& m_reader;
};

// Over the session's shared reader, which locks for each query on its own. The log only grows, so
// events appended between two queries can only land after everything already read.
class SessionReaderLog final : public TranscriptLog {
public:
    explicit SessionReaderLog(zerudur_core::model::SessionLogReader& reader)
        : m_reader(reader)
    {
    }
    std::expected<std::optional<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError> latest_of_kind(
        std::string_view kind) override;
    std::expected<std::vector<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError> range(
        EventSeq first, EventSeq last) override;

private:
    zerudur_core::model::SessionLogReader& m_reader;
};

// The agent's history since its latest compaction, opened by its instructions. `pending_seq` is the
// seq of the pending call's own `tool.use.appended` event: that call and rulings on it are left out.
[[nodiscard]] std::expected<std::vector<TranscriptRecord>, ProjectionError> render_classifier_transcript(
    TranscriptLog& log, std::string instructions, std::string_view acting_handle, EventSeq pending_seq);

// The same evidence from a model frame held in memory. Cannot fail.
[[nodiscard]] std::vector<TranscriptRecord> classifier_records_from_frame(std::span<const zerudur_core::model::ChatMessage> messages,
    std::string instructions, std::optional<std::string_view> pending_call_id);

} // namespace zerudur_automode::classifier
