#include "zerudur_runtime/registry/live_members.h"

#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/registry/registry.h"

#include <algorithm>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;

zerudur_automode::gate::RegistryMember registry_member(const SessionSummary& summary)
{
    zerudur_automode::gate::RegistryMember member {.handle = summary.handle, .role = summary.role};
    if (summary.role)
        member.structural_role = factory::role_entry(*summary.role).sender_role;
    else
        member.structural_role = summary.subagent != 0 ? schema::SenderRole::Worker : schema::SenderRole::Tav;
    return member;
}

std::vector<zerudur_automode::gate::RegistryMember> RegistryLiveMembers::snapshot() const
{
    auto registry = m_registry.lock();
    if (!registry)
        return {};
    auto members = registry->with_roster([](const Roster& roster) {
        std::vector<zerudur_automode::gate::RegistryMember> found;
        found.reserve(roster.live.size());
        for (const auto& [handle, entry] : roster.live)
            found.push_back(registry_member(entry.summary));
        return found;
    });
    std::ranges::sort(members, {}, &zerudur_automode::gate::RegistryMember::handle);
    return members;
}

} // namespace zerudur_runtime::registry
