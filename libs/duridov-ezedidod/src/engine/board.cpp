#include "duridov_ezedidod/engine/board.h"

#include "platform/try.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/reader/stored_event.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace duridov_ezedidod::engine {

namespace {

using definition::PhaseSpec;
using definition::WorkflowDefinition;

const PhaseOutcome* outcome_of(const WorkflowRunState& state, std::string_view phase_id)
{
    const auto status = state.phase_statuses.find(phase_id);
    return status == state.phase_statuses.end() ? nullptr : status->second.outcome();
}

nlohmann::ordered_json entry_json(const WorkflowBoardEntry& entry)
{
    auto phases = nlohmann::ordered_json::array();
    for (const auto& view : entry.phases) {
        nlohmann::ordered_json phase {
            {"id", view.id},
            {"name", view.name},
            {"state", std::string(phase_state_text(view.state))},
        };
        if (view.detail)
            phase["detail"] = *view.detail;
        phases.push_back(std::move(phase));
    }
    return nlohmann::ordered_json {
        {"leaderSessionId", entry.leader_session_id},
        {"workflowId", entry.workflow_id},
        {"currentPhaseId", entry.current_phase_id},
        {"phases", std::move(phases)},
    };
}

bool is_workflow_event(const zerudur_events::schema::EventPayload& payload)
{
    namespace schema = zerudur_events::schema;
    return payload.is<schema::WorkflowComposed>() || payload.is<schema::WorkflowPhaseEntered>() || payload.is<schema::ArtifactCommitted>()
        || payload.is<schema::WorkflowPhaseCompleted>() || payload.is<schema::WorkflowPhaseApproved>() || payload.is<schema::WorkflowPhaseReturned>()
        || payload.is<schema::WorkflowEnded>();
}

} // namespace

std::string_view phase_state_text(WorkflowPhaseState state)
{
    switch (state) {
    case WorkflowPhaseState::Done:
        return "done";
    case WorkflowPhaseState::Skipped:
        return "skipped";
    case WorkflowPhaseState::Current:
        return "current";
    case WorkflowPhaseState::AwaitingReview:
        return "awaiting-review";
    case WorkflowPhaseState::NeedsSignoff:
        return "needs-signoff";
    case WorkflowPhaseState::NeedsReviewSend:
        return "needs-review-send";
    case WorkflowPhaseState::Failed:
        return "failed";
    case WorkflowPhaseState::Stopped:
        return "stopped";
    case WorkflowPhaseState::Pending:
        return "pending";
    case WorkflowPhaseState::Queued:
        return "queued";
    }
    return "queued";
}

WorkflowPhaseState derive_phase_state(const WorkflowDefinition& definition, const PhaseSpec& phase, std::size_t phase_index,
                                      std::optional<std::size_t> current_index, const WorkflowRunState& state)
{
    if (state.end_state) {
        if (const auto* cancelled = std::get_if<WorkflowEndState::Cancelled>(&state.end_state->value); cancelled && cancelled->phase == phase.name)
            return WorkflowPhaseState::Stopped;
    }
    const auto status = state.phase_statuses.find(phase.name);
    if (status == state.phase_statuses.end())
        return current_index && phase_index <= *current_index ? WorkflowPhaseState::Pending : WorkflowPhaseState::Queued;
    if (status->second.entered()) {
        const auto pending = pending_design_kinds(phase, state);
        if (pending.empty())
            return WorkflowPhaseState::Current;
        for (const auto& kind : pending) {
            if (!has_pending_review(definition, state, kind))
                return WorkflowPhaseState::NeedsSignoff;
        }
        return WorkflowPhaseState::NeedsReviewSend;
    }
    const auto& outcome = *status->second.outcome();
    if (std::holds_alternative<PhaseOutcome::Failed>(outcome.value))
        return WorkflowPhaseState::Failed;
    if (!state.approved_phases.contains(phase.name))
        return WorkflowPhaseState::AwaitingReview;
    return std::holds_alternative<PhaseOutcome::Skipped>(outcome.value) ? WorkflowPhaseState::Skipped : WorkflowPhaseState::Done;
}

