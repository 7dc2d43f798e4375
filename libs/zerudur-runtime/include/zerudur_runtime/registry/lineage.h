// How sessions stand to each other in the team graph, read from the coordinator registry's roster.
//
// A session's lineage is its parent, its own handle, its role's index, its tier (0 Orchestrator,
// 1 Leader, 2 planner, 3 any other agent of a team, 5 a top-level conversation) and its flag (1 for a
// background subagent, which answers to its parent alone). `classify_session_relation` answers how one
// session stands to another before one acts on the other (mail, supervision); it climbs the parent
// chain through a lookup, either the roster (live entries first, then dormant ones) or a lineage map
// the caller holds. Everything here is a pure function over data the caller holds: the roster forms
// run on the roster the caller has locked, and nothing here locks or waits.
#pragma once

#include "zerudur_runtime/registry/roster.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zerudur_runtime::registry {

inline constexpr std::uint8_t kOtherRoleIndex = 31;  // the root assistant and custom agents
inline constexpr std::uint8_t kNoLineageFlag = 2;    // an entry that takes no part in the team graph

struct SessionLineage {
    std::optional<SessionHandle> parent {};
    SessionHandle handle {};
    std::uint8_t role = kOtherRoleIndex;
    std::uint8_t tier = 3;
    std::uint8_t flag = 0;
    bool operator==(const SessionLineage&) const = default;
};

// The facts of one roster entry a lineage is built from.
struct LineageSource {
    SessionHandle handle {};
    std::optional<SessionHandle> parent {};
    std::optional<ProjectId> project {};
    std::uint8_t role = kOtherRoleIndex;
    std::uint8_t flag = 0; // kNoLineageFlag: no lineage
};

[[nodiscard]] LineageSource lineage_source(const SessionSummary& summary);
[[nodiscard]] std::optional<SessionLineage> lineage_of_entry(const LineageSource& entry);
// The live entry's lineage when it has one, else the dormant entry's; none for an unknown handle.
[[nodiscard]] std::optional<SessionLineage> lineage_by_handle(const Roster& roster, std::string_view handle);
[[nodiscard]] std::optional<SessionLineage> lineage_in(const std::map<SessionHandle, SessionLineage>& lineages, std::string_view handle);

// How the other session B stands seen from the acting session A. Values are stored with bus
// messages: never renumber.
enum class SessionRelation : std::uint8_t {
    DirectReport = 0,     // B's parent is A, B unflagged, A not a planner or worker
    LeaderTeamMember = 1, // A is an Orchestrator and B works under one of A's Leaders
    FlaggedChild = 2,     // B is A's background subagent
    Supervisor = 3,       // A's parent is B
    Ancestor = 4,         // B is further up A's chain of parents
    FlaggedParent = 5,    // A is B's background subagent
    Unrelated = 6,
};

inline constexpr int kRelationClimbLimit = 32;

using LineageLookup = std::function<std::optional<SessionLineage>(std::string_view)>;
[[nodiscard]] SessionRelation classify_session_relation(const SessionLineage& acting, const SessionLineage& other,
                                                        const LineageLookup& lookup);
[[nodiscard]] SessionRelation classify_session_relation(const SessionLineage& acting, const SessionLineage& other,
                                                        const Roster& roster);
[[nodiscard]] SessionRelation classify_session_relation(const SessionLineage& acting, const SessionLineage& other,
                                                        const std::map<SessionHandle, SessionLineage>& lineages);

// Points every dormant descendant of the Leader (through dormant parents only) at the workspace, so
// a member resumed later works where its Leader does. The Leader and live sessions keep theirs.
void rebind_dormant_subtree_workspace(Roster& roster, std::string_view leader, const std::filesystem::path& workspace);

} // namespace zerudur_runtime::registry
