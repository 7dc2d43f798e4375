// `EventPayload`: the typed vocabulary of the event logs, and its JSON encoding.
//
// Every durable fact is appended to a log as one payload, stored as JSON text whose only top-level
// key is the variant name, with the dotted kind stored beside it. The 87 variants stand in the fixed
// order of the kind table; the order is part of the stored format (it orders the names listed by a
// decode error and indexes the kind table), so never reorder or insert in the middle.
//
// `Unrecognized` (last) is never written: only the store's row reader makes one, for a stored
// payload that is a JSON object this build cannot type; it holds the stored text unchanged.
//
// Encoding and decoding are pure functions, safe on any thread.
#pragma once

#include "zerudur_events/schema/design.h"
#include "zerudur_events/schema/error.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/memory.h"
#include "zerudur_events/schema/model_call.h"
#include "zerudur_events/schema/run.h"
#include "zerudur_events/schema/session.h"
#include "zerudur_events/schema/tool.h"
#include "zerudur_events/schema/workflow.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zerudur_events::schema {

// A stored payload outside this build's vocabulary, kept as it was stored.
struct Unrecognized {
    std::string text;
    friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};

using EventPayloadVariant = std::variant<
    RunStarted,                  // 0  "run.started"
    RunFinished,                 // 1  "run.finished"
    SessionModelBindingChanged,  // 2  "session.model_binding.changed"
    SessionRoleBindingPrepared,  // 3  "session.role_binding.prepared"
    SessionContextUsageUpdated,  // 4  "session.context_usage.updated"
    SessionPermissionModeSet,    // 5  "session.permission_mode.set"
    SessionTitleSet,             // 6  "session.title.set"
    SessionArchived,             // 7  "session.archived"
    WorkflowPhaseEntered,        // 8  "workflow.phase.entered"
    Compaction,                  // 9  "compaction"
    ArtifactCommitted,           // 10 "workflow.artifact.committed"
    DesignDocumentOpened,        // 11 "design.document.opened"
    ToolUseAppended,             // 12 "tool.use.appended"
    ToolResultAppended,          // 13 "tool.result.appended"
    ToolResultOffloaded,         // 14 "tool.result.offloaded"
    FileChanged,                 // 15 "file.changed"
    EscalationParked,            // 16 "escalation.parked"
    AwaitingHumanEntered,        // 17 "awaiting_human.entered"
    RulingApplied,               // 18 "ruling.applied"
    RulingRefused,               // 19 "ruling.refused"
    Spawn,                       // 20 "spawn"
    LlmCallStarted,              // 21 "llm.call.started"
    LlmCallCompleted,            // 22 "llm.call.completed"
    LlmCallCancelled,            // 23 "llm.call.cancelled"
    LlmCallFailed,               // 24 "llm.call.failed"
    EmbeddingCallStarted,        // 25 "embedding.call.started"
    EmbeddingCallCompleted,      // 26 "embedding.call.completed"
    EmbeddingCallFailed,         // 27 "embedding.call.failed"
    RerankCallStarted,           // 28 "rerank.call.started"
    RerankCallCompleted,         // 29 "rerank.call.completed"
    RerankCallFailed,            // 30 "rerank.call.failed"
    CallCostResolved,            // 31 "call.cost.resolved"
    CostResolutionPending,       // 32 "call.cost.resolution.pending"
    CostResolutionAbandoned,     // 33 "call.cost.resolution.abandoned"
    PromptReceived,              // 34 "prompt.received"
    AssistantThinkingAppended,   // 35 "assistant.thinking.appended"
    AssistantTextAppended,       // 36 "assistant.text.appended"
    AgentMessage,                // 37 "bus.agent_message"
    OutboundSend,                // 38 "bus.outbound_send"
    MemoryAppended,              // 39 "memory.appended"
    MemoryRecallPerformed,       // 40 "memory.recall.performed"
    ConsolidationRequested,      // 41 "memory.consolidation.requested"
    PreConsolidatorClaimed,      // 42 "memory.pre_consolidator.claimed"
    ConsolidationDraftEmitted,   // 43 "memory.consolidation.draft.emitted"
    ConsolidationFinalized,      // 44 "memory.consolidation.finalized"
    ConsolidationAborted,        // 45 "memory.consolidation.aborted"
    OperatorMemoryAuthored,      // 46 "memory.operator.authored"
    WorkflowComposed,            // 47 "workflow.composed"
    WorkflowWorkspaceBound,      // 48 "workflow.workspace.bound"
    WorkflowReviewed,            // 49 "workflow.reviewed"
    WorkflowPhaseCompleted,      // 50 "workflow.phase.completed"
    MemoryRecalled,              // 51 "memory.recalled"
    Ack,                         // 52 "bus.ack"
    FileFreed,                   // 53 "file.freed"
    ClaimContended,              // 54 "claim.contended"
    ContextInjected,             // 55 "context.injected"
    TodoWritten,                 // 56 "todo.written"
    ObserverVerdict,             // 57 "observer.verdict"
    ObserverNudgeDelivered,      // 58 "observer.nudge.delivered"
    WebSearchPerformed,          // 59 "web.search.performed"
    SessionScope,                // 60 "session.scope"
    CustomSubagentIdentity,      // 61 "custom_subagent.identity"
    WorkflowPhaseApproved,       // 62 "workflow.phase.approved"
    WorkflowPhaseReturned,       // 63 "workflow.phase.returned"
    WorkflowEnded,               // 64 "workflow.ended"
    AssistantInterrupted,        // 65 "assistant.interrupted"
    TurnFailed,                  // 66 "turn.failed"
    DesignNodeUpserted,          // 67 "design.node.upserted"
    DesignNodeRemoved,           // 68 "design.node.removed"
    DesignNodeRatified,          // 69 "design.node.ratified"
    DesignRiskAcknowledged,      // 70 "design.risk.acknowledged"
    DesignNodeEdited,            // 71 "design.node.edited"
    DesignNoteAttached,          // 72 "design.node.note_attached"
    DesignNoteEdited,            // 73 "design.node.note_edited"
    DesignNoteRemoved,           // 74 "design.node.note_removed"
    UserQuestionPosed,           // 75 "user_question.posed"
    UserAnswerReceived,          // 76 "user_question.answered"
    DesignNodeRevealed,          // 77 "design.node.revealed"
    AssistantReasoningDetails,   // 78 "assistant.reasoning_details"
    ProjectLifecycleChanged,     // 79 "project.lifecycle.changed"
    ProjectFileRestored,         // 80 "project.file.restored"
    PauseDecision,               // 81 "pause.decision"
    PauseParkedSessions,         // 82 "pause.parked_sessions"
    PermissionPostureChanged,    // 83 "permission.posture.changed"
    CloudRecorded,               // 84 "cloud.recorded"
    CloudBoxLifecycleRecorded,   // 85 "cloud.box_lifecycle.recorded"
    Unrecognized>;               // 86 "unrecognized"

