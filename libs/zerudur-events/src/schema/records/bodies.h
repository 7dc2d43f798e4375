// The body codec of every writable `EventPayload` variant: the value that stands under the
// variant's name. The payload codec reads the name and dispatches here by type; each group's file
// under records/ defines the overloads of its variants from its field tables. For the three bus
// variants the body is the `BusMessage` record itself.
#pragma once

#include "schema/field_table.h"

#include "zerudur_events/schema/payload.h"

namespace zerudur_events::schema::codec {

// run_codec.cpp (run and turn events)
[[nodiscard]] Status decode_body(JsonReader& reader, RunStarted& out);
void encode_body(JsonWriter& writer, const RunStarted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, RunFinished& out);
void encode_body(JsonWriter& writer, const RunFinished& value);
[[nodiscard]] Status decode_body(JsonReader& reader, Compaction& out);
void encode_body(JsonWriter& writer, const Compaction& value);
[[nodiscard]] Status decode_body(JsonReader& reader, Spawn& out);
void encode_body(JsonWriter& writer, const Spawn& value);
[[nodiscard]] Status decode_body(JsonReader& reader, PromptReceived& out);
void encode_body(JsonWriter& writer, const PromptReceived& value);
[[nodiscard]] Status decode_body(JsonReader& reader, AssistantThinkingAppended& out);
void encode_body(JsonWriter& writer, const AssistantThinkingAppended& value);
[[nodiscard]] Status decode_body(JsonReader& reader, AssistantTextAppended& out);
void encode_body(JsonWriter& writer, const AssistantTextAppended& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ContextInjected& out);
void encode_body(JsonWriter& writer, const ContextInjected& value);
[[nodiscard]] Status decode_body(JsonReader& reader, TodoWritten& out);
void encode_body(JsonWriter& writer, const TodoWritten& value);
[[nodiscard]] Status decode_body(JsonReader& reader, AssistantInterrupted& out);
void encode_body(JsonWriter& writer, const AssistantInterrupted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, TurnFailed& out);
void encode_body(JsonWriter& writer, const TurnFailed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, AssistantReasoningDetails& out);
void encode_body(JsonWriter& writer, const AssistantReasoningDetails& value);

// session_codec.cpp (session events)
[[nodiscard]] Status decode_body(JsonReader& reader, SessionModelBindingChanged& out);
void encode_body(JsonWriter& writer, const SessionModelBindingChanged& value);
[[nodiscard]] Status decode_body(JsonReader& reader, SessionRoleBindingPrepared& out);
void encode_body(JsonWriter& writer, const SessionRoleBindingPrepared& value);
[[nodiscard]] Status decode_body(JsonReader& reader, SessionContextUsageUpdated& out);
void encode_body(JsonWriter& writer, const SessionContextUsageUpdated& value);
[[nodiscard]] Status decode_body(JsonReader& reader, SessionPermissionModeSet& out);
void encode_body(JsonWriter& writer, const SessionPermissionModeSet& value);
[[nodiscard]] Status decode_body(JsonReader& reader, SessionTitleSet& out);
void encode_body(JsonWriter& writer, const SessionTitleSet& value);
[[nodiscard]] Status decode_body(JsonReader& reader, SessionArchived& out);
void encode_body(JsonWriter& writer, const SessionArchived& value);
[[nodiscard]] Status decode_body(JsonReader& reader, SessionScope& out);
void encode_body(JsonWriter& writer, const SessionScope& value);
[[nodiscard]] Status decode_body(JsonReader& reader, CustomSubagentIdentity& out);
void encode_body(JsonWriter& writer, const CustomSubagentIdentity& value);

// tool_codec.cpp (tool, file and claim events)
[[nodiscard]] Status decode_body(JsonReader& reader, ToolUseAppended& out);
void encode_body(JsonWriter& writer, const ToolUseAppended& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ToolResultAppended& out);
void encode_body(JsonWriter& writer, const ToolResultAppended& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ToolResultOffloaded& out);
void encode_body(JsonWriter& writer, const ToolResultOffloaded& value);
[[nodiscard]] Status decode_body(JsonReader& reader, FileChanged& out);
void encode_body(JsonWriter& writer, const FileChanged& value);
[[nodiscard]] Status decode_body(JsonReader& reader, FileFreed& out);
void encode_body(JsonWriter& writer, const FileFreed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ClaimContended& out);
void encode_body(JsonWriter& writer, const ClaimContended& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ProjectFileRestored& out);
void encode_body(JsonWriter& writer, const ProjectFileRestored& value);

// escalation_codec.cpp (escalation, ruling, bus, observer and question events)
[[nodiscard]] Status decode_body(JsonReader& reader, EscalationParked& out);
void encode_body(JsonWriter& writer, const EscalationParked& value);
[[nodiscard]] Status decode_body(JsonReader& reader, AwaitingHumanEntered& out);
void encode_body(JsonWriter& writer, const AwaitingHumanEntered& value);
[[nodiscard]] Status decode_body(JsonReader& reader, RulingApplied& out);
void encode_body(JsonWriter& writer, const RulingApplied& value);
[[nodiscard]] Status decode_body(JsonReader& reader, RulingRefused& out);
void encode_body(JsonWriter& writer, const RulingRefused& value);
[[nodiscard]] Status decode_body(JsonReader& reader, AgentMessage& out);
void encode_body(JsonWriter& writer, const AgentMessage& value);
[[nodiscard]] Status decode_body(JsonReader& reader, OutboundSend& out);
void encode_body(JsonWriter& writer, const OutboundSend& value);
[[nodiscard]] Status decode_body(JsonReader& reader, Ack& out);
void encode_body(JsonWriter& writer, const Ack& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ObserverVerdict& out);
void encode_body(JsonWriter& writer, const ObserverVerdict& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ObserverNudgeDelivered& out);
void encode_body(JsonWriter& writer, const ObserverNudgeDelivered& value);
[[nodiscard]] Status decode_body(JsonReader& reader, UserQuestionPosed& out);
void encode_body(JsonWriter& writer, const UserQuestionPosed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, UserAnswerReceived& out);
void encode_body(JsonWriter& writer, const UserAnswerReceived& value);

// model_call_codec.cpp (model call and cost events)
[[nodiscard]] Status decode_body(JsonReader& reader, LlmCallStarted& out);
void encode_body(JsonWriter& writer, const LlmCallStarted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, LlmCallCompleted& out);
void encode_body(JsonWriter& writer, const LlmCallCompleted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, LlmCallCancelled& out);
void encode_body(JsonWriter& writer, const LlmCallCancelled& value);
[[nodiscard]] Status decode_body(JsonReader& reader, LlmCallFailed& out);
void encode_body(JsonWriter& writer, const LlmCallFailed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, EmbeddingCallStarted& out);
void encode_body(JsonWriter& writer, const EmbeddingCallStarted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, EmbeddingCallCompleted& out);
void encode_body(JsonWriter& writer, const EmbeddingCallCompleted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, EmbeddingCallFailed& out);
void encode_body(JsonWriter& writer, const EmbeddingCallFailed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, RerankCallStarted& out);
void encode_body(JsonWriter& writer, const RerankCallStarted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, RerankCallCompleted& out);
void encode_body(JsonWriter& writer, const RerankCallCompleted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, RerankCallFailed& out);
void encode_body(JsonWriter& writer, const RerankCallFailed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, CallCostResolved& out);
void encode_body(JsonWriter& writer, const CallCostResolved& value);
[[nodiscard]] Status decode_body(JsonReader& reader, CostResolutionPending& out);
void encode_body(JsonWriter& writer, const CostResolutionPending& value);
[[nodiscard]] Status decode_body(JsonReader& reader, CostResolutionAbandoned& out);
void encode_body(JsonWriter& writer, const CostResolutionAbandoned& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WebSearchPerformed& out);
void encode_body(JsonWriter& writer, const WebSearchPerformed& value);

// memory_codec.cpp (memory events)
[[nodiscard]] Status decode_body(JsonReader& reader, MemoryAppended& out);
void encode_body(JsonWriter& writer, const MemoryAppended& value);
[[nodiscard]] Status decode_body(JsonReader& reader, MemoryRecallPerformed& out);
void encode_body(JsonWriter& writer, const MemoryRecallPerformed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ConsolidationRequested& out);
void encode_body(JsonWriter& writer, const ConsolidationRequested& value);
[[nodiscard]] Status decode_body(JsonReader& reader, PreConsolidatorClaimed& out);
void encode_body(JsonWriter& writer, const PreConsolidatorClaimed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ConsolidationDraftEmitted& out);
void encode_body(JsonWriter& writer, const ConsolidationDraftEmitted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ConsolidationFinalized& out);
void encode_body(JsonWriter& writer, const ConsolidationFinalized& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ConsolidationAborted& out);
void encode_body(JsonWriter& writer, const ConsolidationAborted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, OperatorMemoryAuthored& out);
void encode_body(JsonWriter& writer, const OperatorMemoryAuthored& value);
[[nodiscard]] Status decode_body(JsonReader& reader, MemoryRecalled& out);
void encode_body(JsonWriter& writer, const MemoryRecalled& value);

// workflow_codec.cpp (workflow, project, pause, permission and cloud events)
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowPhaseEntered& out);
void encode_body(JsonWriter& writer, const WorkflowPhaseEntered& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ArtifactCommitted& out);
void encode_body(JsonWriter& writer, const ArtifactCommitted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowComposed& out);
void encode_body(JsonWriter& writer, const WorkflowComposed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowWorkspaceBound& out);
void encode_body(JsonWriter& writer, const WorkflowWorkspaceBound& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowReviewed& out);
void encode_body(JsonWriter& writer, const WorkflowReviewed& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowPhaseCompleted& out);
void encode_body(JsonWriter& writer, const WorkflowPhaseCompleted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowPhaseApproved& out);
void encode_body(JsonWriter& writer, const WorkflowPhaseApproved& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowPhaseReturned& out);
void encode_body(JsonWriter& writer, const WorkflowPhaseReturned& value);
[[nodiscard]] Status decode_body(JsonReader& reader, WorkflowEnded& out);
void encode_body(JsonWriter& writer, const WorkflowEnded& value);
[[nodiscard]] Status decode_body(JsonReader& reader, ProjectLifecycleChanged& out);
void encode_body(JsonWriter& writer, const ProjectLifecycleChanged& value);
[[nodiscard]] Status decode_body(JsonReader& reader, PauseDecision& out);
void encode_body(JsonWriter& writer, const PauseDecision& value);
[[nodiscard]] Status decode_body(JsonReader& reader, PauseParkedSessions& out);
void encode_body(JsonWriter& writer, const PauseParkedSessions& value);
[[nodiscard]] Status decode_body(JsonReader& reader, PermissionPostureChanged& out);
void encode_body(JsonWriter& writer, const PermissionPostureChanged& value);
[[nodiscard]] Status decode_body(JsonReader& reader, CloudRecorded& out);
void encode_body(JsonWriter& writer, const CloudRecorded& value);
[[nodiscard]] Status decode_body(JsonReader& reader, CloudBoxLifecycleRecorded& out);
void encode_body(JsonWriter& writer, const CloudBoxLifecycleRecorded& value);

// design_codec.cpp (design events)
[[nodiscard]] Status decode_body(JsonReader& reader, DesignDocumentOpened& out);
void encode_body(JsonWriter& writer, const DesignDocumentOpened& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNodeUpserted& out);
void encode_body(JsonWriter& writer, const DesignNodeUpserted& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNodeRemoved& out);
void encode_body(JsonWriter& writer, const DesignNodeRemoved& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNodeRatified& out);
void encode_body(JsonWriter& writer, const DesignNodeRatified& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignRiskAcknowledged& out);
void encode_body(JsonWriter& writer, const DesignRiskAcknowledged& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNodeEdited& out);
void encode_body(JsonWriter& writer, const DesignNodeEdited& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNoteAttached& out);
void encode_body(JsonWriter& writer, const DesignNoteAttached& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNoteEdited& out);
void encode_body(JsonWriter& writer, const DesignNoteEdited& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNoteRemoved& out);
void encode_body(JsonWriter& writer, const DesignNoteRemoved& value);
[[nodiscard]] Status decode_body(JsonReader& reader, DesignNodeRevealed& out);
void encode_body(JsonWriter& writer, const DesignNodeRevealed& value);

} // namespace zerudur_events::schema::codec
