// The permission mode a session actually runs under. The operator can set a mode on one session
// (the permission posture the coordinator registry keeps and restores at boot), optionally for the
// sessions below it in the supervision tree too; a session without its own posture inherits the
// nearest ancestor's posture that was set for its subtree. None means the session follows the
// standing mode of the settings.
//
// Pure: callers pass a snapshot of the postures and a copy of the roster taken before the walk, so
// nothing is locked while it runs. Any thread.
#pragma once

#include "zerudur_events/schema/common.h"
#include "zerudur_runtime/registry/registry.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vudivir_iduz::host_policy {

using SessionPostures = std::unordered_map<std::string, zerudur_runtime::registry::PermissionPosture>;
// Each session's handle with its supervisor's handle (none for a top session).
using SupervisionRoster = std::map<std::string, std::optional<std::string>>;

// The roster as the registry lists it (live sessions, then dormant ones).
[[nodiscard]] SupervisionRoster supervision_roster(const std::vector<zerudur_runtime::registry::SessionSummary>& sessions);

// The session's own posture, whatever its subtree flag; else the first ancestor's posture that is
// set for its subtree. None when there are no postures, when the session or an ancestor is not in
// the roster, when the chain ends at a top session, or when it comes back to a session it already
// passed (a loop in the roster).
[[nodiscard]] std::optional<zerudur_events::schema::PermissionMode> effective_session_permission_mode(
    const SessionPostures& postures, const std::string& handle, const SupervisionRoster& roster);

} // namespace vudivir_iduz::host_policy
