#include "schema/payload_codec.h"

#include "schema/records/bodies.h"

#include <array>

namespace zerudur_events::schema {

namespace {

struct KindRow {
    std::string_view variant_name;
    std::string_view kind;
};

// The kind table: the index is the variant's position in `EventPayloadVariant`.
constexpr std::array<KindRow, kEventPayloadVariantCount> kKindTable { {
    { "RunStarted", "run.started" },
    { "RunFinished", "run.finished" },
    { "SessionModelBindingChanged", "session.model_binding.changed" },
    { "SessionRoleBindingPrepared", "session.role_binding.prepared" },
    { "SessionContextUsageUpdated", "session.context_usage.updated" },
    { "SessionPermissionModeSet", "session.permission_mode.set" },
    { "SessionTitleSet", "session.title.set" },
    { "SessionArchived", "session.archived" },
    { "WorkflowPhaseEntered", "workflow.phase.entered" },
    { "Compaction", "compaction" },
    { "ArtifactCommitted", "workflow.artifact.committed" },
    { "DesignDocumentOpened", "design.document.opened" },
    { "ToolUseAppended", "tool.use.appended" },
    { "ToolResultAppended", "tool.result.appended" },
    { "ToolResultOffloaded", "tool.result.offloaded" },
    { "FileChanged", "file.changed" },
    { "EscalationParked", "escalation.parked" },
    { "AwaitingHumanEntered", "awaiting_human.entered" },
    { "RulingApplied", "ruling.applied" },
    { "RulingRefused", "ruling.refused" },
    { "Spawn", "spawn" },
    { "LlmCallStarted", "llm.call.started" },
    { "LlmCallCompleted", "llm.call.completed" },
    { "LlmCallCancelled", "llm.call.cancelled" },
    { "LlmCallFailed", "llm.call.failed" },
    { "EmbeddingCallStarted", "embedding.call.started" },
    { "EmbeddingCallCompleted", "embedding.call.completed" },
    { "EmbeddingCallFailed", "embedding.call.failed" },
    { "RerankCallStarted", "rerank.call.started" },
    { "RerankCallCompleted", "rerank.call.completed" },
    { "RerankCallFailed", "rerank.call.failed" },
    { "CallCostResolved", "call.cost.resolved" },
    { "CostResolutionPending", "call.cost.resolution.pending" },
    { "CostResolutionAbandoned", "call.cost.resolution.abandoned" },
    { "PromptReceived", "prompt.received" },
    { "AssistantThinkingAppended", "assistant.thinking.appended" },
    { "AssistantTextAppended", "assistant.text.appended" },
    { "AgentMessage", "bus.agent_message" },
    { "OutboundSend", "bus.outbound_send" },
    { "MemoryAppended", "memory.appended" },
    { "MemoryRecallPerformed", "memory.recall.performed" },
    { "ConsolidationRequested", "memory.consolidation.requested" },
    { "PreConsolidatorClaimed", "memory.pre_consolidator.claimed" },
    { "ConsolidationDraftEmitted", "memory.consolidation.draft.emitted" },
    { "ConsolidationFinalized", "memory.consolidation.finalized" },
    { "ConsolidationAborted", "memory.consolidation.aborted" },
    { "OperatorMemoryAuthored", "memory.operator.authored" },
    { "WorkflowComposed", "workflow.composed" },
    { "WorkflowWorkspaceBound", "workflow.workspace.bound" },
    { "WorkflowReviewed", "workflow.reviewed" },
    { "WorkflowPhaseCompleted", "workflow.phase.completed" },
    { "MemoryRecalled", "memory.recalled" },
    { "Ack", "bus.ack" },
    { "FileFreed", "file.freed" },
    { "ClaimContended", "claim.contended" },
    { "ContextInjected", "context.injected" },
    { "TodoWritten", "todo.written" },
    { "ObserverVerdict", "observer.verdict" },
    { "ObserverNudgeDelivered", "observer.nudge.delivered" },
    { "WebSearchPerformed", "web.search.performed" },
    { "SessionScope", "session.scope" },
    { "CustomSubagentIdentity", "custom_subagent.identity" },
    { "WorkflowPhaseApproved", "workflow.phase.approved" },
    { "WorkflowPhaseReturned", "workflow.phase.returned" },
    { "WorkflowEnded", "workflow.ended" },
    { "AssistantInterrupted", "assistant.interrupted" },
    { "TurnFailed", "turn.failed" },
    { "DesignNodeUpserted", "design.node.upserted" },
    { "DesignNodeRemoved", "design.node.removed" },
    { "DesignNodeRatified", "design.node.ratified" },
    { "DesignRiskAcknowledged", "design.risk.acknowledged" },
    { "DesignNodeEdited", "design.node.edited" },
    { "DesignNoteAttached", "design.node.note_attached" },
    { "DesignNoteEdited", "design.node.note_edited" },
    { "DesignNoteRemoved", "design.node.note_removed" },
    { "UserQuestionPosed", "user_question.posed" },
    { "UserAnswerReceived", "user_question.answered" },
    { "DesignNodeRevealed", "design.node.revealed" },
    { "AssistantReasoningDetails", "assistant.reasoning_details" },
    { "ProjectLifecycleChanged", "project.lifecycle.changed" },
    { "ProjectFileRestored", "project.file.restored" },
    { "PauseDecision", "pause.decision" },
    { "PauseParkedSessions", "pause.parked_sessions" },
    { "PermissionPostureChanged", "permission.posture.changed" },
    { "CloudRecorded", "cloud.recorded" },
    { "CloudBoxLifecycleRecorded", "cloud.box_lifecycle.recorded" },
    { "Unrecognized", "unrecognized" },
} };

// The names a stored payload may carry: every variant but `Unrecognized`, in variant order.
constexpr auto kWritableNames = [] {
    std::array<std::string_view, kWritableVariantCount> names {};
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = kKindTable[i].variant_name;
    return names;
}();

constexpr bool is_newtype_variant(std::size_t index)
{
    return index == 37 || index == 38 || index == 52; // AgentMessage, OutboundSend, Ack
}

using Decoder = codec::Status (*)(codec::JsonReader&, EventPayload&);

template <std::size_t I>
codec::Status decode_alternative(codec::JsonReader& reader, EventPayload& out)
{
    std::variant_alternative_t<I, EventPayloadVariant> body {};
    KV_TRY(codec::decode_body(reader, body));
    out.value.template emplace<I>(std::move(body));
    return {};
}

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>)
{
    return { &decode_alternative<I>... };
}

constexpr auto kDecoders = make_decoders(std::make_index_sequence<kWritableVariantCount> {});

} // namespace

