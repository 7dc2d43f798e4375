// Root-assistant sessions in the roster, the operator's stop of a live session, and two small
// queries about one session.
//
// The root assistant's conversations are started by the host's conversation runs, not by a stand-up
// of the registry, so they arrive here already running. Every table change happens in one holding
// of the roster lock; join handles of replaced entries are kept for a later join (dropping one would
// wait for its task under the lock), and the stop switch is fired only after the lock is released.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"

namespace zerudur_runtime::registry {

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::root_session";
constexpr std::string_view kRootAssistantName = "Tav";

} // namespace

void StandardCoordinatorRegistry::register_live_session(RootSessionRegistration registration)
{
    const bool canonical = registration.conversation == RootConversation::Canonical;
    with_roster([&](Roster& roster) {
        // A conversation that is live again is no longer parked.
        roster.dormant.erase(registration.handle);
        SessionSummary summary {.name = std::string(kRootAssistantName), .handle = registration.handle};
        LiveEntry entry {
            .working_folder = {},
            .summary = summary,
            .inbound = std::move(registration.inbound),
            .session_token = std::move(registration.session_token),
            .run_task = std::move(registration.run_task),
            .ingress_shared = std::move(registration.ingress_shared),
            .ingress_token = std::move(registration.ingress_token),
            .park_token = std::move(registration.park_token),
            .stop_switch = std::move(registration.stop_switch),
        };
        admit_live(roster, std::move(entry));
        if (canonical)
            roster.root_session = registration.handle;
    });
    platform::log::info(kLogTarget, "registered a root-assistant session",
                        {{"session_id", registration.handle}, {"canonical", canonical ? "true" : "false"}});
}

std::expected<void, RegistryError> StandardCoordinatorRegistry::stop_session(std::string_view handle)
{
    auto stop_switch = with_roster([&](const Roster& roster) -> std::optional<zerudur_core::ingress::StopSwitch> {
        auto live = roster.live.find(SessionHandle(handle));
        if (live == roster.live.end())
            return std::nullopt;
        return live->second.stop_switch;
    });
    if (!stop_switch)
        return std::unexpected(RegistryError::no_such_session(SessionHandle(handle)));
    // Fired without the lock: the cancelled run reports its exit through `on_session_exit`, which
    // takes the lock itself.
    stop_switch->fire_stop();
    return {};
}

SessionState StandardCoordinatorRegistry::session_state(std::string_view handle)
{
    return with_roster([&](const Roster& roster) {
        const SessionHandle key(handle);
        if (roster.live.contains(key))
            return SessionState::Live;
        auto dormant = roster.dormant.find(key);
        if (dormant == roster.dormant.end())
            return SessionState::Unknown;
        const auto& summary = dormant->second.summary;
        if (summary.role == zerudur_events::schema::AgentRole::Orchestrator && summary.project
            && roster.project_faults.contains(*summary.project))
            return SessionState::FaultedOrchestrator;
        return SessionState::Dormant;
    });
}

std::optional<RebindOwner> StandardCoordinatorRegistry::rebind_owner_of(std::string_view handle)
{
    return with_roster([&](const Roster& roster) -> std::optional<RebindOwner> {
        auto row = roster.rebind_owners.find(SessionHandle(handle));
        if (row == roster.rebind_owners.end())
            return std::nullopt;
        return row->second;
    });
}

} // namespace zerudur_runtime::registry
