// The one error type of the workflow engine.
//
// Every fallible operation of the engine (loading a run state, decoding, encoding or checking a
// definition or a revision, approving a phase, handing work to the Leader or to the Orchestrator's
// approval gate) fails with a `WorkflowEngineError`. Its display text is what the driver reports to
// the Leader's run and what the host shows when a workflow cannot be read, so the texts are fixed.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <string>

namespace zerudur_events {
struct EventStoreError;
}

namespace duridov_ezedidod::engine {

// Declared in the order of the engine's error table.
enum class WorkflowEngineErrorKind : std::uint8_t {
    EventLog,
    InvalidDefinition,
    ProductNotInPlace,
    SignOffNotCommitted,
    CannotApproveFailedPhase,
    InvalidRevision,
    DefinitionCodec,
    LeaderDrive,
    OrchestratorDrive,
};

struct WorkflowEngineError {
    WorkflowEngineErrorKind kind = WorkflowEngineErrorKind::EventLog;
    // EventLog: the store error's text. InvalidDefinition, InvalidRevision: the joined violations.
    // DefinitionCodec: the context. LeaderDrive, OrchestratorDrive: the reason.
    std::string text {};
    // ProductNotInPlace, SignOffNotCommitted, CannotApproveFailedPhase, LeaderDrive, OrchestratorDrive.
    std::string phase {};
    // ProductNotInPlace, SignOffNotCommitted.
    std::string artifact_kind {};
    // EventLog: the store error's causes. DefinitionCodec: the JSON reader's or writer's error.
    platform::Cause cause {};

    [[nodiscard]] static WorkflowEngineError event_log(const zerudur_events::EventStoreError& error);
    [[nodiscard]] static WorkflowEngineError invalid_definition(std::string text);
    [[nodiscard]] static WorkflowEngineError product_not_in_place(std::string phase, std::string kind);
    [[nodiscard]] static WorkflowEngineError sign_off_not_committed(std::string phase, std::string kind);
    [[nodiscard]] static WorkflowEngineError cannot_approve_failed_phase(std::string phase);
    [[nodiscard]] static WorkflowEngineError invalid_revision(std::string text);
    [[nodiscard]] static WorkflowEngineError definition_codec(std::string context, std::string json_error);
    [[nodiscard]] static WorkflowEngineError leader_drive(std::string phase, std::string reason);
    [[nodiscard]] static WorkflowEngineError orchestrator_drive(std::string phase, std::string reason);

    [[nodiscard]] bool is(WorkflowEngineErrorKind other) const { return kind == other; }
    // The fixed display text ("invalid workflow definition: no phases").
    [[nodiscard]] std::string to_string() const;
};

} // namespace duridov_ezedidod::engine
