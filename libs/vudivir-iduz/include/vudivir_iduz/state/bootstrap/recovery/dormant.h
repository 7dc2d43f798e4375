// Dormant sessions at boot: the workers and observers of interrupted work that come back as dormant
// sessions of the coordinator registry, and the two per-session facts the live projection gets back
// (a turn that ended in failure, escalations parked on a ruling).
//
// Everything here works on the in-memory surveys of the task logs after the in-flight pass has
// decided the Leaders; nothing reads a file, writes or takes a lock. Every spawn-chain walk keeps a
// visited set, so edges that form a cycle end the walk instead of looping.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/in_flight.h"
#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "zerudur_events/schema/escalation.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

// The edge through which a child's session was spawned, as its parent's log recorded it.
struct SpawnEdge {
    std::string parent_handle {};
    zerudur_events::TaskId parent_task {};
    std::uint8_t parent_agent_type = kOtherAgentType;
    // Set when the child was spawned as a background subagent.
    bool subagent = false;
    bool operator==(const SpawnEdge&) const = default;
};
using SpawnParentIndex = std::unordered_map<zerudur_events::TaskId, SpawnEdge, IdHash>;

// Child task id → spawn edge, from the `spawn` events of every log whose scope carries a handle.
// When two edges name one child, the first in survey order holds.
[[nodiscard]] SpawnParentIndex index_spawn_parents(std::span<const TaskLogSurvey> surveys);

// One worker or observer restored dormant.
struct DormantEntry {
    std::optional<zerudur_events::schema::IsolatedWorkflowWorkspace> binding {};
    zerudur_events::TaskId task {};
    std::string handle {};
    std::uint8_t agent_type = kOtherAgentType;
    std::optional<zerudur_events::ProjectId> project {};
    // Set for an in-flight Leader (one the in-flight pass holds a record for).
    bool in_flight_leader = false;
    // An in-flight Leader's workflow, from its record.
    std::optional<std::string> workflow_id {};
    std::optional<std::string> parent_handle {};
    bool subagent = false;
    bool operator==(const DormantEntry&) const = default;
};

// The workers (anchored to a root) in survey order, then the observers in survey order.
[[nodiscard]] std::vector<DormantEntry> recover_dormant_sessions(std::span<const TaskLogSurvey> surveys,
                                                                 const LatestOrchestrators& latest,
                                                                 const InFlightRecovery& in_flight, const ProjectIdSet& deleted);

// The handles of the sessions whose newest event among `prompt.received`, `run.finished` and
// `turn.failed` is a `turn.failed`, in survey order: the live projection shows them parked, since nothing
// runs their failed turn any more.
[[nodiscard]] std::vector<std::string> failed_turn_sessions(std::span<const TaskLogSurvey> surveys);

struct ParkedEscalation {
    zerudur_events::EventSeq seq = 0;
    zerudur_events::schema::EscalationParked escalation {};
    bool operator==(const ParkedEscalation&) const = default;
};

// Per session with a handle, in survey order, its `escalation.parked` events that no
// `ruling.applied` answers, in seq order; sessions with none are left out.
[[nodiscard]] std::vector<std::pair<std::string, std::vector<ParkedEscalation>>> collect_parked_escalations(
    std::span<const TaskLogSurvey> surveys);

} // namespace vudivir_iduz::state::bootstrap::recovery
