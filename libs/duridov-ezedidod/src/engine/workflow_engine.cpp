#include "duridov_ezedidod/engine/workflow_engine.h"

#include "platform/try.h"
#include "zerudur_events/error.h"
#include "zerudur_events/reader/event_reader.h"

namespace duridov_ezedidod::engine {

const std::string& PhaseVerdict::phase() const
{
    return std::visit([](const auto& verdict) -> const std::string& { return verdict.phase; }, value);
}

std::expected<std::pair<WorkflowEngine, WorkflowEngineControls>, WorkflowEngineError> build_workflow_engine(WorkflowEngineParts parts)
{
    auto reader = zerudur_events::reader::EventReader::open(parts.writer.path());
    if (!reader)
        return std::unexpected(WorkflowEngineError::event_log(reader.error()));
    auto [state, last_seq] = KV_TRY(collect_workflow_board_events(*reader, parts.definition.id));
    // The design-commit catch-up starts after the last event the load folded; an artifact commit
    // appended meanwhile is read again there, and folding it twice changes nothing.
    const auto folded_seq = last_seq;
    auto [report_sender, report_receiver] = platform::make_unbounded_channel<PhaseReport>();
    auto [verdict_sender, verdict_receiver] = platform::make_unbounded_channel<PhaseVerdict>();
    auto [revision_sender, revision_receiver] = platform::make_unbounded_channel<RevisionRequest>();
    platform::CancellationToken stop_signal;
    platform::CancellationToken parked_signal;
    // A recorded revision replaces the definition the caller composed: the log is the state.
    auto definition = std::move(parts.definition);
    if (state.definition) {
        if (auto recorded = definition::decode_workflow_definition(*state.definition))
            definition = std::move(*recorded);
    }
    WorkflowEngine engine {
        .definition = std::move(definition),
        .state = std::move(state),
        .leader_handle = std::move(parts.leader_handle),
        .writer = std::move(parts.writer),
        .orchestrator_accountable = std::move(parts.orchestrator_accountable),
        .leader_accountable = std::move(parts.leader_accountable),
        .leader_ingress = std::move(parts.leader_ingress),
        .orchestrator_ingress = std::move(parts.orchestrator_ingress),
        .reports = std::move(report_receiver),
        .verdicts = std::move(verdict_receiver),
        .revisions = std::move(revision_receiver),
        .stop_signal = stop_signal,
        .parked_signal = parked_signal,
        .folded_seq = folded_seq,
    };
    WorkflowEngineControls controls {
        .reports = std::move(report_sender),
        .verdicts = std::move(verdict_sender),
        .revisions = std::move(revision_sender),
        .stop_signal = stop_signal,
        .parked_signal = parked_signal,
    };
    return std::pair {std::move(engine), std::move(controls)};
}

std::expected<zerudur_events::EventSeq, WorkflowEngineError> append_workflow_event(WorkflowEngine& engine, const zerudur_events::schema::EventPayload& payload)
{
    auto seq = engine.writer.append(payload, engine.leader_handle);
    if (!seq)
        return std::unexpected(WorkflowEngineError::event_log(seq.error()));
    fold_workflow_event(engine.state, *seq, payload);
    return *seq;
}

std::expected<void, WorkflowEngineError> record_phase_completion(WorkflowEngine& engine, const definition::PhaseSpec& phase, const PhaseOutcome& outcome)
{
    // A phase is never recorded as completed twice without a return in between.
    if (const auto status = engine.state.phase_statuses.find(phase.name); status != engine.state.phase_statuses.end() && !status->second.entered())
        return {};
    KV_TRY(append_workflow_event(engine, zerudur_events::schema::WorkflowPhaseCompleted {
                                             .workflow_id = engine.state.workflow_id, .phase = phase.name, .outcome = outcome}));
    return {};
}

std::expected<std::optional<WorkflowEndState>, WorkflowEngineError> record_phase_outcome(WorkflowEngine& engine, const definition::PhaseSpec& phase,
                                                                                        const PhaseUpdate& update)
{
    if (const auto* outcome = std::get_if<PhaseOutcome>(&update.value)) {
        KV_TRY(record_phase_completion(engine, phase, *outcome));
        return std::optional<WorkflowEndState> {};
    }
    return std::optional<WorkflowEndState>(WorkflowEndState {WorkflowEndState::Cancelled {phase.name}});
}

} // namespace duridov_ezedidod::engine
