// The host's small operations around the two permission policies and the per-chat postures: the
// refresh after the rules or the standing mode changed, the command error of an invalid rule, which
// posture governs a session, and how many chats hold one.
//
// All are synchronous and short; the policy cell and the posture table synchronise themselves.
// Any thread.
#pragma once

#include "vudivir_iduz/state/app_state.h"

#include "redozuv_ivadidad/ipc_error.h"
#include "redozuv_ivadidad/permission_rules.h"
#include "zerudur_events/schema/common.h"
#include "zerudur_runtime/registry/roster.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace redozuv_ivadidad {
struct Settings;
}

namespace vudivir_iduz::tav_policy {

// Rebuilds the plain policy, then Tav's, from the settings as they were saved. Every session's next
// gate check reads the new ones; nothing is restarted. Called after each successful change of the
// permission rules and after the standing posture moved.
void refresh_tav_tool_policy(const state::AppState& state, const redozuv_ivadidad::Settings& saved);

// The settings family's command error for an edited rule list that fails validation: the rule error's
// own text, code `validation` (a failed save is `persistence`).
[[nodiscard]] redozuv_ivadidad::SettingsIpcError permission_rule_command_error(redozuv_ivadidad::PermissionRuleError error);

// The posture that governs the session (its own, else the nearest ancestor's subtree posture), or
// none when the standing mode applies. `_in` works over a roster listing the caller already holds;
// the other lists the registry's sessions itself.
[[nodiscard]] std::optional<zerudur_events::schema::PermissionMode> effective_session_posture(const state::AppState& state,
                                                                                             const std::string& handle);
[[nodiscard]] std::optional<zerudur_events::schema::PermissionMode> effective_session_posture_in(
    const state::AppState& state, const std::vector<zerudur_runtime::registry::SessionSummary>& roster, const std::string& handle);

// How many chats hold a posture of their own (`permission_override_count`).
[[nodiscard]] std::size_t count_permission_overrides(const state::AppState& state);

} // namespace vudivir_iduz::tav_policy
