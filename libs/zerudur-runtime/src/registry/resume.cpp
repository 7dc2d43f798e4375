// Dormant session resume: the one step that turns a dormant entry back into a running session, and
// the lookups that tell whether a session's wake belongs to an Orchestrator-owned workflow rebind.
//
// `resume_dormant` runs entirely under the roster lock its caller holds; it never waits. Every
// refusal reads the entry where it lies and leaves it in `dormant`, so a later wake finds it again;
// only a successful re-assembly moves it to `live`, within the same holding of the lock.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace zerudur_runtime::registry {

namespace {
// A background subagent whose summary has no built-in role is a custom agent; the launcher rebuilds
// it from the identity on its log when it is handed this number (the factory's `kNoBuiltInRole`).
constexpr auto kCustomAgentRole = static_cast<zerudur_events::schema::AgentRole>(31);
} // namespace

namespace schema = zerudur_events::schema;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::resume";
constexpr std::string_view kEntryPresentRule = "the dormant entry is present (peeked above), lock held throughout";

const SessionSummary* dormant_first(const Roster& roster, const SessionHandle& handle)
{
    if (auto found = roster.dormant.find(handle); found != roster.dormant.end())
        return &found->second.summary;
    if (auto found = roster.live.find(handle); found != roster.live.end())
        return &found->second.summary;
    return nullptr;
}

bool is_ending(const LiveEntry& entry)
{
    return entry.inbound_closed || entry.park_token.is_cancelled();
}

StandUpError refused(std::string message)
{
    return StandUpError::runtime(std::move(message));
}

} // namespace

