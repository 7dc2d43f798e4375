#include "vudivir_iduz/tav_policy/policy_queries.h"

#include "redozuv_ivadidad/settings.h"

namespace vudivir_iduz::tav_policy {

void refresh_tav_tool_policy(const state::AppState& state, const redozuv_ivadidad::Settings& saved)
{
    state.tav_policy->refresh(saved);
}

redozuv_ivadidad::SettingsIpcError permission_rule_command_error(redozuv_ivadidad::PermissionRuleError error)
{
    return redozuv_ivadidad::SettingsIpcError {
        .code = redozuv_ivadidad::SettingsIpcCode::Validation,
        .message = std::move(error).to_string(),
    };
}

std::optional<zerudur_events::schema::PermissionMode> effective_session_posture(const state::AppState& state, const std::string& handle)
{
    auto& registry = state.runtime.factory.registry;
    if (!registry)
        return state.session_postures->resolve(handle, {});
    return state.session_postures->resolve(handle, registry->list_sessions());
}

std::optional<zerudur_events::schema::PermissionMode> effective_session_posture_in(
    const state::AppState& state, const std::vector<zerudur_runtime::registry::SessionSummary>& roster, const std::string& handle)
{
    return state.session_postures->resolve(handle, roster);
}

std::size_t count_permission_overrides(const state::AppState& state) { return state.session_postures->count(); }

} // namespace vudivir_iduz::tav_policy