inline constexpr std::size_t kEventPayloadVariantCount = std::variant_size_v<EventPayloadVariant>;
// Variants 0 to 85 are written and read under their names; `Unrecognized` is not among them.
inline constexpr std::size_t kWritableVariantCount = kEventPayloadVariantCount - 1;

template <typename T>
concept EventPayloadAlternative = requires(EventPayloadVariant variant) { std::get<T>(variant); };

struct EventPayload {
    EventPayloadVariant value;

    EventPayload() = default;
    template <EventPayloadAlternative T>
    EventPayload(T alternative) : value(std::move(alternative)) { }

    // The dotted kind of the variant ("run.started"; "unrecognized" for `Unrecognized`): a constant
    // text, never derived from field values. The store keeps the kind it wrote in its own column.
    [[nodiscard]] std::string_view kind() const;
    // The JSON key of the variant ("RunStarted"; "Unrecognized" for the last).
    [[nodiscard]] std::string_view variant_name() const;
    [[nodiscard]] std::size_t index() const { return value.index(); }

    template <EventPayloadAlternative T>
    [[nodiscard]] bool is() const { return std::holds_alternative<T>(value); }

    friend bool operator==(const EventPayload&, const EventPayload&) = default;
};

// The kind and the JSON key of a variant by its index (0 to 86).
[[nodiscard]] std::string_view payload_kind(std::size_t variant_index);
[[nodiscard]] std::string_view payload_variant_name(std::size_t variant_index);

// The compact JSON text (no white space, keys in declared order, omitted keys left out). Fails only
// for `Unrecognized`: "the enum variant EventPayload::Unrecognized cannot be serialized".
[[nodiscard]] std::expected<std::string, SchemaError> encode_payload(const EventPayload& payload);

// Decodes one whole stored text: one payload, then only white space. Never yields `Unrecognized`:
// a payload outside the vocabulary is an error, which the store's row reader turns into
// `Unrecognized` when the text is a JSON object.
[[nodiscard]] std::expected<EventPayload, SchemaError> decode_payload(std::string_view json);

// Parses any one JSON text under the same rules and limits as payload decoding (nesting of at most
// 127 open arrays and objects, last duplicate key wins). The store uses it to tell a stored object
// outside the vocabulary from a text that is not an object.
[[nodiscard]] std::expected<JsonValue, SchemaError> parse_json_value(std::string_view json);

} // namespace zerudur_events::schema
