// Hibernation, conversation tear-down, the shutdown drain and the small upkeep operations that keep
// the roster consistent with the tasks around it.
//
// Parking is cooperative: these operations only cancel tokens. A session notices its park token at
// its next boundary, writes what it must to its log, ends its run and reports `Parked` through
// `on_session_exit`, which moves it to `dormant`. Tokens are cancelled, stop switches fired and join
// handles dropped only after the roster lock is released: cancelling runs the tokens' callbacks and
// dropping a handle joins its thread, and neither may happen under the lock.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"

#include <algorithm>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::hibernation";

// A root-assistant conversation: no role, no project and no supervising session.
bool is_conversation(const SessionSummary& summary)
{
    return !summary.role && !summary.project && !summary.parent;
}

} // namespace

std::vector<platform::Task> take_finished_tasks(Roster& roster)
{
    std::vector<platform::Task> finished;
    auto still_running = std::stable_partition(roster.tasks.begin(), roster.tasks.end(),
                                               [](const platform::Task& task) { return !task.is_finished(); });
    std::move(still_running, roster.tasks.end(), std::back_inserter(finished));
    roster.tasks.erase(still_running, roster.tasks.end());
    return finished;
}

bool SessionDrain::finished() const
{
    return std::ranges::all_of(m_tasks, [](const platform::Task& task) { return task.is_finished(); });
}

bool SessionDrain::wait_until(std::chrono::steady_clock::time_point deadline) const
{
    for (const auto& task : m_tasks) {
        if (!task.wait_finished_until(deadline))
            // The deadline passed while this task ran; a drain that ended at that same instant still
            // counts as finished.
            return finished();
    }
    return true;
}

std::uint64_t StandardCoordinatorRegistry::hibernate_idle_subtrees()
{
    const auto threshold = hibernate_idle_threshold();
    if (!threshold)
        return 0;
    auto tokens = with_roster([&](const Roster& roster) {
        // A project with a running Leader is never hibernated: its workflow is at work even while the
        // Orchestrator waits.
        std::set<ProjectId> busy;
        for (const auto& [handle, entry] : roster.live) {
            if (entry.summary.role == schema::AgentRole::Leader && entry.summary.project && !entry.inbound_closed)
                busy.insert(*entry.summary.project);
        }
        std::vector<platform::CancellationToken> park;
        for (const auto& [project, orchestrator] : roster.orchestrators) {
            auto live = roster.live.find(orchestrator);
            if (live == roster.live.end() || !live->second.ingress_shared)
                continue;
            const auto idle = live->second.ingress_shared->idle_for();
            if (!idle || *idle < *threshold)
                continue;
            if (busy.contains(project))
                continue;
            park.push_back(live->second.park_token);
        }
        return park;
    });
    for (auto& token : tokens)
        token.cancel();
    if (!tokens.empty())
        platform::log::info(kLogTarget, "hibernated idle project subtrees to their logs", {{"count", std::to_string(tokens.size())}});
    return tokens.size();
}

void StandardCoordinatorRegistry::tear_down_conversation(std::string_view handle)
{
    struct Removed {
        std::optional<LiveEntry> entry;
        std::vector<platform::Task> finished;
    };
    auto removed = with_roster([&](Roster& roster) -> Removed {
        Removed result;
        const auto* summary = summary_for(roster, handle);
        if (summary == nullptr || !is_conversation(*summary))
            return result;
        // The resident conversation is the operator's canonical one; deleting another conversation
        // never takes it down.
        if (roster.root_session == handle)
            return result;
        if (auto node = roster.live.extract(SessionHandle(handle)); !node.empty()) {
            auto entry = std::move(node.mapped());
            for (auto* companion : {&entry.companion_a, &entry.companion_b}) {
                if (*companion) {
                    (*companion)->request_stop();
                    roster.tasks.push_back(std::move(**companion));
                    companion->reset();
                }
            }
            result.finished = take_finished_tasks(roster);
            if (entry.run_task) {
                roster.tasks.push_back(std::move(*entry.run_task));
                entry.run_task.reset();
            }
            result.entry = std::move(entry);
        } else {
            roster.dormant.erase(SessionHandle(handle));
        }
        roster.parked.erase(SessionHandle(handle));
        publish_roster_change(roster_change::Ended {SessionHandle(handle)});
        return result;
    });
    // The run ends at its next check of the session token; its inbound queue closes as the entry goes.
    if (removed.entry)
        removed.entry->session_token.cancel();
}

std::vector<platform::Task> StandardCoordinatorRegistry::drain_live_sessions()
{
    m_shutting_down.store(true);
    struct Taken {
        std::vector<std::pair<SessionHandle, LiveEntry>> live;
        std::vector<platform::Task> tasks;
    };
    auto taken = with_roster([](Roster& roster) {
        Taken result;
        result.live.reserve(roster.live.size());
        for (auto& [handle, entry] : roster.live)
            result.live.emplace_back(handle, std::move(entry));
        roster.live.clear();
        result.tasks = std::move(roster.tasks);
        roster.tasks.clear();
        // Replaced entries' tasks were told to stop when they were replaced; they are the registry's
        // own tasks as much as the ended sessions' are.
        std::move(roster.superseded_tasks.begin(), roster.superseded_tasks.end(), std::back_inserter(result.tasks));
        roster.superseded_tasks.clear();
        roster.root_session.reset();
        return result;
    });
    std::vector<platform::Task> handles;
    for (auto& [handle, entry] : taken.live) {
        entry.park_token.cancel();
        entry.stop_switch.fire_stop();
        entry.ingress_token.cancel();
        for (auto* companion : {&entry.companion_a, &entry.companion_b}) {
            if (*companion) {
                (*companion)->request_stop();
                handles.push_back(std::move(**companion));
                companion->reset();
            }
        }
        // The run task is not stopped by force: it ends by itself once its tokens are cancelled.
        if (entry.run_task) {
            handles.push_back(std::move(*entry.run_task));
            entry.run_task.reset();
        }
    }
    // The entries go here: their inbound senders close the queues.
    taken.live.clear();
    std::move(taken.tasks.begin(), taken.tasks.end(), std::back_inserter(handles));
    return handles;
}

SessionDrain StandardCoordinatorRegistry::drain_sessions()
{
    return SessionDrain(drain_live_sessions());
}

void StandardCoordinatorRegistry::shutdown_now()
{
    auto handles = drain_live_sessions();
    // Nothing waits for them here; the owner's release joins them with everything else it holds.
    with_roster([&](Roster& roster) {
        std::move(handles.begin(), handles.end(), std::back_inserter(roster.superseded_tasks));
    });
}

void StandardCoordinatorRegistry::announce_unarchived(const std::vector<SessionHandle>& handles)
{
    if (handles.empty())
        return;
    publish_roster_change(roster_change::ArchivedChanged {handles, 0});
}

void StandardCoordinatorRegistry::release_leader_bindings(std::string_view leader)
{
    const bool debt_removed = with_roster([&](Roster& roster) {
        std::vector<SessionHandle> bound;
        for (const auto& [member, owner] : roster.rebind_owners) {
            if (owner.leader == leader)
                bound.push_back(member);
        }
        if (bound.empty())
            return false;
        bool removed = false;
        for (const auto& member : bound) {
            roster.rebind_owners.erase(member);
            removed = roster.owed_wakes.erase(member) > 0 || removed;
        }
        publish_roster_change(roster_change::BindingsReleased {SessionHandle(leader)});
        return removed;
    });
    if (debt_removed)
        snapshot_owed_wakes();
}

} // namespace zerudur_runtime::registry
