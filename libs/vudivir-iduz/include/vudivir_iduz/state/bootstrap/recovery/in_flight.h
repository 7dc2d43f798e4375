// In-flight Leaders at boot: which Leaders' workflows were still running when the previous run
// stopped, decided from the task-log surveys alone.
//
// `latest_orchestrators_by_project` finds each project's newest Orchestrator log and whether it
// waits on the operator; `recover_in_flight_leaders` then goes through every Leader whose run is not
// finished and either accepts its workflow for resumption (its project's newest Orchestrator is
// still live and its workspace binding is sound) or records why not. Every Leader it considers gets
// a `LeaderRecord`, accepted or not, which the dormant pass reads to restore the Leader and its team.
//
// The workflow engine's own fold is not part of this build: a workflow counts as ended when its Leader's
// log holds a `workflow.ended` for the workflow after the `workflow.composed` that assigned it, and
// the definition is kept as the composed event carries it (decoded as far as the event schema does).
//
// Pure functions over the surveys; nothing here reads a file or takes a lock.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/workflow.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

// The newest Orchestrator log of one project.
struct LatestOrchestrator {
    zerudur_events::TaskId task {};
    // Set when the log holds an `awaiting_human.entered` that no `ruling.applied` answers.
    bool awaiting_operator = false;
    // Set when the log's run is not finished.
    bool live = false;
    bool operator==(const LatestOrchestrator&) const = default;
};
using LatestOrchestrators = std::unordered_map<zerudur_events::ProjectId, LatestOrchestrator, IdHash>;

// A workflow's workspace binding: none (the shared checkout), an isolated worktree, or the text of
// why the recorded binding cannot be trusted.
using WorkspaceBinding = std::expected<std::optional<zerudur_events::schema::IsolatedWorkflowWorkspace>, std::string>;

inline constexpr std::size_t kMaxWorktreeDirLength = 128;
inline constexpr std::string_view kInvalidWorktreeDir = "the workspace record's worktree directory is invalid";

// How the pass decided a considered Leader; the registry's dormant roster reads it to tell a Leader
// bound to an unfinished workflow from one whose workflow is over.
enum class LeaderOutcome : std::uint8_t {
    NoWorkflow, // never bound or composed a workflow
    Unassigned, // a workspace binding without a composed assignment after it
    Ended,      // the composed workflow ended
    Rejected,   // an unfinished workflow not accepted for recovery
    Accepted,   // an unfinished workflow handed to the resume cascade
};

struct LeaderRecord {
    LeaderOutcome outcome = LeaderOutcome::NoWorkflow;
    // None when the Leader never bound or composed a workflow.
    std::optional<std::string> workflow_id {};
    // None when the workflow was accepted (or had nothing to accept).
    std::optional<std::string> rejection {};
    WorkspaceBinding binding {};
    bool operator==(const LeaderRecord&) const = default;
};

// A Leader whose workflow goes to its Orchestrator's resume cascade.
struct AcceptedLeader {
    zerudur_events::TaskId task {};
    std::optional<std::string> handle {};
    std::string workflow_id {};
    // The composed definition as the log carries it.
    zerudur_events::schema::WorkflowComposed definition {};
    std::optional<zerudur_events::schema::IsolatedWorkflowWorkspace> binding {};
    bool operator==(const AcceptedLeader&) const = default;
};

struct InFlightRecovery {
    // Per project, in survey order.
    std::unordered_map<zerudur_events::ProjectId, std::vector<AcceptedLeader>, IdHash> accepted {};
    // One record for every Leader the pass considered.
    std::unordered_map<zerudur_events::TaskId, LeaderRecord, IdHash> records {};
};

// Escalations still awaiting a ruling: every `awaiting_human.entered` by seq, minus those a
// `ruling.applied` names through its `escalation_seq`, folded in seq order.
[[nodiscard]] std::unordered_map<zerudur_events::EventSeq, zerudur_events::schema::AwaitingHumanEntered>
fold_log_events_by_seq(std::span<const zerudur_events::reader::StoredEvent> events);

[[nodiscard]] LatestOrchestrators latest_orchestrators_by_project(std::span<const TaskLogSurvey> surveys, const ProjectIdSet& deleted);

// The newest `workflow.workspace.bound` of the workflow among the events: none, or one without a
// workspace record, is a valid absence of binding; a worktree directory name must be 1 to 128 ASCII
// letters, digits, `-` or `_`, since it becomes a folder name under the project.
[[nodiscard]] WorkspaceBinding validate_workflow_workspace(std::span<const zerudur_events::reader::StoredEvent> events,
                                                           std::string_view workflow_id);
// The record of a Leader without a live composed workflow: the newest binding's workflow, if any,
// with the text saying that no composed assignment follows it.
[[nodiscard]] LeaderRecord latest_workspace_binding(std::span<const zerudur_events::reader::StoredEvent> events);
// The record of a workflow that is not accepted for recovery.
[[nodiscard]] LeaderRecord reject_workflow_recovery(std::span<const zerudur_events::reader::StoredEvent> events,
                                                    std::string_view workflow_id);

[[nodiscard]] InFlightRecovery recover_in_flight_leaders(std::span<const TaskLogSurvey> surveys, const LatestOrchestrators& latest,
                                                         const ProjectIdSet& deleted);

} // namespace vudivir_iduz::state::bootstrap::recovery