std::optional<std::string> phase_state_detail(WorkflowPhaseState phase_state, std::string_view phase_id, const WorkflowRunState& state)
{
    std::uint64_t returns = 0;
    if (const auto count = state.return_counts.find(phase_id); count != state.return_counts.end())
        returns = count->second;
    switch (phase_state) {
    case WorkflowPhaseState::Done:
    case WorkflowPhaseState::AwaitingReview:
    case WorkflowPhaseState::Stopped:
        return std::nullopt;
    case WorkflowPhaseState::Skipped:
        if (const auto* outcome = outcome_of(state, phase_id)) {
            if (const auto* skipped = std::get_if<PhaseOutcome::Skipped>(&outcome->value))
                return skipped->reason;
        }
        return std::nullopt;
    case WorkflowPhaseState::Failed:
        if (const auto* outcome = outcome_of(state, phase_id)) {
            if (const auto* failed = std::get_if<PhaseOutcome::Failed>(&outcome->value))
                return failed->reason;
        }
        return std::nullopt;
    case WorkflowPhaseState::Current:
    case WorkflowPhaseState::NeedsSignoff:
    case WorkflowPhaseState::NeedsReviewSend:
        if (returns > 0)
            return fmt::format("rework attempt {}", returns + 1);
        return std::nullopt;
    case WorkflowPhaseState::Pending:
    case WorkflowPhaseState::Queued:
        if (returns == 0)
            return std::nullopt;
        if (const auto reason = state.return_reasons.find(phase_id); reason != state.return_reasons.end())
            return fmt::format("returned for rework: {}", reason->second);
        return std::string("returned for rework");
    }
    return std::nullopt;
}

std::optional<WorkflowBoardEntry> build_workflow_board_entry(std::string_view leader_session_id, const WorkflowRunState& state)
{
    if (!state.definition)
        return std::nullopt;
    auto definition = definition::decode_workflow_definition(*state.definition);
    if (!definition)
        return std::nullopt;

    WorkflowBoardEntry entry {.leader_session_id = std::string(leader_session_id), .workflow_id = state.workflow_id};
    const bool completed = state.end_state && std::holds_alternative<WorkflowEndState::Completed>(state.end_state->value);
    std::optional<std::size_t> current_index;
    if (!completed && state.current_phase) {
        entry.current_phase_id = *state.current_phase;
        for (std::size_t index = 0; index < definition->phases.size(); ++index) {
            if (definition->phases[index].name == *state.current_phase) {
                current_index = index;
                break;
            }
        }
    }
    entry.phases.reserve(definition->phases.size());
    for (std::size_t index = 0; index < definition->phases.size(); ++index) {
        const auto& phase = definition->phases[index];
        const auto phase_state = derive_phase_state(*definition, phase, index, current_index, state);
        entry.phases.push_back(WorkflowPhaseView {
            .id = phase.name,
            .name = phase.name,
            .state = phase_state,
            .detail = phase_state_detail(phase_state, phase.name, state),
        });
    }
    return entry;
}

std::string encode_workflow_board_entry_bytes(const WorkflowBoardEntry& entry)
{
    return entry_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string encode_workflow_board_bytes(const std::vector<WorkflowBoardEntry>& entries)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& entry : entries)
        list.push_back(entry_json(entry));
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

WorkflowBoardTracker::WorkflowBoardTracker(std::string leader_session_id)
    : m_leader_session_id(std::move(leader_session_id))
{
}

std::optional<WorkflowBoardEntry> WorkflowBoardTracker::fold(const zerudur_events::reader::StoredEvent& event)
{
    if (!is_workflow_event(event.payload))
        return std::nullopt;
    if (!m_state) {
        // A Leader's log carries one workflow, named by its first composition; events before it
        // have nothing to show on.
        const auto* composed = std::get_if<zerudur_events::schema::WorkflowComposed>(&event.payload.value);
        if (!composed)
            return std::nullopt;
        m_state = WorkflowRunState::empty(composed->workflow_id);
    }
    fold_workflow_event(*m_state, event.seq, event.payload);
    auto entry = build_workflow_board_entry(m_leader_session_id, *m_state);
    if (!entry || entry == m_last)
        return std::nullopt;
    m_last = entry;
    return entry;
}

std::expected<std::optional<WorkflowBoardEntry>, WorkflowEngineError> read_workflow_board(const std::filesystem::path& log_path,
                                                                                           std::string_view leader_session_id)
{
    auto reader = zerudur_events::reader::EventReader::open(log_path);
    if (!reader)
        return std::unexpected(WorkflowEngineError::event_log(reader.error()));
    const auto workflow_id = KV_TRY(composed_workflow_id(*reader));
    if (!workflow_id)
        return std::optional<WorkflowBoardEntry> {};
    const auto folded = KV_TRY(collect_workflow_board_events(*reader, *workflow_id));
    return build_workflow_board_entry(leader_session_id, folded.first);
}

} // namespace duridov_ezedidod::engine