std::string_view payload_kind(std::size_t variant_index)
{
    return kKindTable.at(variant_index).kind;
}

std::string_view payload_variant_name(std::size_t variant_index)
{
    return kKindTable.at(variant_index).variant_name;
}

std::string_view EventPayload::kind() const
{
    return kKindTable[value.index()].kind;
}

std::string_view EventPayload::variant_name() const
{
    return kKindTable[value.index()].variant_name;
}

namespace codec {

SchemaError unserializable_unrecognized()
{
    return SchemaError { SchemaErrorKind::Unserializable, "the enum variant EventPayload::Unrecognized cannot be serialized", "Unrecognized", std::nullopt, nullptr };
}

Status read_payload(JsonReader& reader, EventPayload& out)
{
    // A key naming no variant is told apart from every other failure: the store surfaces such a
    // stored object as Unrecognized.
    VariantHead head = KV_TRY(read_variant_head(reader, kWritableNames, SchemaErrorKind::UnknownVariant));
    if (!head.object_form)
        return std::unexpected(bare_data_variant(reader, is_newtype_variant(head.index) ? "newtype variant" : "struct variant"));
    KV_TRY(kDecoders[head.index](reader, out));
    return close_variant_object(reader);
}

Status write_payload(JsonWriter& writer, const EventPayload& payload)
{
    if (payload.is<Unrecognized>())
        return std::unexpected(unserializable_unrecognized());
    writer.raw('{');
    writer.key(payload.variant_name());
    std::visit(
        [&](const auto& body) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(body)>, Unrecognized>)
                encode_body(writer, body);
        },
        payload.value);
    writer.raw('}');
    return {};
}

std::expected<std::string, SchemaError> encode_payload_array_form_for_testing(const EventPayload& payload)
{
    std::string out;
    JsonWriter writer(out);
    writer.set_array_form_for_testing(true);
    KV_TRY(write_payload(writer, payload));
    return out;
}

} // namespace codec

std::expected<std::string, SchemaError> encode_payload(const EventPayload& payload)
{
    std::string out;
    out.reserve(codec::JsonWriter::kInitialCapacity);
    codec::JsonWriter writer(out);
    KV_TRY(codec::write_payload(writer, payload));
    return out;
}

std::expected<EventPayload, SchemaError> decode_payload(std::string_view json)
{
    return codec::decode_whole_text(json, codec::PayloadCodec {});
}

std::expected<JsonValue, SchemaError> parse_json_value(std::string_view json)
{
    return codec::decode_whole_text(json, codec::kJsonValue);
}

} // namespace zerudur_events::schema
