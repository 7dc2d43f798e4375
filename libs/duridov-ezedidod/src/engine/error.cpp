#include "duridov_ezedidod/engine/error.h"

#include "zerudur_events/error.h"

#include <fmt/format.h>

namespace duridov_ezedidod::engine {

WorkflowEngineError WorkflowEngineError::event_log(const zerudur_events::EventStoreError& error)
{
    return {.kind = WorkflowEngineErrorKind::EventLog, .text = error.to_string(), .cause = error.cause};
}

WorkflowEngineError WorkflowEngineError::invalid_definition(std::string text)
{
    return {.kind = WorkflowEngineErrorKind::InvalidDefinition, .text = std::move(text)};
}

WorkflowEngineError WorkflowEngineError::product_not_in_place(std::string phase, std::string kind)
{
    return {.kind = WorkflowEngineErrorKind::ProductNotInPlace, .phase = std::move(phase), .artifact_kind = std::move(kind)};
}

WorkflowEngineError WorkflowEngineError::sign_off_not_committed(std::string phase, std::string kind)
{
    return {.kind = WorkflowEngineErrorKind::SignOffNotCommitted, .phase = std::move(phase), .artifact_kind = std::move(kind)};
}

WorkflowEngineError WorkflowEngineError::cannot_approve_failed_phase(std::string phase)
{
    return {.kind = WorkflowEngineErrorKind::CannotApproveFailedPhase, .phase = std::move(phase)};
}

WorkflowEngineError WorkflowEngineError::invalid_revision(std::string text)
{
    return {.kind = WorkflowEngineErrorKind::InvalidRevision, .text = std::move(text)};
}

WorkflowEngineError WorkflowEngineError::definition_codec(std::string context, std::string json_error)
{
    return {.kind = WorkflowEngineErrorKind::DefinitionCodec, .text = std::move(context), .cause = platform::make_cause(std::move(json_error))};
}

WorkflowEngineError WorkflowEngineError::leader_drive(std::string phase, std::string reason)
{
    return {.kind = WorkflowEngineErrorKind::LeaderDrive, .text = std::move(reason), .phase = std::move(phase)};
}

WorkflowEngineError WorkflowEngineError::orchestrator_drive(std::string phase, std::string reason)
{
    return {.kind = WorkflowEngineErrorKind::OrchestratorDrive, .text = std::move(reason), .phase = std::move(phase)};
}

std::string WorkflowEngineError::to_string() const
{
    switch (kind) {
    case WorkflowEngineErrorKind::EventLog:
        return fmt::format("event log: {}", text);
    case WorkflowEngineErrorKind::InvalidDefinition:
        return fmt::format("invalid workflow definition: {}", text);
    case WorkflowEngineErrorKind::ProductNotInPlace:
        return fmt::format("phase `{}`: approval refused \u2014 produced kind `{}` has no committed artifact (product not in place)", phase, artifact_kind);
    case WorkflowEngineErrorKind::SignOffNotCommitted:
        return fmt::format("phase `{}`: approval refused \u2014 reviewed sign-off kind `{}` has no operator sign-off", phase, artifact_kind);
    case WorkflowEngineErrorKind::CannotApproveFailedPhase:
        return fmt::format("phase `{}`: approval refused \u2014 the phase failed and can only be returned for rework", phase);
    case WorkflowEngineErrorKind::InvalidRevision:
        return fmt::format("invalid workflow revision: {}", text);
    case WorkflowEngineErrorKind::DefinitionCodec:
        return fmt::format("definition codec: {}", text);
    case WorkflowEngineErrorKind::LeaderDrive:
        return fmt::format("phase `{}`: driving the Leader failed: {}", phase, text);
    case WorkflowEngineErrorKind::OrchestratorDrive:
        return fmt::format("phase `{}`: driving the Orchestrator approval gate failed: {}", phase, text);
    }
    return {};
}

} // namespace duridov_ezedidod::engine
