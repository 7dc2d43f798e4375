// Removing sessions from the roster: the operator's despawn of a subtree, a supervisor's despawn of
// its own child, the eviction of a project's sessions, and the data purge of a deleted project.
//
// The three removals share one routine and change every table within one holding of the roster lock,
// so nobody sees half a subtree gone. They never wait on a session: a live session's token is
// cancelled and its run ends on its own at its next check. Everything that could run somebody else's
// code or block (cancel callbacks, the joins hidden in dropped task and job handles, a project's log
// writer) happens after the lock is released. The event logs of removed sessions are never touched
// here; only the purge of a deleted project removes logs, after its memory is gone.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

#include <algorithm>
#include <limits>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
namespace store = zerudur_events::store;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::despawn";
constexpr std::string_view kSessionScopeKind = "session.scope";

// What one holding of the roster lock leaves for after its release.
struct Released {
    std::vector<platform::CancellationToken> tokens {};
    // Dropped without the lock: a live entry's inbound sender closes its queue then.
    std::vector<LiveEntry> entries {};
    // Dropped without the lock: the last handle of a lifecycle log's writer waits for its thread.
    std::vector<std::shared_ptr<ProjectServices>> services {};
    std::vector<PauseDecisionView> pause_views {};
    // Join handles of tasks that had already ended, pruned from the registry's `tasks`; dropped
    // without the lock (their joins return at once).
    std::vector<platform::Task> finished_tasks {};
};

// Where the run task of a removed live session goes.
enum class RunTaskTo : std::uint8_t { RegistryTasks, Caller };

std::string_view verb_word(ForArchive for_archive)
{
    return for_archive == ForArchive::Yes ? "archived" : "despawned";
}

bool mode_covers(ChildDespawnMode mode, schema::AgentRole role)
{
    using schema::AgentRole;
    switch (mode) {
    case ChildDespawnMode::WorkerRoles:
        switch (role) {
        case AgentRole::Designer:
        case AgentRole::Planner:
        case AgentRole::Implementer:
        case AgentRole::Auditor:
        case AgentRole::Inspector:
        case AgentRole::Tester:
        case AgentRole::Documenter:
        case AgentRole::UiDesigner:
        case AgentRole::Observer:
            return true;
        default:
            return false;
        }
    case ChildDespawnMode::OversightRoles:
        return role == AgentRole::Inspector || role == AgentRole::Tester || role == AgentRole::Observer ||
               role == AgentRole::AllRounder;
    case ChildDespawnMode::Teardown:
        return true;
    }
    return false;
}

// Drops the project's binding: its Orchestrator entry, its holds and its services. Locked.
void unbind_project(Roster& roster, const ProjectId& project, Released& after)
{
    roster.orchestrators.erase(project);
    clear_project_holds(roster, project);
    if (auto services = roster.projects.find(project); services != roster.projects.end()) {
        after.services.push_back(std::move(services->second));
        roster.projects.erase(services);
    }
    after.pause_views.push_back(build_pause_decision_view(roster));
}

std::optional<ProjectId> project_orchestrated_by(const Roster& roster, const SessionHandle& handle)
{
    for (const auto& [project, orchestrator] : roster.orchestrators) {
        if (orchestrator == handle)
            return project;
    }
    return std::nullopt;
}

} // namespace

// ---- Refusals.