std::optional<SessionHandle> bound_leader(const Roster& roster, std::string_view handle)
{
    const SessionHandle own(handle);
    if (auto row = roster.rebind_owners.find(own); row != roster.rebind_owners.end())
        return row->second.leader;
    std::set<SessionHandle> visited;
    std::optional<SessionHandle> current = own;
    while (current && visited.insert(*current).second) {
        const auto* summary = dormant_first(roster, *current);
        if (!summary)
            return std::nullopt;
        if (summary->role == schema::AgentRole::Leader && summary->workflow) {
            if (roster.dormant.contains(*current))
                return current;
            if (auto live = roster.live.find(*current); live != roster.live.end() && is_ending(live->second))
                return current;
            return std::nullopt;
        }
        current = summary->parent;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, ProjectId>> rebind_target(const Roster& roster, std::string_view handle)
{
    auto named = [&](const SessionHandle& session) -> std::optional<std::pair<std::string, ProjectId>> {
        auto row = roster.rebind_owners.find(session);
        if (row == roster.rebind_owners.end() || row->second.workflow.empty() || !row->second.project)
            return std::nullopt;
        return std::pair {row->second.workflow, *row->second.project};
    };
    if (auto own = named(SessionHandle(handle)))
        return own;
    auto leader = bound_leader(roster, handle);
    if (!leader)
        return std::nullopt;
    if (auto row = named(*leader))
        return row;
    if (const auto* summary = summary_for(roster, *leader); summary && summary->workflow && summary->project)
        return std::pair {*summary->workflow, *summary->project};
    return std::nullopt;
}

std::vector<SessionHandle> collect_subtree(const Roster& roster, std::string_view root)
{
    std::map<SessionHandle, std::vector<SessionHandle>> children;
    auto note = [&](const SessionSummary& summary) {
        if (summary.parent)
            children[*summary.parent].push_back(summary.handle);
    };
    for (const auto& [handle, entry] : roster.live)
        note(entry.summary);
    for (const auto& [handle, entry] : roster.dormant) {
        if (!roster.live.contains(handle))
            note(entry.summary);
    }
    for (auto& [parent, list] : children)
        std::sort(list.begin(), list.end());
    std::vector<SessionHandle> members;
    std::set<SessionHandle> seen;
    std::vector<SessionHandle> stack {SessionHandle(root)};
    while (!stack.empty()) {
        auto current = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(current).second)
            continue;
        members.push_back(current);
        if (auto found = children.find(current); found != children.end()) {
            for (auto child = found->second.rbegin(); child != found->second.rend(); ++child)
                stack.push_back(*child);
        }
    }
    return members;
}

std::optional<SessionHandle> StandardCoordinatorRegistry::dormant_recipient(const Roster& roster, std::string_view handle) const
{
    return bound_leader(roster, handle);
}

std::optional<TaskId> StandardCoordinatorRegistry::dormant_leader_task(const ProjectId& project, std::string_view parent,
                                                                       std::string_view leader)
{
    return with_roster([&](const Roster& roster) -> std::optional<TaskId> {
        auto found = roster.dormant.find(SessionHandle(leader));
        if (found == roster.dormant.end())
            return std::nullopt;
        const auto& summary = found->second.summary;
        if (summary.role != schema::AgentRole::Leader || summary.frozen != 0 || summary.project != project ||
            summary.parent != std::optional<SessionHandle>(parent))
            return std::nullopt;
        // A live session below the Leader means its team is already running again.
        for (const auto& [handle, entry] : roster.live) {
            std::set<SessionHandle> visited;
            for (auto above = entry.summary.parent; above && visited.insert(*above).second;) {
                if (*above == leader)
                    return std::nullopt;
                const auto* next = summary_for(roster, *above);
                above = next ? next->parent : std::nullopt;
            }
        }
        return found->second.task;
    });
}

WakeOutcome StandardCoordinatorRegistry::respawn_dormant(Roster& roster, const SessionHandle& handle, const ProjectId& project,
                                                         const std::string& project_root)
{
    auto node = roster.dormant.extract(handle);
    if (node.empty())
        throw std::logic_error(std::string(kEntryPresentRule));
    auto entry = std::move(node.mapped());
    const auto role = entry.summary.role.value_or(schema::AgentRole::Implementer);
    SessionAssemblyContext context;
    context.tool_names = m_config.tool_names;
    context.working_folder = entry.working_folder;
    context.assembly_duration = m_config.assembly_duration;
    context.assembly_ratio = m_config.assembly_ratio;
    context.project_root = project_root;
    context.parent = entry.summary.parent;
    context.role = role;
    auto services = services_for_project(roster, project);
    if (role == schema::AgentRole::Observer) {
        context.group_anchor = entry.summary.parent;
    } else {
        context.mcp_manager = mcp_manager_for_project(roster, project);
        if (role != schema::AgentRole::Leader)
            context.group_anchor = entry.summary.parent;
    }
    start_session(roster, entry.summary, entry.working_folder, std::move(context), std::move(services),
                  StartMode::ContinueSession, entry.task,
                  [&](SessionLaunch launch) { return m_launcher->respawn_member(std::move(launch), project); });
    return wake_outcome::Resumed {handle};
}

std::expected<WakeOutcome, StandUpError> StandardCoordinatorRegistry::respawn_subagent(Roster& roster, const SessionHandle& handle)
{
    const auto& peeked = roster.dormant.at(handle);
    if (!peeked.summary.parent)
        return std::unexpected(refused("dormant subagent " + handle + " has no parent handle to rebuild its completion sink"));
    const auto parent = *peeked.summary.parent;
    auto parent_task = factory::session_uuid_from_handle(parent);
    if (!parent_task)
        return std::unexpected(refused("dormant subagent " + handle + "'s parent handle " + parent + " carries no task id"));
    std::optional<ProjectEntry> project_entry;
    std::shared_ptr<MachineCoordinator> machine;
    if (peeked.summary.project) {
        project_entry = KV_TRY(active_project(*peeked.summary.project));
    } else {
        machine = m_machine_coordinator.with_lock([](const auto& slot) { return slot; });
        if (!machine) {
            return std::unexpected(refused("dormant Tav-spawned subagent " + handle +
                                           " cannot resume: no machine coordinator is wired (the app boot never stood Tav up)"));
        }
    }

    auto node = roster.dormant.extract(handle);
    if (node.empty())
        throw std::logic_error(std::string(kEntryPresentRule));
    auto entry = std::move(node.mapped());
    SessionAssemblyContext context;
    context.tool_names = m_config.tool_names;
    context.working_folder = entry.working_folder;
    context.assembly_duration = m_config.assembly_duration;
    context.assembly_ratio = m_config.assembly_ratio;
    context.parent = entry.summary.parent;
    context.role = entry.summary.role.value_or(schema::AgentRole::Explorer);
    std::shared_ptr<ProjectServices> services;
    std::shared_ptr<const vaziror_ururu::mcp::McpManager> mcp;
    if (entry.summary.project) {
        services = services_for_project(roster, *entry.summary.project);
        mcp = mcp_manager_for_project(roster, *entry.summary.project);
        context.project_root = project_entry->root.string();
    } else {
        mcp = m_config.global_mcp_manager;
    }
    context.mcp_manager = mcp;
    auto parent_task_dir = zerudur_events::store::task_log_dir(m_data_dir, *parent_task);
    start_session(roster, entry.summary, entry.working_folder, std::move(context), std::move(services),
                  StartMode::ContinueSession, entry.task, [&](SessionLaunch launch) {
                      return m_launcher->respawn_background_subagent(SubagentRelaunch {
                          .launch = std::move(launch),
                          .role = entry.summary.role.value_or(kCustomAgentRole),
                          .parent_task_dir = parent_task_dir,
                          .mcp_manager = mcp,
                          .machine_coordinator = machine,
                      });
                  });
    return wake_outcome::Resumed {handle};
}

std::expected<WakeOutcome, StandUpError> StandardCoordinatorRegistry::resume_dormant(Roster& roster, std::string_view handle_text)
{
    const SessionHandle handle(handle_text);
    auto found = roster.dormant.find(handle);
    if (found == roster.dormant.end())
        return std::unexpected(refused("no dormant session under handle " + handle + " to wake"));
    // Copied: the branches below may take the entry out.
    const auto summary = found->second.summary;
    if (summary.frozen != 0) {
        return std::unexpected(refused("session " + handle +
                                       " is frozen awaiting an operator decision; resolve the escalation before waking it"));
    }
    if (auto row = roster.rebind_owners.find(handle); row != roster.rebind_owners.end() && row->second.quarantine) {
        return std::unexpected(refused("session " + handle + " belongs to Leader " + row->second.leader +
                                       " and cannot be woken: workflow recovery is quarantined: " + *row->second.quarantine));
    }
    if (auto target = rebind_target(roster, handle))
        return wake_outcome::RecoveryBound {std::move(target->first), target->second};
    if (summary.subagent != 0)
        return respawn_subagent(roster, handle);

    if (!summary.role) {
        return std::unexpected(refused("session " + handle +
                                       " is not wakeable through the registry; dormant Tav conversations are resumed by the "
                                       "app's conversation controller"));
    }
    switch (*summary.role) {
    case schema::AgentRole::Orchestrator: {
        if (!summary.project)
            return std::unexpected(refused("dormant Orchestrator " + handle + " has no project to resume into"));
        auto entry = KV_TRY(active_project(*summary.project));
        auto again = roster.dormant.find(handle);
        if (again == roster.dormant.end())
            throw std::logic_error("the dormant entry is present (peeked above) and the lock is held throughout");
        return wake_outcome::Resumed {resume_orchestrator(roster, *summary.project, entry, again->second.task)};
    }
    case schema::AgentRole::Leader: {
        if (summary.workflow) {
            return std::unexpected(refused("Leader " + handle + " is bound to unfinished workflow `" + *summary.workflow +
                                           "`; a generic wake cannot re-establish its workflow engine, resume the workflow "
                                           "through its Orchestrator"));
        }
        if (!summary.project)
            return std::unexpected(refused("dormant Leader " + handle + " has no project to resume into"));
        auto entry = KV_TRY(active_project(*summary.project));
        return respawn_dormant(roster, handle, *summary.project, entry.root.string());
    }
    case schema::AgentRole::Observer: {
        if (!summary.project)
            return std::unexpected(refused("dormant observer " + handle + " has no project to resume into"));
        if (!summary.parent)
            return std::unexpected(refused("dormant observer " + handle + " has no group anchor to re-home under"));
        auto entry = KV_TRY(active_project(*summary.project));
        return respawn_dormant(roster, handle, *summary.project, entry.root.string());
    }
    default: {
        if (!summary.project)
            return std::unexpected(refused("dormant peer " + handle + " has no project to resume into"));
        if (!summary.parent)
            return std::unexpected(refused("dormant peer " + handle + " has no parent handle to re-home its observer group"));
        auto entry = KV_TRY(active_project(*summary.project));
        return respawn_dormant(roster, handle, *summary.project, entry.root.string());
    }
    }
}

} // namespace zerudur_runtime::registry
