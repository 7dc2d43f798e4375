#include "duridov_ezedidod/engine/run_state.h"

#include "zerudur_events/error.h"
#include "zerudur_events/reader/event_reader.h"

#include <fmt/format.h>

#include <limits>

namespace duridov_ezedidod::engine {

namespace schema = zerudur_events::schema;
using zerudur_events::EventSeq;

WorkflowRunState WorkflowRunState::empty(std::string workflow_id)
{
    WorkflowRunState state;
    state.workflow_id = std::move(workflow_id);
    return state;
}

const std::vector<std::string>& workflow_event_kinds()
{
    static const std::vector<std::string> kinds {
        "workflow.composed", "workflow.workspace.bound", "workflow.reviewed",
        "workflow.phase.entered", "workflow.phase.completed", "workflow.phase.approved",
        "workflow.phase.returned", "workflow.ended", "workflow.artifact.committed",
    };
    return kinds;
}

void fold_workflow_event(WorkflowRunState& state, EventSeq seq, const schema::EventPayload& payload)
{
    std::visit(
        [&](const auto& event) {
            using Event = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<Event, schema::WorkflowPhaseEntered>) {
                if (event.workflow_id != state.workflow_id)
                    return;
                state.current_phase = event.phase;
                state.phase_statuses.insert_or_assign(event.phase, PhaseStatus {});
            } else if constexpr (std::is_same_v<Event, schema::ArtifactCommitted>) {
                if (event.workflow_id != state.workflow_id)
                    return;
                state.artifacts.insert_or_assign(event.kind, ArtifactRecord {.design_source = event.design_source, .seq = seq, .content_hash = event.content_hash});
            } else if constexpr (std::is_same_v<Event, schema::WorkflowComposed>) {
                if (event.workflow_id != state.workflow_id)
                    return;
                if (state.definition && event.revision == 0) {
                    // A fresh composition of the same id starts the run over.
                    state.current_phase.reset();
                    state.end_state.reset();
                    state.phase_statuses.clear();
                    state.approved_phases.clear();
                    state.return_counts.clear();
                    state.return_reasons.clear();
                    state.artifacts.clear();
                }
                state.revision = event.revision;
                state.definition = event.phases;
            } else if constexpr (std::is_same_v<Event, schema::WorkflowPhaseCompleted>) {
                if (event.workflow_id != state.workflow_id)
                    return;
                state.phase_statuses.insert_or_assign(event.phase, PhaseStatus {.value = event.outcome});
            } else if constexpr (std::is_same_v<Event, schema::WorkflowPhaseApproved>) {
                if (event.workflow_id != state.workflow_id)
                    return;
                state.approved_phases.insert(event.phase);
            } else if constexpr (std::is_same_v<Event, schema::WorkflowPhaseReturned>) {
                if (event.workflow_id != state.workflow_id)
                    return;
                state.phase_statuses.erase(event.phase);
                if (const auto approved = state.approved_phases.find(event.phase); approved != state.approved_phases.end())
                    state.approved_phases.erase(approved);
                auto& count = state.return_counts[event.phase];
                if (count < std::numeric_limits<std::uint32_t>::max())
                    ++count;
                state.return_reasons.insert_or_assign(event.phase, event.reason);
            } else if constexpr (std::is_same_v<Event, schema::WorkflowEnded>) {
                if (event.workflow_id != state.workflow_id)
                    return;
                state.end_state = event.state;
            }
        },
        payload.value);
}

std::expected<std::pair<WorkflowRunState, EventSeq>, WorkflowEngineError> collect_workflow_board_events(zerudur_events::reader::EventReader& reader,
                                                                                                        std::string_view workflow_id)
{
    auto state = WorkflowRunState::empty(std::string(workflow_id));
    EventSeq last = 0;
    auto visited = reader.for_each_of_kinds_in_range(
        workflow_event_kinds(), 1, std::numeric_limits<std::int64_t>::max(),
        [&](zerudur_events::reader::RowOutcome row) -> std::expected<zerudur_events::reader::VisitControl, zerudur_events::EventStoreError> {
            if (!row)
                return std::unexpected(std::move(row).error());
            fold_workflow_event(state, row->seq, row->payload);
            last = row->seq;
            return zerudur_events::reader::VisitControl::Continue;
        });
    if (!visited)
        return std::unexpected(WorkflowEngineError::event_log(visited.error()));
    return std::pair {std::move(state), last};
}

std::expected<std::optional<std::string>, WorkflowEngineError> composed_workflow_id(zerudur_events::reader::EventReader& reader)
{
    auto first = reader.first_of_kind("workflow.composed");
    if (!first)
        return std::unexpected(WorkflowEngineError::event_log(first.error()));
    if (!*first)
        return std::optional<std::string> {};
    if (const auto* composed = std::get_if<schema::WorkflowComposed>(&(*first)->payload.value))
        return std::optional<std::string>(composed->workflow_id);
    return std::optional<std::string> {};
}

