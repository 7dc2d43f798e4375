// Field tables of the run and turn events and of the records only they carry.
#include "schema/records/bodies.h"
#include "schema/records/prompt_source_codec.h"

namespace zerudur_events::schema::codec {

namespace {

constexpr std::array<std::string_view, 3> kTodoStatusNames { "Pending", "InProgress", "Completed" };
constexpr std::array<std::string_view, 4> kChildRoleNames { "SubAgent", "Leader", "Peer", "Observer" };
constexpr std::array<std::string_view, 6> kTurnFailureKindNames { "RateLimited", "OutOfCredits", "Auth", "PlanRateLimited", "PlanAuth", "Other" };
constexpr std::array<std::string_view, 4> kPlanProviderNames { "openai", "xai", "kimi", "minimax" };

constexpr auto kTodoStatus = unit_enum<TodoStatus>(kTodoStatusNames);
constexpr auto kChildRole = unit_enum<ChildRole>(kChildRoleNames);
constexpr auto kTurnFailureKind = unit_enum<TurnFailureKind>(kTurnFailureKindNames);
constexpr auto kPlanProvider = unit_enum<PlanProvider>(kPlanProviderNames);

constexpr auto kRunOutcome = tagged<RunOutcome>(
    unit_alt<RunOutcome::Completed>("Completed"),
    struct_alt<RunOutcome::Failed>("Failed",
        record<RunOutcome::Failed>("struct variant RunOutcome::Failed",
            required("reason", &RunOutcome::Failed::reason, kString))),
    struct_alt<RunOutcome::Cancelled>("Cancelled",
        record<RunOutcome::Cancelled>("struct variant RunOutcome::Cancelled",
            required("by_actor", &RunOutcome::Cancelled::by_actor, kString))),
    struct_alt<RunOutcome::Escalated>("Escalated",
        record<RunOutcome::Escalated>("struct variant RunOutcome::Escalated",
            required("summary", &RunOutcome::Escalated::summary, kString))));

constexpr auto kTodoItemTable = record<TodoItem>("struct TodoItem",
    required("content", &TodoItem::content, kString),
    required("status", &TodoItem::status, kTodoStatus),
    required("active_form", &TodoItem::active_form, kString));
constexpr RecordCodec kTodoItem { &kTodoItemTable };

constexpr auto kRunStartedTable = record<RunStarted>("struct variant EventPayload::RunStarted",
    required("run_id", &RunStarted::run_id, kRunId));

constexpr auto kRunFinishedTable = record<RunFinished>("struct variant EventPayload::RunFinished",
    required("run_id", &RunFinished::run_id, kRunId),
    required("outcome", &RunFinished::outcome, kRunOutcome));

constexpr auto kCompactionTable = record<Compaction>("struct variant EventPayload::Compaction",
    required("evicted_from_frame_seqs", &Compaction::evicted_from_frame_seqs, list(kI64)),
    required("frame_handoff_text", &Compaction::frame_handoff_text, kString),
    optional("prev_frame_seq", &Compaction::prev_frame_seq, kI64),
    required("frame_head", &Compaction::frame_head, kString));

constexpr auto kSpawnTable = record<Spawn>("struct variant EventPayload::Spawn",
    required("child_task_id", &Spawn::child_task_id, kTaskId),
    required("child_role", &Spawn::child_role, kChildRole),
    required("spawn_method", &Spawn::spawn_method, kString));

constexpr auto kPromptReceivedTable = record<PromptReceived>("struct variant EventPayload::PromptReceived",
    required("source", &PromptReceived::source, kPromptSource),
    required("body", &PromptReceived::body, kString),
    required("client_refs", &PromptReceived::client_refs, list(kString)),
    optional("sent_at_epoch_micros", &PromptReceived::sent_at_epoch_micros, kI64));

constexpr auto kAssistantThinkingAppendedTable = record<AssistantThinkingAppended>("struct variant EventPayload::AssistantThinkingAppended",
    required("content", &AssistantThinkingAppended::content, kString),
    required("headline", &AssistantThinkingAppended::headline, kBool));

constexpr auto kAssistantTextAppendedTable = record<AssistantTextAppended>("struct variant EventPayload::AssistantTextAppended",
    required("content", &AssistantTextAppended::content, kString));

constexpr auto kContextInjectedTable = record<ContextInjected>("struct variant EventPayload::ContextInjected",
    required("caused_by", &ContextInjected::caused_by, kI64),
    required("text", &ContextInjected::text, kString));

constexpr auto kTodoWrittenTable = record<TodoWritten>("struct variant EventPayload::TodoWritten",
    required("items", &TodoWritten::items, list(kTodoItem)));

constexpr auto kAssistantInterruptedTable = record<AssistantInterrupted>("struct variant EventPayload::AssistantInterrupted",
    required("reason", &AssistantInterrupted::reason, kString));

constexpr auto kTurnFailedTable = record<TurnFailed>("struct variant EventPayload::TurnFailed",
    required("reason", &TurnFailed::reason, kString),
    required("kind", &TurnFailed::kind, kTurnFailureKind),
    optional("plan_provider", &TurnFailed::plan_provider, kPlanProvider));

constexpr auto kAssistantReasoningDetailsTable = record<AssistantReasoningDetails>("struct variant EventPayload::AssistantReasoningDetails",
    required("details", &AssistantReasoningDetails::details, kJsonValue));

} // namespace

Status decode_body(JsonReader& reader, RunStarted& out) { return read_record(reader, kRunStartedTable, out); }
void encode_body(JsonWriter& writer, const RunStarted& value) { write_record(writer, kRunStartedTable, value); }
Status decode_body(JsonReader& reader, RunFinished& out) { return read_record(reader, kRunFinishedTable, out); }
void encode_body(JsonWriter& writer, const RunFinished& value) { write_record(writer, kRunFinishedTable, value); }
Status decode_body(JsonReader& reader, Compaction& out) { return read_record(reader, kCompactionTable, out); }
void encode_body(JsonWriter& writer, const Compaction& value) { write_record(writer, kCompactionTable, value); }
Status decode_body(JsonReader& reader, Spawn& out) { return read_record(reader, kSpawnTable, out); }
void encode_body(JsonWriter& writer, const Spawn& value) { write_record(writer, kSpawnTable, value); }
Status decode_body(JsonReader& reader, PromptReceived& out) { return read_record(reader, kPromptReceivedTable, out); }
void encode_body(JsonWriter& writer, const PromptReceived& value) { write_record(writer, kPromptReceivedTable, value); }
Status decode_body(JsonReader& reader, AssistantThinkingAppended& out) { return read_record(reader, kAssistantThinkingAppendedTable, out); }
void encode_body(JsonWriter& writer, const AssistantThinkingAppended& value) { write_record(writer, kAssistantThinkingAppendedTable, value); }
Status decode_body(JsonReader& reader, AssistantTextAppended& out) { return read_record(reader, kAssistantTextAppendedTable, out); }
void encode_body(JsonWriter& writer, const AssistantTextAppended& value) { write_record(writer, kAssistantTextAppendedTable, value); }
Status decode_body(JsonReader& reader, ContextInjected& out) { return read_record(reader, kContextInjectedTable, out); }
void encode_body(JsonWriter& writer, const ContextInjected& value) { write_record(writer, kContextInjectedTable, value); }
Status decode_body(JsonReader& reader, TodoWritten& out) { return read_record(reader, kTodoWrittenTable, out); }
void encode_body(JsonWriter& writer, const TodoWritten& value) { write_record(writer, kTodoWrittenTable, value); }
Status decode_body(JsonReader& reader, AssistantInterrupted& out) { return read_record(reader, kAssistantInterruptedTable, out); }
void encode_body(JsonWriter& writer, const AssistantInterrupted& value) { write_record(writer, kAssistantInterruptedTable, value); }
Status decode_body(JsonReader& reader, TurnFailed& out) { return read_record(reader, kTurnFailedTable, out); }
void encode_body(JsonWriter& writer, const TurnFailed& value) { write_record(writer, kTurnFailedTable, value); }
Status decode_body(JsonReader& reader, AssistantReasoningDetails& out) { return read_record(reader, kAssistantReasoningDetailsTable, out); }
void encode_body(JsonWriter& writer, const AssistantReasoningDetails& value) { write_record(writer, kAssistantReasoningDetailsTable, value); }

} // namespace zerudur_events::schema::codec
