// The views through which the window shows and changes one chat's model binding and permission
// mode, the per-role choices a settings save asks for, and the models the connected provider plans
// serve:
// - `RoleBindingView`: `session_model_state`, `session_model_binding_set`,
//   `session_compaction_request`, and the `session` of a role-binding change; `overrideBinding` is
//   null (never left out) when the chat has no binding of its own.
// - `SessionPermissionModeView` (`session_permission_mode_get`/`_set`): `own` null when the chat has
//   no posture of its own; build it with `session_permission_mode_view` so `effective` and
//   `inherited` always follow the one rule.
// (The entries of a settings save's `decisions` are commands/settings_save.h's `RoleChangeDecision`,
// encoded with the save's outcome.)
// - `PlanModelList` (`settings_list_plan_models`): the catalog entries of the connected plans and
//   one failure per plan whose list did not load.
// Bindings are written as the settings write them (`model`, `upstream`, `effort` and `kind` left out
// when absent or "openrouter"); roles by their model role names. Encoded through views/view_codec.h.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/models_catalog/models_catalog.h"
#include "vudivir_iduz/live_event.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::views {

// What the session model service reports for a chat's compaction.
inline constexpr std::string_view kCompactionStatusNormal = "normal";

struct RoleBindingView {
    redozuv_ivadidad::ModelRole role {};
    redozuv_ivadidad::ModelBinding default_binding {};                  // "defaultBinding"
    std::optional<redozuv_ivadidad::ModelBinding> override_binding {}; // "overrideBinding", null when absent
    redozuv_ivadidad::ModelBinding effective_binding {};                // "effectiveBinding"
    std::uint32_t context_tokens = 0;                                   // "contextTokens"
    std::uint32_t context_window = 0;                                   // "contextWindow"
    std::string compaction_status {kCompactionStatusNormal};            // "compactionStatus"
    friend bool operator==(const RoleBindingView&, const RoleBindingView&) = default;
};

struct ChatPermissionPosture {
    live_event::PermissionMode mode {};
    bool subtree = false;
    friend bool operator==(const ChatPermissionPosture&, const ChatPermissionPosture&) = default;
};

struct SessionPermissionModeView {
    live_event::PermissionMode effective {};
    std::optional<ChatPermissionPosture> own {}; // null when the chat has no posture of its own
    live_event::PermissionMode standing {};
    bool inherited = false;
    friend bool operator==(const SessionPermissionModeView&, const SessionPermissionModeView&) = default;
};

// The view of a chat from its own posture, the nearest enclosing chat's posture that covers its
// subtree (if any) and the operator's standing mode: a posture that applies decides `effective`;
// `inherited` is true exactly when the enclosing one applies because the chat has none.
[[nodiscard]] SessionPermissionModeView session_permission_mode_view(const std::optional<ChatPermissionPosture>& own,
                                                                     const std::optional<ChatPermissionPosture>& enclosing_subtree,
                                                                     live_event::PermissionMode standing);

struct PlanModelFailure {
    live_event::PlanProvider provider {};
    std::string message {};
    friend bool operator==(const PlanModelFailure&, const PlanModelFailure&) = default;
};

struct PlanModelList {
    std::vector<redozuv_ivadidad::models_catalog::CatalogModel> models {};
    std::vector<PlanModelFailure> failures {};
    friend bool operator==(const PlanModelList&, const PlanModelList&) = default;
};

} // namespace vudivir_iduz::views