namespace {

bool completed_or_skipped(const PhaseStatus& status)
{
    const auto* outcome = status.outcome();
    return outcome && !std::holds_alternative<PhaseOutcome::Failed>(outcome->value);
}

bool completed_successfully(const PhaseStatus& status)
{
    const auto* outcome = status.outcome();
    return outcome && std::holds_alternative<PhaseOutcome::Completed>(outcome->value);
}

} // namespace

std::optional<definition::PhaseSpec> next_runnable_phase(const definition::WorkflowDefinition& definition, const WorkflowRunState& state)
{
    for (const auto& phase : definition.phases) {
        const auto status = state.phase_statuses.find(phase.name);
        const bool finished = status != state.phase_statuses.end() && completed_or_skipped(status->second) && state.approved_phases.contains(phase.name);
        if (!finished)
            return phase;
    }
    return std::nullopt;
}

bool artifact_completed(const definition::WorkflowDefinition& definition, const WorkflowRunState& state, std::string_view kind)
{
    for (const auto& phase : definition.phases) {
        if (!phase.produces_kind(kind))
            continue;
        const auto status = state.phase_statuses.find(phase.name);
        if (status != state.phase_statuses.end() && completed_successfully(status->second))
            return true;
    }
    return false;
}

bool has_pending_review(const definition::WorkflowDefinition& definition, const WorkflowRunState& state, std::string_view kind)
{
    for (const auto& phase : definition.phases) {
        if (phase.kind == definition::PhaseKind::Review && phase.consumes_kind(kind) && !state.approved_phases.contains(phase.name))
            return true;
    }
    return false;
}

std::vector<std::string> pending_design_kinds(const definition::PhaseSpec& phase, const WorkflowRunState& state)
{
    std::vector<std::string> pending;
    for (const auto& kind : phase.produces) {
        if ((kind == definition::kDesignKind || kind == definition::kUiDesignKind) && !state.artifacts.contains(kind))
            pending.push_back(kind);
    }
    return pending;
}

std::expected<void, WorkflowEngineError> check_workflow_revision(const definition::WorkflowDefinition& running, const WorkflowRunState& state,
                                                                 const definition::WorkflowDefinition& revised)
{
    // 1. Every entered phase must be one the running definition holds.
    if (state.phase_statuses.empty() && running.phases.empty())
        return {};
    for (const auto& [phase_id, status] : state.phase_statuses) {
        if (!running.phase(phase_id))
            return std::unexpected(WorkflowEngineError::invalid_revision(fmt::format("entered phase `{}` is missing from the current definition", phase_id)));
    }

    // 2. The entered phases, in running order, open the revision unchanged.
    std::size_t position = 0;
    for (const auto& phase : running.phases) {
        if (!state.phase_statuses.contains(phase.name))
            continue;
        ++position;
        if (revised.phases.size() < position) {
            return std::unexpected(WorkflowEngineError::invalid_revision(
                fmt::format("revision truncates the entered prefix at position {}; expected phase `{}`", position, phase.name)));
        }
        const auto& candidate = revised.phases[position - 1];
        if (candidate.name != phase.name) {
            return std::unexpected(WorkflowEngineError::invalid_revision(fmt::format(
                "revision changes the entered prefix at position {}; expected phase `{}`, found `{}`", position, phase.name, candidate.name)));
        }
        if (candidate != phase) {
            return std::unexpected(WorkflowEngineError::invalid_revision(
                fmt::format("revision alters entered phase `{}` at prefix position {}", phase.name, position)));
        }
    }

    // 3. A design approved without its commit keeps the Review its sign-off was deferred to.
    if (!state.approved_phases.empty()) {
        for (const auto& phase : running.phases) {
            for (const auto& kind : phase.produces) {
                if (kind != definition::kDesignKind && kind != definition::kUiDesignKind)
                    continue;
                if (!state.artifacts.contains(kind) && state.approved_phases.contains(phase.name) && artifact_completed(running, state, kind)
                    && has_pending_review(running, state, kind) && !has_pending_review(revised, state, kind)) {
                    return std::unexpected(WorkflowEngineError::invalid_revision(fmt::format(
                        "revision drops the review carrying `{0}`'s deferred sign-off: phase `{1}` advanced unpinned toward that review, so a not-yet-approved Review phase consuming `{0}` must remain",
                        kind, phase.name)));
                }
            }
        }
    }
    return {};
}

} // namespace duridov_ezedidod::engine
