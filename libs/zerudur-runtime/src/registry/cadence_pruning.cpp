#include "zerudur_runtime/registry/cadence_pruning.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/role_catalogue.h"

#include <algorithm>

namespace zerudur_runtime::registry {

std::vector<SessionHandle> prune_superseded_cadence_sessions(StandardCoordinatorRegistry& registry, std::string_view supervisor,
                                                             CadenceRole kind, const SessionHandle& standing)
{
    namespace schema = zerudur_events::schema;
    const auto role = kind == CadenceRole::Inspector ? schema::AgentRole::Inspector : schema::AgentRole::Tester;
    auto strays = registry.with_roster([&](Roster& roster) {
        std::vector<SessionHandle> found;
        for (const auto& [handle, dormant] : roster.dormant) {
            if (dormant.summary.role == role && dormant.summary.parent && *dormant.summary.parent == supervisor && handle != standing)
                found.push_back(handle);
        }
        std::sort(found.begin(), found.end());
        for (const auto& stray : found) {
            roster.dormant.erase(stray);
            roster.rebind_owners.erase(stray);
            roster.parked.erase(stray);
        }
        return found;
    });
    for (const auto& stray : strays) {
        platform::log::info("zerudur_runtime", "pruned a superseded cadence session parked beside the standing one",
                            {{"supervisor", std::string(supervisor)},
                             {"kind", std::string(factory::role_entry(role).label)},
                             {"stray", stray},
                             {"winner", standing}});
        registry.publish_roster_change(roster_change::Ended {stray});
    }
    return strays;
}

} // namespace zerudur_runtime::registry
