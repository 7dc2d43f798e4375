#include "vudivir_iduz/host_policy/session_permission.h"

#include <set>

namespace vudivir_iduz::host_policy {

SupervisionRoster supervision_roster(const std::vector<zerudur_runtime::registry::SessionSummary>& sessions)
{
    SupervisionRoster roster;
    for (const auto& session : sessions)
        roster.emplace(session.handle, session.parent);
    return roster;
}

std::optional<zerudur_events::schema::PermissionMode> effective_session_permission_mode(const SessionPostures& postures,
                                                                                        const std::string& handle,
                                                                                        const SupervisionRoster& roster)
{
    if (postures.empty())
        return std::nullopt;
    if (auto own = postures.find(handle); own != postures.end())
        return own->second.mode;
    std::set<std::string> visited {handle};
    std::string current = handle;
    while (true) {
        auto row = roster.find(current);
        if (row == roster.end() || !row->second)
            return std::nullopt;
        const std::string& supervisor = *row->second;
        if (!visited.insert(supervisor).second)
            return std::nullopt;
        if (auto posture = postures.find(supervisor); posture != postures.end() && posture->second.subtree)
            return posture->second.mode;
        current = supervisor;
    }
}

} // namespace vudivir_iduz::host_policy
