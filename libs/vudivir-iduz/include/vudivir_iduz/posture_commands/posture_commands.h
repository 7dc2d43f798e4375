// The host side of the permission posture commands: the standing posture (`permission_mode_set`,
// also moved by the safety degradation), one chat's own posture (`session_permission_mode_set`) and
// the read of how a chat stands (`session_permission_mode_get`).
//
// Every change leaves an audit row in the global decision log, actor the operator, with the origin
// label of where the operator acted ("desktop", "phone", "safety-degrade"). The two changes differ
// in what a missing row means: the standing posture lives in `settings.json`, so a change whose row
// cannot be written stays applied and only the error log records the gap; a chat's posture lives
// only in memory and is rebuilt from the rows at the next start, so a chat change whose row cannot
// be written is refused and nothing changes.
//
// The standing change holds the settings write lock from its read of the settings to the refresh of
// the tool policies, so it is serialised with every other settings writer; its live events are
// published after the lock is released. The chat change takes no settings lock. Blocking (settings
// file and log appends); any thread but a session's own.
#pragma once

#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/views/role_binding_views.h"

#include "redozuv_ivadidad/ipc_error.h"
#include "redozuv_ivadidad/permission_rules.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::posture_commands {

inline constexpr std::string_view kLogTarget = "vudivir_iduz";

// The origin label of the safety degradation's standing changes.
inline constexpr std::string_view kSafetyDegradeOrigin = "safety-degrade";

// The refusal of a chat change whose audit row could not be written.
inline constexpr std::string_view kChatPostureNotSaved =
    "This chat's safety setting could not be saved, so it was not changed. Check that the app can write to its data folder, then try "
    "again.";

// Moves the standing posture: saves `permission_mode` to settings.json (a failed save is a
// `persistence` error with the settings error's text, and nothing else changes), records it,
// refreshes the tool policies, clears the safety notice when the new posture is `auto`, publishes
// `permissionPostureChanged`, and with `reset_overrides` clears every chat's own posture (each
// clearing recorded) and publishes `sessionPermissionModesChanged`.
[[nodiscard]] std::expected<void, redozuv_ivadidad::SettingsIpcError> set_standing_permission_mode(
    const state::AppState& state, redozuv_ivadidad::PermissionMode mode, bool reset_overrides, std::string_view origin);

// Sets (a mode) or clears (none) the chat's own posture after its audit row is stored, publishes
// `sessionPermissionModesChanged` and answers how the chat now stands. A session id that names no
// session is not refused: the posture is kept under that text. The refusal is `persistence` with
// `kChatPostureNotSaved`.
[[nodiscard]] std::expected<views::SessionPermissionModeView, redozuv_ivadidad::SettingsIpcError> set_session_permission_mode(
    const state::AppState& state, std::string_view session_id, std::optional<redozuv_ivadidad::PermissionMode> mode, bool subtree,
    std::string_view origin);

// How the chat stands: its own posture, the posture that governs it (its own, else the nearest
// enclosing chat's subtree posture), the standing mode, and whether the governing one is inherited.
[[nodiscard]] views::SessionPermissionModeView read_session_permission_mode(const state::AppState& state, std::string_view session_id);

} // namespace vudivir_iduz::posture_commands
