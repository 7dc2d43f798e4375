#include "vudivir_iduz/state/bootstrap/recovery/dormant.h"

#include "platform/log.h"
#include "zerudur_events/schema/run.h"

#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

namespace vudivir_iduz::state::bootstrap::recovery {

namespace schema = zerudur_events::schema;
using zerudur_events::TaskId;

namespace {

constexpr auto kOrchestrator = role_index(schema::AgentRole::Orchestrator);
constexpr auto kLeader = role_index(schema::AgentRole::Leader);
constexpr auto kInspector = role_index(schema::AgentRole::Inspector);
constexpr auto kTester = role_index(schema::AgentRole::Tester);
constexpr auto kObserver = role_index(schema::AgentRole::Observer);
constexpr auto kFirstOneShot = role_index(schema::AgentRole::Verifier);
constexpr auto kLastOneShot = role_index(schema::AgentRole::BugHunter);

bool is_one_shot(std::uint8_t agent_type)
{
    return agent_type >= kFirstOneShot && agent_type <= kLastOneShot;
}

const SpawnEdge* edge_of(const SpawnParentIndex& index, const TaskId& task)
{
    auto found = index.find(task);
    return found == index.end() ? nullptr : &found->second;
}

// Walks up from a worker: true unless the chain reaches a Leader the in-flight pass did not
// consider (a finished Leader, or one of a deleted project), whose team stays down with it.
bool chain_reaches_no_dropped_leader(const TaskId& task, const SpawnParentIndex& index, const InFlightRecovery& in_flight)
{
    TaskIdSet visited {task};
    auto current = task;
    while (const auto* edge = edge_of(index, current)) {
        if (!visited.insert(edge->parent_task).second)
            return true;
        if (edge->parent_agent_type == kLeader)
            return in_flight.records.contains(edge->parent_task);
        current = edge->parent_task;
    }
    return true;
}

// The record of the nearest ancestor on the spawn chain that has one, if any.
const LeaderRecord* nearest_leader_record(const TaskId& task, const SpawnParentIndex& index, const InFlightRecovery& in_flight)
{
    TaskIdSet visited {task};
    auto current = task;
    while (const auto* edge = edge_of(index, current)) {
        if (!visited.insert(edge->parent_task).second)
            return nullptr;
        if (auto record = in_flight.records.find(edge->parent_task); record != in_flight.records.end())
            return &record->second;
        current = edge->parent_task;
    }
    return nullptr;
}

// The binding a session inherits: an in-flight Leader its own record's, any other session that of
// its nearest ancestor with a record, else none.
WorkspaceBinding resolve_inherited_workspace(const TaskId& task, bool in_flight_leader, const SpawnParentIndex& index,
                                             const InFlightRecovery& in_flight)
{
    if (in_flight_leader)
        return in_flight.records.at(task).binding;
    if (const auto* record = nearest_leader_record(task, index, in_flight))
        return record->binding;
    return std::nullopt;
}

// Starts an entry for a surviving session: its inherited workspace and its first scope handle. A
// session with an invalid binding is skipped with `invalid_binding_warning`, one with no handle quietly.
std::optional<DormantEntry> start_entry(const TaskLogSurvey& survey, bool in_flight_leader, const SpawnParentIndex& index,
                                        const InFlightRecovery& in_flight, std::string_view invalid_binding_warning)
{
    auto binding = resolve_inherited_workspace(survey.task, in_flight_leader, index, in_flight);
    if (!binding) {
        platform::log::warn(kBootLogTarget, invalid_binding_warning,
                            {{"task_id", survey.task.to_string()}, {"error", binding.error()}});
        return std::nullopt;
    }
    auto handle = first_scope_handle(survey);
    if (!handle)
        return std::nullopt;
    return DormantEntry {
        .binding = std::move(*binding),
        .task = survey.task,
        .handle = std::move(*handle),
        .agent_type = survey.agent_type,
        .project = survey.project,
        .in_flight_leader = in_flight_leader,
    };
}

std::vector<DormantEntry> first_pass(std::span<const TaskLogSurvey> surveys, const SpawnParentIndex& index,
                                     const InFlightRecovery& in_flight, const ProjectIdSet& deleted)
{
    std::vector<DormantEntry> entries;
    for (const auto& survey : surveys) {
        const auto type = survey.agent_type;
        bool in_flight_leader = false;
        if (type == kOrchestrator || type == kObserver)
            continue;
        if (type == kLeader) {
            if (!in_flight.records.contains(survey.task))
                continue;
            in_flight_leader = true;
        } else {
            if (type == kOtherAgentType && !has_custom_identity(survey))
                continue;
            if (is_run_finished(survey))
                continue;
            if (type == kInspector || type == kTester) {
                platform::log::debug(kBootLogTarget, "dormant recovery: this type is cadence-owned; its cadence re-establishes it",
                                     {{"task_id", survey.task.to_string()}});
                continue;
            }
        }

        const auto* edge = edge_of(index, survey.task);
        const bool subagent_edge = edge && edge->subagent;
        if (is_one_shot(type) && !subagent_edge) {
            platform::log::warn(kBootLogTarget, "dormant recovery: skipping a one-shot agent type with a persistent Peer spawn edge",
                                {{"task_id", survey.task.to_string()}});
            continue;
        }
        if (!subagent_edge && !survey.project)
            continue;
        if (survey.project && deleted.contains(*survey.project))
            continue;
        if (!in_flight_leader && !edge) {
            platform::log::warn(kBootLogTarget, "dormant recovery: skipping a worker with no recoverable Spawn parent",
                                {{"task_id", survey.task.to_string()}});
            continue;
        }
        if (!in_flight_leader && !chain_reaches_no_dropped_leader(survey.task, index, in_flight))
            continue;

        auto entry = start_entry(survey, in_flight_leader, index, in_flight,
                                 "dormant recovery: skipping a worker with an invalid workspace binding");
        if (!entry)
            continue;
        if (in_flight_leader)
            entry->workflow_id = in_flight.records.at(survey.task).workflow_id;
        if (edge)
            entry->parent_handle = edge->parent_handle;
        entry->subagent = subagent_edge;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Keeps only the entries that hang from a root: the newest Orchestrators, the root assistant's
// conversations, and the in-flight Leaders.
void anchor(std::vector<DormantEntry>& entries, std::span<const TaskLogSurvey> surveys, const LatestOrchestrators& latest)
{
    TaskIdSet orchestrator_tasks;
    for (const auto& [project, orchestrator] : latest)
        orchestrator_tasks.insert(orchestrator.task);

    std::unordered_set<std::string> anchored;
    for (const auto& survey : surveys) {
        const bool root = orchestrator_tasks.contains(survey.task) ||
                          (survey.agent_type == kOtherAgentType && !has_custom_identity(survey));
        if (!root)
            continue;
        if (auto handle = first_scope_handle(survey))
            anchored.insert(std::move(*handle));
    }
    for (const auto& entry : entries) {
        if (entry.agent_type == kLeader)
            anchored.insert(entry.handle);
    }
    while (true) {
        std::vector<std::string> contributed;
        for (const auto& entry : entries) {
            if (!anchored.contains(entry.handle) && entry.parent_handle && anchored.contains(*entry.parent_handle))
                contributed.push_back(entry.handle);
        }
        if (contributed.empty())
            break;
        anchored.insert(contributed.begin(), contributed.end());
    }
    std::erase_if(entries, [&](const DormantEntry& entry) { return !anchored.contains(entry.handle); });
}

void observer_pass(std::vector<DormantEntry>& entries, std::span<const TaskLogSurvey> surveys, const SpawnParentIndex& index,
                   const LatestOrchestrators& latest, const InFlightRecovery& in_flight, const ProjectIdSet& deleted)
{
    using DurableParent = std::tuple<std::uint8_t, TaskId, zerudur_events::ProjectId>;
    std::set<DurableParent> durable;
    for (const auto& entry : entries) {
        if (entry.agent_type == kLeader && entry.project)
            durable.emplace(kLeader, entry.task, *entry.project);
    }
    for (const auto& [project, orchestrator] : latest)
        durable.emplace(kOrchestrator, orchestrator.task, project);

    for (const auto& survey : surveys) {
        if (survey.agent_type != kObserver)
            continue;
        if (!survey.project || deleted.contains(*survey.project))
            continue;
        const auto* edge = edge_of(index, survey.task);
        if (!edge || !durable.contains(DurableParent {edge->parent_agent_type, edge->parent_task, *survey.project})) {
            platform::log::warn(kBootLogTarget, "dormant recovery: skipping an Observer with no durable Spawn parent",
                                {{"task_id", survey.task.to_string()}});
            continue;
        }
        auto entry = start_entry(survey, false, index, in_flight,
                                 "dormant recovery: skipping an Observer with an invalid workspace binding");
        if (!entry)
            continue;
        entry->parent_handle = edge->parent_handle;
        entries.push_back(std::move(*entry));
    }
}

} // namespace

SpawnParentIndex index_spawn_parents(std::span<const TaskLogSurvey> surveys)
{
    SpawnParentIndex index;
    for (const auto& survey : surveys) {
        if (!survey.handle)
            continue;
        for (const auto& event : survey.events) {
            const auto* spawn = std::get_if<schema::Spawn>(&event.payload.value);
            if (!spawn)
                continue;
            // The event's typed `child_role` holds how the child was spawned (SubAgent, Leader,
            // Peer, Observer); `spawn_method` is a free label of the spawning path.
            index.emplace(spawn->child_task_id, SpawnEdge {
                                                    .parent_handle = *survey.handle,
                                                    .parent_task = survey.task,
                                                    .parent_agent_type = survey.agent_type,
                                                    .subagent = spawn->child_role == schema::ChildRole::SubAgent,
                                                });
        }
    }
    return index;
}

std::vector<DormantEntry> recover_dormant_sessions(std::span<const TaskLogSurvey> surveys, const LatestOrchestrators& latest,
                                                   const InFlightRecovery& in_flight, const ProjectIdSet& deleted)
{
    const auto index = index_spawn_parents(surveys);
    auto entries = first_pass(surveys, index, in_flight, deleted);
    anchor(entries, surveys, latest);
    observer_pass(entries, surveys, index, latest, in_flight, deleted);
    return entries;
}

std::vector<std::string> failed_turn_sessions(std::span<const TaskLogSurvey> surveys)
{
    std::vector<std::string> handles;
    for (const auto& survey : surveys) {
        bool failed = false;
        for (auto event = survey.events.rbegin(); event != survey.events.rend(); ++event) {
            const auto& value = event->payload.value;
            if (std::holds_alternative<schema::TurnFailed>(value)) {
                failed = true;
                break;
            }
            if (std::holds_alternative<schema::PromptReceived>(value) || std::holds_alternative<schema::RunFinished>(value))
                break;
        }
        if (!failed)
            continue;
        if (auto handle = first_scope_handle(survey))
            handles.push_back(std::move(*handle));
    }
    return handles;
}

std::vector<std::pair<std::string, std::vector<ParkedEscalation>>> collect_parked_escalations(std::span<const TaskLogSurvey> surveys)
{
    std::vector<std::pair<std::string, std::vector<ParkedEscalation>>> sessions;
    for (const auto& survey : surveys) {
        auto handle = first_scope_handle(survey);
        if (!handle)
            continue;
        std::map<zerudur_events::EventSeq, schema::EscalationParked> parked;
        for (const auto& event : survey.events) {
            if (const auto* escalation = std::get_if<schema::EscalationParked>(&event.payload.value))
                parked.insert_or_assign(event.seq, *escalation);
            else if (const auto* applied = std::get_if<schema::RulingApplied>(&event.payload.value))
                parked.erase(applied->ruling.escalation_seq);
        }
        if (parked.empty())
            continue;
        std::vector<ParkedEscalation> list;
        list.reserve(parked.size());
        for (auto& [seq, escalation] : parked)
            list.push_back(ParkedEscalation {.seq = seq, .escalation = std::move(escalation)});
        sessions.emplace_back(std::move(*handle), std::move(list));
    }
    return sessions;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
