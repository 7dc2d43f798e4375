// Whether anything fences a scope off, and which sessions and projects a scope covers.
//
// Before the registry lets a session run, wakes it or stands a new one up, it asks
// `admission_check`; when a pause, hold, fault or archive takes effect or lifts, the membership
// queries say whom it touches. Everything here runs on the locked roster (the caller holds the
// lock); park tokens handed out are cancelled by the caller after it releases the lock.
#pragma once

#include "zerudur_runtime/registry/roster.h"

#include <set>
#include <utility>
#include <variant>
#include <vector>

namespace zerudur_runtime::registry {

namespace verdict {
struct Held {
    HoldKind hold;
    bool operator==(const Held&) const = default;
};
struct Faulted {
    std::string fault;
    bool operator==(const Faulted&) const = default;
};
struct Frozen {
    SessionHandle handle;
    bool operator==(const Frozen&) const = default;
};
struct Admitted {
    bool operator==(const Admitted&) const = default;
};
} // namespace verdict

using AdmissionVerdict = std::variant<verdict::Held, verdict::Faulted, verdict::Frozen, verdict::Admitted>;

enum class LookPastOperatorPause : bool { No = false, Yes = true };

// `project` is the project the scope belongs to. With `look_past` set, an operator pause alone does
// not hold (the operator's own message still gets through), but a budget, credit or maintenance
// hold along the chain does.
[[nodiscard]] AdmissionVerdict admission_check(const Roster& roster, const ProjectId& project, const PauseScope& scope,
                                               LookPastOperatorPause look_past);
[[nodiscard]] std::optional<HoldKind> session_hold(const Roster& roster, const SessionSummary& session);
[[nodiscard]] std::vector<ProjectId> scope_projects(const Roster& roster, const PauseScope& scope);
// For Global, Project and Workflow scopes: the live sessions to park (not frozen, queue open).
[[nodiscard]] std::vector<std::pair<SessionHandle, platform::CancellationToken>> scope_park_targets(const Roster& roster,
                                                                                                   const PauseScope& scope);
[[nodiscard]] std::set<SessionHandle> workflow_members(const Roster& roster, const ProjectId& project,
                                                       const PauseScope& workflow);
// Extends the set to every live session below its members; a dormant session breaks the chain.
void close_over_live_descendants(const Roster& roster, std::set<SessionHandle>& handles);

} // namespace zerudur_runtime::registry
