// Archive and unarchive of an agent team: the reversible counterpart of despawn.
//
// Only team roots are stored in `archived`; every fence finds a member's root through
// `archived_root`. The decision is written to the global decision log before the roster changes
// (the boot replays those rows), and the archive lock, taken before the roster lock and held across
// that write, keeps an archive, an unarchive and a delivery's archive lift from interleaving.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_runtime/registry/admission.h"

namespace zerudur_runtime::registry {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::archive";

} // namespace

std::expected<void, StandUpError> StandardCoordinatorRegistry::archive_session(std::string_view handle_text)
{
    const SessionHandle handle(handle_text);
    struct Team {
        std::vector<SessionHandle> members;
        std::vector<ProjectId> projects;
        std::vector<std::pair<zerudur_core::ingress::StopSwitch, std::optional<platform::CancellationToken>>> signals;
    };
    std::optional<Team> team;
    {
        std::lock_guard archive(m_archive_lock);
        KV_TRY(with_roster([&](const Roster& roster) { return check_despawnable(roster, handle, ForArchive::Yes); }));
        KV_TRY(persist_archive_decision(handle, true));
        team = with_roster([&](Roster& roster) {
            Team taken {collect_subtree(roster, handle), scope_projects(roster, PauseScope::of_session(handle)), {}};
            for (const auto& member : taken.members)
                roster.archived.erase(member);
            roster.archived.insert(handle);
            for (const auto& member : taken.members) {
                auto live = roster.live.find(member);
                if (live == roster.live.end() || live->second.inbound_closed)
                    continue;
                std::optional<platform::CancellationToken> park;
                if (roster.root_session != member)
                    park = live->second.park_token;
                taken.signals.emplace_back(live->second.stop_switch, std::move(park));
            }
            (void)m_pause_changes.send(build_pause_decision_view(roster));
            return taken;
        });
        // Signalled before the archive lock goes, so an unarchive that follows finds every member
        // already told to park; cancelling runs callbacks, hence after the roster lock.
        for (auto& [stop, park] : team->signals)
            stop.fire_stop();
        for (auto& [stop, park] : team->signals) {
            if (park)
                park->cancel();
        }
    }
    platform::log::info(kLogTarget, "archived an agent team; its members park to their logs",
                        {{"handle", handle}, {"members", std::to_string(team->members.size())}});
    if (!team->members.empty())
        publish_roster_change(roster_change::ArchivedChanged {team->members, 1});
    for (const auto& project : team->projects)
        publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    return {};
}

std::expected<void, StandUpError> StandardCoordinatorRegistry::unarchive_session(std::string_view handle_text)
{
    const SessionHandle handle(handle_text);
    std::optional<UnarchivedTeam> team;
    {
        std::lock_guard archive(m_archive_lock);
        const bool stored = with_roster([&](const Roster& roster) { return roster.archived.contains(handle); });
        if (!stored) {
            return std::unexpected(StandUpError::runtime(
                "'" + handle + "' is not an archived session — if it is inside an archived team, unarchive that team's root instead"));
        }
        KV_TRY(persist_archive_decision(handle, false));
        team = with_roster([&](Roster& roster) { return unarchive_team(roster, handle); });
    }
    if (!team)
        return {};
    if (!team->members.empty())
        publish_roster_change(roster_change::ArchivedChanged {team->members, 0});
    drive_member_rebinds(wake_unarchived_team(team->members));
    for (const auto& project : team->projects)
        publish_project_change(ProjectChange {project, ProjectChangeKind::Changed});
    return {};
}

std::optional<StandardCoordinatorRegistry::UnarchivedTeam> StandardCoordinatorRegistry::unarchive_team(Roster& roster,
                                                                                                       const SessionHandle& root)
{
    if (roster.archived.erase(root) == 0)
        return std::nullopt;
    UnarchivedTeam team {collect_subtree(roster, root), scope_projects(roster, PauseScope::of_session(root))};
    (void)m_pause_changes.send(build_pause_decision_view(roster));
    return team;
}

std::vector<StandardCoordinatorRegistry::MemberRebind> StandardCoordinatorRegistry::wake_unarchived_team(
    const std::vector<SessionHandle>& members)
{
    std::vector<MemberRebind> rebinds;
    std::vector<std::pair<SessionHandle, std::string>> refused;
    with_roster([&](Roster& roster) {
        for (const auto& member : members) {
            if (!roster.dormant.contains(member))
                continue;
            auto outcome = resume_dormant(roster, member);
            if (!outcome)
                refused.emplace_back(member, platform::render_chain(outcome.error().to_string(), outcome.error().cause));
            else if (auto* bound = std::get_if<wake_outcome::RecoveryBound>(&*outcome))
                rebinds.push_back({member, std::move(bound->workflow), bound->project});
        }
    });
    for (auto& [member, error] : refused) {
        platform::log::warn(kLogTarget, "unarchived the team but one member could not be woken; it stays dormant and resumable",
                            {{"handle", member}, {"error", std::move(error)}});
    }
    return rebinds;
}

void StandardCoordinatorRegistry::drive_member_rebinds(const std::vector<MemberRebind>& rebinds)
{
    for (const auto& rebind : rebinds) {
        if (auto waited = await_rebind(rebind.project, rebind.handle, rebind.workflow, LookPastOperatorPause::Yes); !waited) {
            platform::log::warn(kLogTarget, "the unarchived workflow member's rebind wake failed; it stays dormant and resumable",
                                {{"handle", rebind.handle},
                                 {"error", platform::render_chain(waited.error().to_string(), waited.error().cause)}});
        }
    }
}

} // namespace zerudur_runtime::registry
