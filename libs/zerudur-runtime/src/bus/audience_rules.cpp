#include "zerudur_runtime/bus/audience_rules.h"

#include <set>
#include <type_traits>

namespace zerudur_runtime::bus {

namespace schema = zerudur_events::schema;

namespace {

// Whether `ancestor` is above `handle` on its parent chain (each handle visited once, so a broken
// table with a cycle cannot loop).
bool is_ancestor(const ParentOf& parent_of, const SessionHandle& ancestor, const SessionHandle& handle)
{
    std::set<SessionHandle> visited;
    auto parent = parent_of(handle);
    while (parent && visited.insert(*parent).second) {
        if (*parent == ancestor)
            return true;
        parent = parent_of(*parent);
    }
    return false;
}

} // namespace

bool audience_matches(const DirectoryRow& row, const schema::BusAudience& audience, const DirectoryRow& sender)
{
    if (row.handle == sender.handle)
        return false;
    return std::visit(
        [&](const auto& entry) -> bool {
            using Entry = std::decay_t<decltype(entry)>;
            if constexpr (std::is_same_v<Entry, schema::BusAudience::Handle>)
                return row.handle == entry.handle;
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::Role>)
                return row.role.has_value() && row.sender_role == entry.role;
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::Type>)
                return row.role == entry.role;
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::All>)
                return true;
            else if constexpr (std::is_same_v<Entry, schema::BusAudience::AllOrchestrators>)
                return row.role == schema::AgentRole::Orchestrator;
            else
                return false; // the operator is not a session
        },
        audience.value);
}

bool audience_reaches(const DirectoryRow& row, const std::vector<schema::BusAudience>& audiences, const DirectoryRow& sender)
{
    for (const auto& audience : audiences) {
        if (audience_matches(row, audience, sender))
            return true;
    }
    return false;
}

std::optional<schema::BusRelation> bus_relation(const ParentOf& parent_of, const DirectoryRow& sender, const DirectoryRow& recipient)
{
    if (sender.parent && *sender.parent == recipient.handle)
        return schema::BusRelation::DirectSupervisor;
    if (recipient.parent && *recipient.parent == sender.handle)
        return schema::BusRelation::DirectReport;
    if (is_ancestor(parent_of, recipient.handle, sender.handle))
        return schema::BusRelation::OrganizationalAncestor;
    if (is_ancestor(parent_of, sender.handle, recipient.handle))
        return schema::BusRelation::Descendant;
    if (sender.parent && recipient.parent && *sender.parent == *recipient.parent)
        return schema::BusRelation::Peer;
    return std::nullopt;
}

bool within_bus_scope(const std::optional<zerudur_events::ProjectId>& project, const std::optional<schema::AgentRole>& role,
                      const std::optional<zerudur_events::ProjectId>& scope)
{
    if (scope)
        return project == scope;
    return !project || role == schema::AgentRole::Orchestrator;
}

} // namespace zerudur_runtime::bus
