#include "zerudur_runtime/registry/admission.h"

namespace zerudur_runtime::registry {

AdmissionVerdict admission_check(const Roster& roster, const ProjectId& project, const PauseScope& scope,
                                 LookPastOperatorPause look_past)
{
    if (auto hold = hold_for(roster, scope)) {
        if (!hold->is_operator_pause() || look_past == LookPastOperatorPause::No)
            return verdict::Held {*hold};
        // Behind the operator's own pause there may still be a hold the operator's message must
        // respect: budgets and credits first, then maintenance, narrowest scope first.
        const auto chain = scope_chain(roster, scope);
        for (const auto* table : {&roster.holds, &roster.maintenance_holds}) {
            for (const auto& link : chain) {
                if (auto other = table->find(link); other != table->end())
                    return verdict::Held {other->second.kind};
            }
        }
    }
    if (auto fault = roster.project_faults.find(project); fault != roster.project_faults.end())
        return verdict::Faulted {fault->second};
    if (scope.kind == PauseScope::Kind::Session) {
        if (const auto* summary = summary_for(roster, *scope.session); summary != nullptr && summary->frozen != 0)
            return verdict::Frozen {*scope.session};
    }
    return verdict::Admitted {};
}

std::optional<HoldKind> session_hold(const Roster& roster, const SessionSummary& session)
{
    return hold_for(roster, PauseScope::of_session(session.handle));
}

std::vector<ProjectId> scope_projects(const Roster& roster, const PauseScope& scope)
{
    switch (scope.kind) {
    case PauseScope::Kind::Global: {
        std::vector<ProjectId> projects;
        for (const auto& [project, handle] : roster.orchestrators)
            projects.push_back(project);
        return projects;
    }
    case PauseScope::Kind::Project:
    case PauseScope::Kind::Workflow:
        return {*scope.project};
    case PauseScope::Kind::Session:
        if (const auto* summary = summary_for(roster, *scope.session); summary != nullptr && summary->project)
            return {*summary->project};
        return {};
    }
    return {};
}

void close_over_live_descendants(const Roster& roster, std::set<SessionHandle>& handles)
{
    while (true) {
        std::vector<SessionHandle> joined;
        for (const auto& [handle, entry] : roster.live) {
            if (!handles.contains(handle) && entry.summary.parent && handles.contains(*entry.summary.parent))
                joined.push_back(handle);
        }
        if (joined.empty())
            return;
        handles.insert(joined.begin(), joined.end());
    }
}

std::set<SessionHandle> workflow_members(const Roster& roster, const ProjectId& project, const PauseScope& workflow)
{
    std::set<SessionHandle> members;
    for (const auto& [handle, entry] : roster.live) {
        if (entry.summary.project == project && entry.summary.workflow && entry.summary.workflow == workflow.workflow)
            members.insert(handle);
    }
    close_over_live_descendants(roster, members);
    return members;
}

std::vector<std::pair<SessionHandle, platform::CancellationToken>> scope_park_targets(const Roster& roster, const PauseScope& scope)
{
    std::set<SessionHandle> candidates;
    switch (scope.kind) {
    case PauseScope::Kind::Global:
        for (const auto& [handle, entry] : roster.live)
            candidates.insert(handle);
        break;
    case PauseScope::Kind::Project:
        for (const auto& [handle, entry] : roster.live) {
            if (entry.summary.project == scope.project)
                candidates.insert(handle);
        }
        break;
    case PauseScope::Kind::Workflow:
        candidates = workflow_members(roster, *scope.project, scope);
        break;
    case PauseScope::Kind::Session:
        // The callers of a session scope take the session itself.
        return {};
    }
    std::vector<std::pair<SessionHandle, platform::CancellationToken>> targets;
    for (const auto& [handle, entry] : roster.live) {
        if (candidates.contains(handle) && entry.summary.frozen == 0 && !entry.inbound_closed)
            targets.emplace_back(handle, entry.park_token);
    }
    return targets;
}

} // namespace zerudur_runtime::registry
