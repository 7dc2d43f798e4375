#include "vudivir_iduz/posture_commands/posture_commands.h"

#include "vudivir_iduz/host_policy/session_permission.h"
#include "vudivir_iduz/safety_degrade/health.h"
#include "vudivir_iduz/tav_policy/policy_queries.h"

#include "platform/log.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_events/error.h"
#include "zerudur_events/schema/payload.h"

#include <utility>

namespace vudivir_iduz::posture_commands {

namespace {

namespace schema = zerudur_events::schema;
using redozuv_ivadidad::SettingsIpcCode;
using redozuv_ivadidad::SettingsIpcError;
using tav_policy::schema_mode;

std::string mode_text(redozuv_ivadidad::PermissionMode mode) { return std::string(redozuv_ivadidad::permission_mode_name(mode)); }

zerudur_runtime::registry::StandardCoordinatorRegistry& registry_of(const state::AppState& state)
{
    return *state.runtime.factory.registry;
}

// Records the clearing of each chat's own posture, then removes the ones recorded; a chat whose
// row could not be written is cleared too (for this run), as the error record says.
std::size_t clear_every_chat_posture(const state::AppState& state, std::string_view origin)
{
    const auto handles = state.session_postures->handles();
    for (const auto& handle : handles) {
        if (auto recorded = registry_of(state).record_session_permission_mode(handle, origin, std::nullopt, false); !recorded) {
            platform::log::error(kLogTarget,
                                 "could not record a per-chat posture being cleared by a standing-posture change; it is cleared now but "
                                 "will come back at the next restart",
                                 {{"session", handle}, {"error", zerudur_events::error_chain_text(recorded.error())}});
        }
    }
    // Only the chats read above: a posture set meanwhile was recorded after this change and stays.
    std::size_t cleared = 0;
    for (const auto& handle : handles)
        cleared += state.session_postures->remove(handle) ? 1 : 0;
    return cleared;
}

} // namespace

std::expected<void, SettingsIpcError> set_standing_permission_mode(const state::AppState& state, redozuv_ivadidad::PermissionMode mode,
                                                                   bool reset_overrides, std::string_view origin)
{
    {
        auto guard = state.settings->settings_write_lock();
        auto settings = state.settings->read_settings();
        const auto previous = settings.permission_mode;
        settings.permission_mode = mode;
        if (auto saved = settings.save(); !saved)
            return std::unexpected(SettingsIpcError {.code = SettingsIpcCode::Persistence, .message = saved.error().to_string()});
        state.settings->replace_settings(guard, settings);

        if (auto recorded = registry_of(state).append_operator_decision(schema::PermissionPostureChanged {schema_mode(mode), std::string(origin)});
            !recorded) {
            platform::log::error(kLogTarget, "could not record the permission-posture change; it is applied but leaves no durable audit row",
                                 {{"previous", mode_text(previous)},
                                  {"mode", mode_text(mode)},
                                  {"origin", std::string(origin)},
                                  {"error", zerudur_events::error_chain_text(recorded.error())}});
        }
        platform::log::info(kLogTarget, "the operator moved their standing permission posture",
                            {{"previous", mode_text(previous)}, {"mode", mode_text(mode)}, {"origin", std::string(origin)}});
        tav_policy::refresh_tav_tool_policy(state, settings);
    }

    // Back to the screened posture: a failing screen's notice and streak belong to the old one.
    if (mode == redozuv_ivadidad::PermissionMode::Auto)
        safety_degrade::clear_safety_notice(*state.notifications, *state.safety_screen_health);
    state.live_stream->publish(live_event::PermissionPostureChanged {schema_mode(mode)});

    if (reset_overrides) {
        const auto cleared = clear_every_chat_posture(state, origin);
        platform::log::info(kLogTarget, "a standing-posture change cleared every per-chat permission posture",
                            {{"count", cleared}, {"origin", std::string(origin)}});
        state.live_stream->publish(live_event::SessionPermissionModesChanged {});
    }
    return {};
}

std::expected<views::SessionPermissionModeView, SettingsIpcError> set_session_permission_mode(
    const state::AppState& state, std::string_view session_id, std::optional<redozuv_ivadidad::PermissionMode> mode, bool subtree,
    std::string_view origin)
{
    const std::string handle(session_id);
    const std::optional<schema::PermissionMode> recorded_mode = mode ? std::optional(schema_mode(*mode)) : std::nullopt;
    if (auto recorded = registry_of(state).record_session_permission_mode(handle, origin, recorded_mode, subtree); !recorded) {
        platform::log::error(kLogTarget, "could not record a per-chat permission posture; it was NOT applied",
                             {{"session", handle}, {"origin", std::string(origin)}, {"error", zerudur_events::error_chain_text(recorded.error())}});
        return std::unexpected(SettingsIpcError {.code = SettingsIpcCode::Persistence, .message = std::string(kChatPostureNotSaved)});
    }
    if (recorded_mode)
        state.session_postures->set(handle, {*recorded_mode, subtree});
    else
        state.session_postures->remove(handle);
    platform::log::info(kLogTarget, "the operator set a chat's permission posture",
                        {{"mode", mode ? mode_text(*mode) : std::string("cleared")},
                         {"subtree", subtree},
                         {"session", handle},
                         {"origin", std::string(origin)}});
    state.live_stream->publish(live_event::SessionPermissionModesChanged {});
    return read_session_permission_mode(state, session_id);
}

views::SessionPermissionModeView read_session_permission_mode(const state::AppState& state, std::string_view session_id)
{
    const std::string handle(session_id);
    const auto standing = schema_mode(state.settings->read_settings().permission_mode);
    const auto roster = host_policy::supervision_roster(registry_of(state).list_sessions());
    auto postures = state.session_postures->snapshot();

    std::optional<views::ChatPermissionPosture> own;
    if (auto found = postures.find(handle); found != postures.end()) {
        own = views::ChatPermissionPosture {.mode = found->second.mode, .subtree = found->second.subtree};
        postures.erase(found);
    }
    // Without the chat's own entry, what governs it is the nearest enclosing subtree posture.
    std::optional<views::ChatPermissionPosture> enclosing;
    if (auto inherited = host_policy::effective_session_permission_mode(postures, handle, roster))
        enclosing = views::ChatPermissionPosture {.mode = *inherited, .subtree = true};
    return views::session_permission_mode_view(own, enclosing, standing);
}

} // namespace vudivir_iduz::posture_commands