std::expected<void, StandUpError> check_despawnable(const Roster& roster, std::string_view handle, ForArchive for_archive)
{
    const auto* summary = summary_for(roster, handle);
    if (summary == nullptr)
        return std::unexpected(StandUpError::no_such_session(std::string(handle)));

    const auto verb = std::string(verb_word(for_archive));
    const std::string_view action = for_archive == ForArchive::Yes ? "archive" : "despawn";
    if (!summary->role) {
        if (!summary->project)
            return std::unexpected(StandUpError::runtime("a Tav conversation is resident and cannot be " + verb));
    } else if (*summary->role == schema::AgentRole::Observer) {
        return std::unexpected(StandUpError::runtime("the task observer is " + verb + " with its group anchor — " +
                                                     std::string(action) + " the anchor instead"));
    } else if (*summary->role == schema::AgentRole::Tester) {
        return std::unexpected(StandUpError::runtime(
            "a tester belongs to its checkout's cadence: the next tick stands another up when one is gone"));
    } else if (*summary->role == schema::AgentRole::Inspector) {
        return std::unexpected(StandUpError::runtime("an inspector belongs to the oversight cadence: it ends with its "
                                                     "inspection, and the next tick stands another up when one is gone"));
    }
    if (for_archive == ForArchive::No)
        return {};

    if (summary->role == schema::AgentRole::Orchestrator) {
        return std::unexpected(StandUpError::runtime("an orchestrator is a project's spine and the next message to that "
                                                     "project would mint a fresh one — archive the project instead"));
    }
    const std::string quoted = "'" + std::string(handle);
    if (auto root = archived_root(roster, handle)) {
        if (*root == handle)
            return std::unexpected(StandUpError::runtime(quoted + "' is already archived"));
        return std::unexpected(StandUpError::runtime(quoted + "' is already archived with '" + *root + "' — unarchive '" +
                                                     *root + "' first if you want to put this one away on its own"));
    }
    for (const auto& member : collect_subtree(roster, handle)) {
        const auto* member_summary = summary_for(roster, member);
        if (member_summary != nullptr && member_summary->frozen != 0) {
            return std::unexpected(StandUpError::runtime(
                "'" + member +
                "' is waiting on your decision for an escalation — resolve it (Proceed/Abort) before archiving, or it "
                "would be hidden while still holding the run"));
        }
    }
    return {};
}

// ---- The shared removal routine; every step runs on the locked roster.

namespace {

class Removal {
public:
    Removal(Roster& roster, StandardCoordinatorRegistry& registry, RunTaskTo run_task_to)
        : m_roster(roster)
        , m_registry(registry)
        , m_run_task_to(run_task_to)
    {
    }

    // Takes one session out of every table and announces that it ended.
    void remove_session(const SessionHandle& handle)
    {
        if (auto node = m_roster.live.extract(handle); !node.empty()) {
            auto entry = std::move(node.mapped());
            after.tokens.push_back(entry.session_token);
            // Without the prune, `tasks` would keep every despawned session's ended task until the
            // next session exit or the shutdown.
            auto finished = take_finished_tasks(m_roster);
            std::move(finished.begin(), finished.end(), std::back_inserter(after.finished_tasks));
            // Stopping only signals the companions; their handles join the registry's own tasks so
            // that nobody here waits for them.
            for (auto* companion : {&entry.companion_a, &entry.companion_b}) {
                if (*companion) {
                    (*companion)->request_stop();
                    m_roster.tasks.push_back(std::move(**companion));
                    companion->reset();
                }
            }
            if (entry.run_task) {
                if (m_run_task_to == RunTaskTo::Caller)
                    run_tasks.push_back(std::move(*entry.run_task));
                else
                    m_roster.tasks.push_back(std::move(*entry.run_task));
                entry.run_task.reset();
            }
            // The entry, its inbound sender among it, goes once the lock is released: the queue
            // closes then.
            after.entries.push_back(std::move(entry));
        } else {
            // A dormant session leaves without its log being opened.
            m_roster.dormant.erase(handle);
        }
        m_roster.rebind_owners.erase(handle);
        m_roster.parked.erase(handle);
        m_roster.owed_wakes.erase(handle);
        m_registry.publish_roster_change(roster_change::Ended {handle});
    }

    // Removes the subtree in order; the Orchestrator among it unbinds its project first.
    void remove_subtree(const std::vector<SessionHandle>& subtree)
    {
        for (const auto& member : subtree) {
            if (auto project = project_orchestrated_by(m_roster, member))
                unbind_project(m_roster, *project, after);
            remove_session(member);
        }
    }

