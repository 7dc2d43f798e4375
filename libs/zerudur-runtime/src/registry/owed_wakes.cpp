// Owed wakes: the settle of one debt, the re-drive of every debt when a fence lifts, and the rebind
// waits of the debts bound to a workflow rebind.
//
// A debt is paid exactly once. The settle runs under the roster lock and never waits: it discharges
// what needs no wake or can be woken at once, and hands back the debts whose wake must wait for a
// rebind. Those waits run without the lock, the first wait of each rebind on a task of its own,
// all at once; a later wait of the same rebind runs after them, so each rebind starts once per
// re-drive. A failed wait keeps its debt for the next re-drive.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/task.h"

#include <map>
#include <set>
#include <stdexcept>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::owed_wakes";

bool is_ending(const LiveEntry& entry)
{
    return entry.inbound_closed || entry.park_token.is_cancelled();
}

bool project_faulted(const Roster& roster, const std::optional<ProjectId>& project)
{
    return project && roster.project_faults.contains(*project);
}

std::string error_text(const StandUpError& error)
{
    return platform::render_chain(error.to_string(), error.cause);
}

} // namespace

void record_owed_wake(Roster& roster, const SessionHandle& handle, OwedBy by)
{
    if (roster.root_session == handle)
        return;
    roster.owed_wakes[handle] |= static_cast<std::uint8_t>(by);
}

OwedWakeSettle StandardCoordinatorRegistry::settle_owed_wake(Roster& roster, const SessionHandle& handle)
{
    if (!roster.owed_wakes.contains(handle))
        return owed_wake_settle::Untouched {};
    auto discharge = [&] {
        roster.owed_wakes.erase(handle);
        return owed_wake_settle::Discharged {};
    };

    if (auto live = roster.live.find(handle); live != roster.live.end()) {
        // A frozen session is woken by its ruling, not by a debt; an ending one is settled again
        // when its exit lands it in `dormant`.
        if (live->second.summary.frozen != 0)
            return discharge();
        if (is_ending(live->second))
            return owed_wake_settle::Untouched {};
        return discharge();
    }
    auto dormant = roster.dormant.find(handle);
    if (dormant == roster.dormant.end())
        return discharge();
    // Copied: a resume below takes the entry out.
    const auto summary = dormant->second.summary;
    if (summary.frozen != 0)
        return discharge();

    if (auto row = roster.rebind_owners.find(handle); row != roster.rebind_owners.end()) {
        if (row->second.quarantine)
            return discharge();
        if (project_faulted(roster, summary.project) || session_hold(roster, summary))
            return owed_wake_settle::Untouched {};
        auto target = rebind_target(roster, handle);
        if (!target)
            throw std::logic_error("the settle chose the bound arm, so the ownership map resolves the member's rebind target");
        return owed_wake_settle::Bound {RebindWake {handle, target->second, std::move(target->first)}};
    }

    if (summary.role == schema::AgentRole::Observer)
        return discharge();
    if (archived_root(roster, handle))
        return discharge();
    if (!summary.role && summary.subagent == 0)
        return discharge();
    if (project_faulted(roster, summary.project) || session_hold(roster, summary))
        return owed_wake_settle::Untouched {};
    auto resumed = resume_dormant(roster, handle);
    if (!resumed) {
        platform::log::warn(kLogTarget,
                            "resume owed this session a wake but it was refused; the debt is kept and the session stays "
                            "dormant and resumable",
                            {{"handle", handle}, {"error", error_text(resumed.error())}});
        return owed_wake_settle::Untouched {};
    }
    if (auto* bound = std::get_if<wake_outcome::RecoveryBound>(&*resumed))
        return owed_wake_settle::Bound {RebindWake {handle, bound->project, bound->workflow}};
    return discharge();
}

bool StandardCoordinatorRegistry::discharge_owed_wake(const SessionHandle& handle)
{
    return with_roster([&](Roster& roster) { return roster.owed_wakes.erase(handle) > 0; });
}

void StandardCoordinatorRegistry::redrive_owed_wakes()
{
    struct Settled {
        bool discharged = false;
        std::vector<RebindWake> bound;
    };
    auto settled = with_roster([&](Roster& roster) {
        Settled result;
        if (roster.owed_wakes.empty())
            return result;
        std::vector<SessionHandle> handles;
        handles.reserve(roster.owed_wakes.size());
        for (const auto& [handle, mark] : roster.owed_wakes)
            handles.push_back(handle);
        for (const auto& handle : handles) {
            auto verdict = settle_owed_wake(roster, handle);
            if (std::holds_alternative<owed_wake_settle::Discharged>(verdict))
                result.discharged = true;
            else if (auto* bound = std::get_if<owed_wake_settle::Bound>(&verdict))
                result.bound.push_back(std::move(bound->wake));
        }
        return result;
    });
    const bool waited = run_rebind_wakes(std::move(settled.bound));
    if (settled.discharged || waited)
        snapshot_owed_wakes();
}

bool StandardCoordinatorRegistry::run_rebind_wakes(std::vector<RebindWake> wakes)
{
    if (wakes.empty())
        return false;
    using RebindKey = std::pair<ProjectId, std::string>;
    std::vector<RebindWake> leading;
    std::vector<RebindWake> following;
    std::set<RebindKey> seen;
    for (auto& wake : wakes) {
        if (seen.insert({wake.project, wake.workflow}).second)
            leading.push_back(std::move(wake));
        else
            following.push_back(std::move(wake));
    }

    bool discharged = false;
    std::set<RebindKey> failed;
    auto settle = [&](const RebindWake& wake, const std::expected<void, StandUpError>& outcome) {
        if (outcome) {
            discharged = discharge_owed_wake(wake.handle) || discharged;
            return;
        }
        failed.insert({wake.project, wake.workflow});
        platform::log::warn(kLogTarget, "the owed rebind wake failed; the debt stays owed and the next re-drive retries it",
                            {{"handle", wake.handle}, {"error", error_text(outcome.error())}});
    };

    // Every leading wait on a task of its own, all joined before any outcome is read.
    const std::expected<void, StandUpError> not_run = std::unexpected(StandUpError::runtime("the rebind wait did not run"));
    std::vector<std::expected<void, StandUpError>> outcomes(leading.size(), not_run);
    {
        std::vector<platform::Task> waits;
        waits.reserve(leading.size());
        for (std::size_t index = 0; index < leading.size(); ++index) {
            waits.push_back(platform::Task::spawn("rebind-wake", [this, &leading, &outcomes, index](std::stop_token) {
                const auto& wake = leading[index];
                outcomes[index] = await_rebind(wake.project, wake.handle, wake.workflow, LookPastOperatorPause::No);
            }));
        }
        for (std::size_t index = 0; index < waits.size(); ++index) {
            if (auto joined = waits[index].join(); !joined)
                outcomes[index] = std::unexpected(StandUpError::runtime(joined.error().to_string()));
        }
    }
    for (std::size_t index = 0; index < leading.size(); ++index)
        settle(leading[index], outcomes[index]);

    for (const auto& wake : following) {
        if (failed.contains({wake.project, wake.workflow}))
            continue;
        settle(wake, await_rebind(wake.project, wake.handle, wake.workflow, LookPastOperatorPause::No));
    }
    return discharged;
}

} // namespace zerudur_runtime::registry
