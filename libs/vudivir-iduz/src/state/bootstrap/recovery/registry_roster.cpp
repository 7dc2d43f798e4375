#include "vudivir_iduz/state/bootstrap/recovery/registry_roster.h"

#include "zerudur_events/schema/prompt_source.h"

#include <algorithm>

namespace vudivir_iduz::state::bootstrap::recovery {

namespace schema = zerudur_events::schema;
namespace registry = zerudur_runtime::registry;

namespace {

std::string working_folder(const DormantEntry& entry, const registry::ProjectAuthority* projects)
{
    if (!entry.project || !projects)
        return {};
    auto project = projects->project(*entry.project);
    if (!project)
        return {};
    if (entry.binding)
        return (project->root / ".kestrovin" / "worktrees" / entry.binding->worktree_dir).string();
    return project->root.string();
}

} // namespace

RecoveredRoster registry_roster(const LatestOrchestrators& latest, std::span<const DormantEntry> dormant,
                                const InFlightRecovery& in_flight, const registry::ProjectAuthority* projects)
{
    RecoveredRoster roster;
    for (const auto& [project, orchestrator] : latest) {
        roster.orchestrators.push_back(registry::FoundOrchestrator {
            .project = project,
            .task = orchestrator.task,
            .awaiting_ruling = orchestrator.awaiting_operator,
        });
    }
    std::sort(roster.orchestrators.begin(), roster.orchestrators.end(),
              [](const auto& left, const auto& right) { return left.project < right.project; });

    for (const auto& entry : dormant) {
        registry::FoundSession found {
            .summary = registry::SessionSummary {
                .name = schema::derive_agent_handle(entry.handle),
                .handle = entry.handle,
                .parent = entry.parent_handle,
                .project = entry.project,
                .subagent = static_cast<std::uint8_t>(entry.subagent ? 1 : 0),
                .role = entry.agent_type < kOtherAgentType ? std::optional(static_cast<schema::AgentRole>(entry.agent_type))
                                                           : std::nullopt,
            },
            .working_folder = working_folder(entry, projects),
            .task = entry.task,
        };
        if (entry.in_flight_leader) {
            const auto& record = in_flight.records.at(entry.task);
            const bool unfinished = record.outcome == LeaderOutcome::Accepted || record.outcome == LeaderOutcome::Rejected ||
                                    record.outcome == LeaderOutcome::Unassigned;
            if (unfinished && record.workflow_id) {
                found.summary.workflow = record.workflow_id;
                found.rebind_owner = registry::RebindOwner {
                    .leader = entry.handle,
                    .workflow = *record.workflow_id,
                    .quarantine = record.outcome == LeaderOutcome::Accepted ? std::nullopt : record.rejection,
                    .project = entry.project,
                };
            }
        }
        roster.dormant.push_back(std::move(found));
    }
    return roster;
}

} // namespace vudivir_iduz::state::bootstrap::recovery