    Released after {};
    std::vector<platform::Task> run_tasks {};

private:
    Roster& m_roster;
    StandardCoordinatorRegistry& m_registry;
    RunTaskTo m_run_task_to;
};

// Runs once the roster lock is released: cancel callbacks run here, and the dropped entries and
// services may join threads.
void finish_removal(Released after, platform::BroadcastSender<PauseDecisionView>& pause_changes)
{
    for (auto& token : after.tokens)
        token.cancel();
    for (auto& view : after.pause_views)
        (void)pause_changes.send(std::move(view));
    after.entries.clear();
    after.services.clear();
    after.finished_tasks.clear();
}

} // namespace

std::expected<void, StandUpError> StandardCoordinatorRegistry::despawn_subtree(std::string_view handle)
{
    auto removed = with_roster([&](Roster& roster) -> std::expected<std::pair<Released, std::size_t>, StandUpError> {
        KV_TRY(check_despawnable(roster, handle, ForArchive::No));
        const auto subtree = collect_subtree(roster, handle);
        Removal removal(roster, *this, RunTaskTo::RegistryTasks);
        removal.remove_subtree(subtree);
        return std::pair {std::move(removal.after), subtree.size()};
    });
    if (!removed)
        return std::unexpected(std::move(removed).error());
    finish_removal(std::move(removed->first), m_pause_changes);
    platform::log::info(kLogTarget, "despawned an agent and its subtree (logs preserved)",
                        {{"handle", handle}, {"cascade", removed->second}});
    return {};
}

ChildDespawnOutcome StandardCoordinatorRegistry::despawn_child(const SessionHandle& supervisor, std::string_view child,
                                                               ChildDespawnMode mode)
{
    Released after;
    auto outcome = with_roster([&](Roster& roster) -> ChildDespawnOutcome {
        const child_despawn_outcome::NotAChild not_a_child {SessionHandle(child)};
        const auto* summary = summary_for(roster, child);
        if (summary == nullptr || summary->parent != supervisor)
            return not_a_child;
        // The root assistant's session has no role, so no mode but a teardown covers it.
        if (mode != ChildDespawnMode::Teardown && (!summary->role || !mode_covers(mode, *summary->role)))
            return not_a_child;
        if (auto refused = check_despawnable(roster, child, ForArchive::No); !refused) {
            if (refused.error().kind == StandUpErrorKind::NoSuchSession)
                return not_a_child;
            return child_despawn_outcome::DespawnFailed {refused.error().to_string()};
        }
        Removal removal(roster, *this, RunTaskTo::RegistryTasks);
        removal.remove_subtree(collect_subtree(roster, child));
        after = std::move(removal.after);
        return child_despawn_outcome::Despawned {};
    });
    finish_removal(std::move(after), m_pause_changes);
    return outcome;
}

std::vector<platform::Task> StandardCoordinatorRegistry::evict_project_sessions(const ProjectId& project)
{
    auto [after, run_tasks] = with_roster([&](Roster& roster) {
        std::vector<SessionHandle> handles;
        for (const auto& [handle, entry] : roster.live) {
            if (entry.summary.project == project)
                handles.push_back(handle);
        }
        for (const auto& [handle, entry] : roster.dormant) {
            if (entry.summary.project == project && !roster.live.contains(handle))
                handles.push_back(handle);
        }
        if (auto orchestrator = roster.orchestrators.find(project); orchestrator != roster.orchestrators.end()) {
            if (std::find(handles.begin(), handles.end(), orchestrator->second) == handles.end())
                handles.push_back(orchestrator->second);
        }
        Removal removal(roster, *this, RunTaskTo::Caller);
        for (const auto& handle : handles)
            removal.remove_session(handle);
        unbind_project(roster, project, removal.after);
        return std::pair {std::move(removal.after), std::move(removal.run_tasks)};
    });
    finish_removal(std::move(after), m_pause_changes);
    return std::move(run_tasks);
}

