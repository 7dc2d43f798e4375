// Model bindings and role-change answers in command arguments.
//
// A `binding` argument is a `ModelBinding` decoded by the settings rules (its one field table in
// redozuv_ivadidad::settings_decode). The role-change maps key their entries by model role name (an
// unknown name refuses the whole argument with the unknown-variant error listing the thirty roles);
// the first entry that fails ends the decoding.
//
// `RoleChangeAnswer` refuses keys it does not name; both records also arrive as arrays in key order.
#pragma once

#include "dovuzuz_uza/args/command_arguments.h"

#include <redozuv_ivadidad/model_binding.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace dovuzuz_uza::args {

using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::ModelRole;

enum class RoleChangeChoice : std::uint8_t {
    MoveAll,      // "moveAll": move every agent of the role to the new binding
    KeepExisting, // "keepExisting": the running agents keep their binding
};
inline constexpr std::array<std::string_view, 2> kRoleChangeChoiceNames = { "moveAll", "keepExisting" };

// The operator's answer for one role of a settings transfer.
struct RoleChangeAnswer {
    ModelBinding current_binding {};
    ModelBinding new_binding {};
    RoleChangeChoice choice = RoleChangeChoice::MoveAll;
    friend bool operator==(const RoleChangeAnswer&, const RoleChangeAnswer&) = default;
};

using RoleChoices = std::map<ModelRole, RoleChangeChoice>;
using RoleAnswers = std::map<ModelRole, RoleChangeAnswer>;

enum class BindingNeed : std::uint8_t {
    Required, // session_role_binding_set, settings_validate_binding
    Optional, // session_model_binding_set: absent or null gives no binding
};

// `binding`: a ModelBinding object or array; any other kind expects "struct ModelBinding".
[[nodiscard]] std::expected<std::optional<ModelBinding>, ArgumentError> read_binding(const CommandArguments& arguments, BindingNeed need);
// `choices` of settings_save: role name to RoleChangeChoice; absent or null gives none.
[[nodiscard]] std::expected<std::optional<RoleChoices>, ArgumentError> read_role_choices(const CommandArguments& arguments);
// `decisions` of cloud_settings_transfer: role name to RoleChangeAnswer; absent or null gives none.
[[nodiscard]] std::expected<std::optional<RoleAnswers>, ArgumentError> read_role_answers(const CommandArguments& arguments);

} // namespace dovuzuz_uza::args
