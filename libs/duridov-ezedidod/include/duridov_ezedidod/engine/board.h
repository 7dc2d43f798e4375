// The interface's view of a workflow: one row per phase with a state word and an optional detail,
// the current phase and the Leader session that drives it.
//
// The board is derived, never stored: the host folds a Leader's log into a `WorkflowRunState` and
// asks for the entry after each workflow event. `WorkflowBoardTracker` is that fold for a log read
// event by event (the live tail's), and `read_workflow_board` for a log read whole (the window's
// workflow list).
#pragma once

#include "duridov_ezedidod/engine/run_state.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_events::reader {
struct StoredEvent;
}

namespace duridov_ezedidod::engine {

enum class WorkflowPhaseState : std::uint8_t {
    Done,
    Skipped,
    Current,
    AwaitingReview,
    NeedsSignoff,
    NeedsReviewSend,
    Failed,
    Stopped,
    Pending,
    Queued,
};

// "done", "awaiting-review", "needs-review-send", …
[[nodiscard]] std::string_view phase_state_text(WorkflowPhaseState state);

struct WorkflowPhaseView {
    std::string id {};
    std::string name {};
    WorkflowPhaseState state = WorkflowPhaseState::Queued;
    std::optional<std::string> detail {};
    friend bool operator==(const WorkflowPhaseView&, const WorkflowPhaseView&) = default;
};

struct WorkflowBoardEntry {
    std::string leader_session_id {};
    std::string workflow_id {};
    std::string current_phase_id {}; // empty when there is none
    std::vector<WorkflowPhaseView> phases {};
    friend bool operator==(const WorkflowBoardEntry&, const WorkflowBoardEntry&) = default;
};

// None while the state has no definition or its definition does not decode.
[[nodiscard]] std::optional<WorkflowBoardEntry> build_workflow_board_entry(std::string_view leader_session_id, const WorkflowRunState& state);
[[nodiscard]] WorkflowPhaseState derive_phase_state(const definition::WorkflowDefinition& definition, const definition::PhaseSpec& phase,
                                                    std::size_t phase_index, std::optional<std::size_t> current_index, const WorkflowRunState& state);
[[nodiscard]] std::optional<std::string> phase_state_detail(WorkflowPhaseState phase_state, std::string_view phase_id, const WorkflowRunState& state);

// {"leaderSessionId","workflowId","currentPhaseId","phases":[{"id","name","state","detail"?}]}, keys in
// that order, "detail" left out when there is none; compact text. A list is an array of entries.
[[nodiscard]] std::string encode_workflow_board_entry_bytes(const WorkflowBoardEntry& entry);
[[nodiscard]] std::string encode_workflow_board_bytes(const std::vector<WorkflowBoardEntry>& entries);

// The board of one Leader's log, folded event by event. The workflow is the one the log's first
// `workflow.composed` names. One owner, one thread.
class WorkflowBoardTracker {
public:
    explicit WorkflowBoardTracker(std::string leader_session_id);

    // Folds one event; the new entry when a workflow event of the log's workflow changed the board.
    [[nodiscard]] std::optional<WorkflowBoardEntry> fold(const zerudur_events::reader::StoredEvent& event);

    [[nodiscard]] const std::optional<WorkflowRunState>& state() const { return m_state; }

private:
    std::string m_leader_session_id {};
    std::optional<WorkflowRunState> m_state {};
    std::optional<WorkflowBoardEntry> m_last {};
};

// The board entry of one Leader's log, read whole: none when the log holds no composed workflow.
// Blocking; belongs on the blocking pool.
[[nodiscard]] std::expected<std::optional<WorkflowBoardEntry>, WorkflowEngineError> read_workflow_board(const std::filesystem::path& log_path,
                                                                                                        std::string_view leader_session_id);

} // namespace duridov_ezedidod::engine