ChildDespawnOutcome ChildDespawnCapability::despawn_child(std::string_view child) const
{
    auto registry = m_registry.lock();
    if (!registry)
        return child_despawn_outcome::NotAChild {SessionHandle(child)};
    return registry->despawn_child(m_supervisor, child, m_mode);
}

// ---- The purge of a deleted project.

namespace {

// Whether the log's first `session.scope` that states a project names this one. Our writer always
// states the field (null for none), so the decoded form cannot tell a missing field from "no
// project": the first event decides. None when the log could not be opened or read (it is kept).
std::optional<bool> log_bound_to(const std::filesystem::path& path, const ProjectId& project)
{
    auto reader = zerudur_events::reader::EventReader::open(path);
    if (!reader) {
        platform::log::warn(kLogTarget, "delete purge: skipping a task log it could not open",
                            {{"path", path}, {"error", reader.error().to_string()}});
        return std::nullopt;
    }
    auto scopes = reader->of_kind_in_range(kSessionScopeKind, std::numeric_limits<zerudur_events::EventSeq>::min(),
                                           std::numeric_limits<zerudur_events::EventSeq>::max());
    if (!scopes) {
        platform::log::warn(kLogTarget, "delete purge: skipping a task log it could not read",
                            {{"path", path}, {"error", scopes.error().to_string()}});
        return std::nullopt;
    }
    for (const auto& event : *scopes) {
        if (const auto* scope = std::get_if<schema::SessionScope>(&event.payload.value))
            return scope->project_id == project;
    }
    return false;
}

} // namespace

std::expected<std::uint64_t, StandUpError> purge_deleted_project(const std::filesystem::path& data_dir, ProjectMemoryPurge& memory,
                                                                 const ProjectId& project)
{
    auto logs = store::list_task_event_logs(data_dir);
    if (!logs) {
        platform::log::error(kLogTarget,
                             "delete purge: could not enumerate the task-log store; aborting the delete before any data "
                             "is removed so a retry can complete it with logs and index intact",
                             {{"project", project.to_string()}, {"error", logs.error().to_string()}});
        return std::unexpected(StandUpError::runtime("delete purge: enumerate task logs: " + logs.error().to_string(),
                                                     platform::as_cause(logs.error())));
    }

    std::vector<std::filesystem::path> bound_folders;
    std::vector<std::string> bound_sessions;
    for (const auto& path : *logs) {
        const auto bound = log_bound_to(path, project);
        if (!bound || !*bound)
            continue;
        // Only a folder named exactly by its task id is removed: the listing takes any "task-" name,
        // and a folder named otherwise is not one the store made, whatever its log says.
        auto folder = path.parent_path();
        auto task = store::parse_task_dir_name(folder.filename().string());
        if (!task || folder.filename() != store::LogScope::task(*task).dir_name()) {
            platform::log::warn(kLogTarget, "delete purge: leaving a bound log whose folder is not named by its task id",
                                {{"path", folder}});
            continue;
        }
        bound_sessions.push_back(task->to_string());
        bound_folders.push_back(std::move(folder));
    }

    // The memory goes first: if it cannot, every log stays, and a retry finds the same logs again.
    if (auto purged = memory.purge_project_memories(project_memory_scope(project), bound_sessions); !purged) {
        platform::log::error(kLogTarget,
                             "delete purge: memory purge failed; aborting before any log is removed and before the index "
                             "entry is dropped, so a retry can still complete the delete",
                             {{"project", project.to_string()}, {"error", purged.error()}});
        return std::unexpected(StandUpError::runtime("delete purge: memory purge: " + purged.error()));
    }

    std::uint64_t leftovers = 0;
    for (const auto& folder : bound_folders) {
        if (auto removed = store::remove_dir_all_retrying(folder); !removed) {
            platform::log::warn(kLogTarget, "delete purge: failed to remove a bound task log dir",
                                {{"path", folder}, {"error", removed.error().to_string()}});
            ++leftovers;
        }
    }
    return leftovers;
}

} // namespace zerudur_runtime::registry
