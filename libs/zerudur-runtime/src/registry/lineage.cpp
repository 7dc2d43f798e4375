#include "zerudur_runtime/registry/lineage.h"

#include <set>

namespace zerudur_runtime::registry {

namespace {

constexpr std::uint8_t kOrchestratorIndex = 0;
constexpr std::uint8_t kLeaderIndex = 1;
constexpr std::uint8_t kPlannerIndex = 3;

bool is_team_worker_tier(std::uint8_t tier)
{
    return tier >= 2 && tier <= 4;
}

} // namespace

LineageSource lineage_source(const SessionSummary& summary)
{
    return LineageSource {
        .handle = summary.handle,
        .parent = summary.parent,
        .project = summary.project,
        .role = summary.role ? static_cast<std::uint8_t>(*summary.role) : kOtherRoleIndex,
        .flag = summary.subagent != 0 ? std::uint8_t {1} : std::uint8_t {0},
    };
}

std::optional<SessionLineage> lineage_of_entry(const LineageSource& entry)
{
    if (entry.flag == kNoLineageFlag)
        return std::nullopt;
    std::uint8_t tier = 3;
    if (entry.role == kOrchestratorIndex)
        tier = 0;
    else if (entry.role == kLeaderIndex)
        tier = 1;
    else if (entry.role == kPlannerIndex)
        tier = 2;
    else if (entry.role >= kOtherRoleIndex && !entry.parent && !entry.project)
        tier = 5;
    return SessionLineage {entry.parent, entry.handle, entry.role, tier, entry.flag};
}

std::optional<SessionLineage> lineage_by_handle(const Roster& roster, std::string_view handle)
{
    const SessionHandle key(handle);
    if (auto live = roster.live.find(key); live != roster.live.end()) {
        if (auto lineage = lineage_of_entry(lineage_source(live->second.summary)))
            return lineage;
    }
    if (auto dormant = roster.dormant.find(key); dormant != roster.dormant.end())
        return lineage_of_entry(lineage_source(dormant->second.summary));
    return std::nullopt;
}

std::optional<SessionLineage> lineage_in(const std::map<SessionHandle, SessionLineage>& lineages, std::string_view handle)
{
    if (auto found = lineages.find(SessionHandle(handle)); found != lineages.end())
        return found->second;
    return std::nullopt;
}

SessionRelation classify_session_relation(const SessionLineage& acting, const SessionLineage& other, const LineageLookup& lookup)
{
    if (other.flag != 0 && other.parent == acting.handle)
        return SessionRelation::FlaggedChild;
    if (acting.flag != 0 && acting.parent == other.handle)
        return SessionRelation::FlaggedParent;
    if (other.flag == 0) {
        if (other.parent == acting.handle && !is_team_worker_tier(acting.tier))
            return SessionRelation::DirectReport;
        if (acting.tier == 0 && other.parent) {
            if (auto leader = lookup(*other.parent); leader && leader->tier == 1 && leader->parent == acting.handle)
                return SessionRelation::LeaderTeamMember;
        }
    }
    if (acting.flag != 0)
        return SessionRelation::Unrelated;
    if (acting.parent == other.handle)
        return SessionRelation::Supervisor;
    auto current = acting.parent;
    for (int step = 0; step < kRelationClimbLimit; ++step) {
        if (!current)
            return SessionRelation::Unrelated;
        if (*current == other.handle)
            return SessionRelation::Ancestor;
        auto next = lookup(*current);
        current = next ? next->parent : std::nullopt;
    }
    return SessionRelation::Unrelated;
}

SessionRelation classify_session_relation(const SessionLineage& acting, const SessionLineage& other, const Roster& roster)
{
    return classify_session_relation(acting, other, [&](std::string_view handle) { return lineage_by_handle(roster, handle); });
}

SessionRelation classify_session_relation(const SessionLineage& acting, const SessionLineage& other,
                                          const std::map<SessionHandle, SessionLineage>& lineages)
{
    return classify_session_relation(acting, other, [&](std::string_view handle) { return lineage_in(lineages, handle); });
}

void rebind_dormant_subtree_workspace(Roster& roster, std::string_view leader, const std::filesystem::path& workspace)
{
    std::set<SessionHandle> visited {SessionHandle(leader)};
    while (true) {
        std::vector<std::pair<const SessionHandle*, DormantEntry*>> found;
        for (auto& [handle, entry] : roster.dormant) {
            if (!visited.contains(handle) && entry.summary.parent && visited.contains(*entry.summary.parent))
                found.emplace_back(&handle, &entry);
        }
        if (found.empty())
            return;
        for (auto [handle, entry] : found) {
            entry->working_folder = workspace.string();
            visited.insert(*handle);
        }
    }
}

} // namespace zerudur_runtime::registry
