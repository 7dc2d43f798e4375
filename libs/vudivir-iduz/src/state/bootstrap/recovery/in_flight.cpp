#include "vudivir_iduz/state/bootstrap/recovery/in_flight.h"

#include "platform/log.h"
#include "zerudur_events/schema/escalation.h"

#include <fmt/format.h>

namespace vudivir_iduz::state::bootstrap::recovery {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::StoredEvent;
using Events = std::span<const StoredEvent>;

namespace {

constexpr auto kLeader = role_index(schema::AgentRole::Leader);
constexpr auto kOrchestrator = role_index(schema::AgentRole::Orchestrator);

bool is_worktree_dir_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_valid_worktree_dir(std::string_view name)
{
    if (name.empty() || name.size() > kMaxWorktreeDirLength)
        return false;
    for (char c : name) {
        if (!is_worktree_dir_char(c))
            return false;
    }
    return true;
}

// The position of the newest `workflow.composed` that names a workflow.
std::optional<std::size_t> newest_composed(Events events)
{
    for (std::size_t index = events.size(); index-- > 0;) {
        const auto* composed = std::get_if<schema::WorkflowComposed>(&events[index].payload.value);
        if (composed && !composed->workflow_id.empty())
            return index;
    }
    return std::nullopt;
}

bool workflow_ended_after(Events events, std::size_t composed_index, std::string_view workflow_id)
{
    for (std::size_t index = composed_index + 1; index < events.size(); ++index) {
        const auto* ended = std::get_if<schema::WorkflowEnded>(&events[index].payload.value);
        if (ended && ended->workflow_id == workflow_id)
            return true;
    }
    return false;
}

std::string error_text(const WorkspaceBinding& binding)
{
    return binding ? std::string() : binding.error();
}

} // namespace

std::unordered_map<zerudur_events::EventSeq, schema::AwaitingHumanEntered> fold_log_events_by_seq(Events events)
{
    std::unordered_map<zerudur_events::EventSeq, schema::AwaitingHumanEntered> awaiting;
    for (const auto& event : events) {
        if (const auto* entered = std::get_if<schema::AwaitingHumanEntered>(&event.payload.value))
            awaiting.insert_or_assign(event.seq, *entered);
        else if (const auto* applied = std::get_if<schema::RulingApplied>(&event.payload.value))
            awaiting.erase(applied->ruling.escalation_seq);
    }
    return awaiting;
}

LatestOrchestrators latest_orchestrators_by_project(std::span<const TaskLogSurvey> surveys, const ProjectIdSet& deleted)
{
    LatestOrchestrators latest;
    for (const auto& survey : surveys) {
        if (survey.agent_type != kOrchestrator || !survey.project || deleted.contains(*survey.project))
            continue;
        auto found = latest.find(*survey.project);
        // Task ids are time-ordered version-7 UUIDs: the greatest is the newest.
        if (found != latest.end() && !(found->second.task < survey.task))
            continue;
        latest.insert_or_assign(*survey.project, LatestOrchestrator {
                                                     .task = survey.task,
                                                     .awaiting_operator = !fold_log_events_by_seq(survey.events).empty(),
                                                     .live = !is_run_finished(survey),
                                                 });
    }
    return latest;
}

WorkspaceBinding validate_workflow_workspace(Events events, std::string_view workflow_id)
{
    for (std::size_t index = events.size(); index-- > 0;) {
        const auto* bound = std::get_if<schema::WorkflowWorkspaceBound>(&events[index].payload.value);
        if (!bound || bound->workflow_id != workflow_id)
            continue;
        if (!bound->isolated)
            return std::nullopt;
        if (!is_valid_worktree_dir(bound->isolated->worktree_dir))
            return std::unexpected(std::string(kInvalidWorktreeDir));
        return bound->isolated;
    }
    return std::nullopt;
}

LeaderRecord latest_workspace_binding(Events events)
{
    for (std::size_t index = events.size(); index-- > 0;) {
        const auto* bound = std::get_if<schema::WorkflowWorkspaceBound>(&events[index].payload.value);
        if (!bound || bound->workflow_id.empty())
            continue;
        return LeaderRecord {
            .outcome = LeaderOutcome::Unassigned,
            .workflow_id = bound->workflow_id,
            .rejection = fmt::format("workflow `{}` has a durable workspace binding but no following WorkflowComposed assignment",
                                     bound->workflow_id),
            .binding = validate_workflow_workspace(events, bound->workflow_id),
        };
    }
    return LeaderRecord {};
}

// The binding is validated over the whole log, not only up to the composed event: the workflow
// driver records the binding after the composition, so a prefix would miss it and a rejected Leader
// would come back dormant in the shared checkout instead of its own worktree.
LeaderRecord reject_workflow_recovery(Events events, std::string_view workflow_id)
{
    return LeaderRecord {
        .outcome = LeaderOutcome::Rejected,
        .workflow_id = std::string(workflow_id),
        .rejection = fmt::format("workflow `{}` was not accepted for recovery: its latest Orchestrator is terminal, or its "
                                 "durable definition/workspace could not be validated",
                                 workflow_id),
        .binding = validate_workflow_workspace(events, workflow_id),
    };
}

InFlightRecovery recover_in_flight_leaders(std::span<const TaskLogSurvey> surveys, const LatestOrchestrators& latest,
                                           const ProjectIdSet& deleted)
{
    InFlightRecovery recovery;
    for (const auto& survey : surveys) {
        if (survey.agent_type != kLeader || !survey.project)
            continue;
        if (deleted.contains(*survey.project) || is_run_finished(survey))
            continue;
        const Events events(survey.events);

        auto composed_index = newest_composed(events);
        if (!composed_index) {
            recovery.records.insert_or_assign(survey.task, latest_workspace_binding(events));
            continue;
        }
        const auto& composed = std::get<schema::WorkflowComposed>(events[*composed_index].payload.value);
        const auto& workflow_id = composed.workflow_id;

        if (workflow_ended_after(events, *composed_index, workflow_id)) {
            auto record = latest_workspace_binding(events.subspan(*composed_index + 1));
            if (!record.workflow_id || *record.workflow_id == workflow_id)
                record.outcome = LeaderOutcome::Ended;
            recovery.records.insert_or_assign(survey.task, std::move(record));
            continue;
        }

        auto orchestrator = latest.find(*survey.project);
        if (orchestrator == latest.end() || !orchestrator->second.live) {
            recovery.records.insert_or_assign(survey.task, reject_workflow_recovery(events, workflow_id));
            continue;
        }

        // The definition is kept as the event schema decoded it; nothing decodes it further here.
        auto binding = validate_workflow_workspace(events, workflow_id);
        if (!binding) {
            platform::log::warn(kBootLogTarget, "in-flight recovery: skipping a Leader with an invalid workspace binding",
                                {{"workflow_id", workflow_id}, {"error", error_text(binding)}});
            recovery.records.insert_or_assign(survey.task, reject_workflow_recovery(events, workflow_id));
            continue;
        }

        recovery.accepted[*survey.project].push_back(AcceptedLeader {
            .task = survey.task,
            .handle = survey.handle,
            .workflow_id = workflow_id,
            .definition = composed,
            .binding = *binding,
        });
        recovery.records.insert_or_assign(survey.task, LeaderRecord {
                                                           .outcome = LeaderOutcome::Accepted,
                                                           .workflow_id = workflow_id,
                                                           .rejection = std::nullopt,
                                                           .binding = *binding,
                                                       });
    }
    return recovery;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
