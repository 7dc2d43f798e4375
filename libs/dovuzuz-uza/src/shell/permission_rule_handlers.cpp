// The operator's permission rules, one rule at a time, and the posture of one session.
//
// A rule edit follows the settings write discipline: the single rule is checked before any lock;
// then, under the process-wide settings write lock, a copy of the settings is edited, the whole list
// checked, settings.json saved, the copy swapped in and the permission policies rebuilt from it. The
// write lock is released before `permissionRulesChanged` goes out, so no interface sink ever runs
// under it. A refused check or a failed save changes nothing and announces nothing.
#include "shell/handler_frame.h"

#include "dovuzuz_uza/args/settings_arguments.h"

#include <platform/codec/field_table.h>
#include <redozuv_ivadidad/permission_rules.h>
#include <redozuv_ivadidad/settings.h>
#include <vudivir_iduz/commands/settings_save.h>
#include <vudivir_iduz/live_stream.h>
#include <vudivir_iduz/posture_commands/posture_commands.h>
#include <vudivir_iduz/settings_access/settings_access.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/tav_policy/policy_queries.h>
#include <zerudur_events/ids.h>

#include <algorithm>
#include <functional>

namespace dovuzuz_uza::shell {

namespace {

using redozuv_ivadidad::PermissionRule;
using redozuv_ivadidad::SettingsIpcCode;
using redozuv_ivadidad::SettingsIpcError;

CallOutcome settings_rejected(const SettingsIpcError& error)
{
    return CallOutcome {.ok = false, .json = vudivir_iduz::commands::encode_settings_ipc_error(error)};
}

bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// Edits the rule list of a settings copy, checks and saves it, swaps it in and rebuilds the
// policies; the live event goes out after the write lock is released.
CallOutcome change_rules(vudivir_iduz::state::AppState& state, const std::function<void(std::vector<PermissionRule>&)>& edit)
{
    if (!state.settings)
        return settings_rejected(SettingsIpcError {.code = SettingsIpcCode::Internal, .message = "the settings are not loaded"});
    {
        auto guard = state.settings->settings_write_lock();
        auto copy = state.settings->read_settings();
        edit(copy.permission_rules);
        if (auto checked = redozuv_ivadidad::validate_permission_rules(copy.permission_rules); !checked)
            return settings_rejected(vudivir_iduz::tav_policy::permission_rule_command_error(std::move(checked.error())));
        if (auto saved = copy.save(); !saved)
            return settings_rejected(SettingsIpcError {.code = SettingsIpcCode::Persistence, .message = saved.error().to_string()});
        state.settings->replace_settings(guard, copy);
        vudivir_iduz::tav_policy::refresh_tav_tool_policy(state, copy);
    }
    if (state.live_stream)
        state.live_stream->publish(vudivir_iduz::live_event::PermissionRulesChanged {});
    return resolved("null");
}

CallOutcome handle_permission_rule_upsert(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto rule = KV_ARG(args::read_permission_rule(context.arguments));
    if (is_blank(rule.id))
        rule.id = zerudur_events::uuid_to_string(zerudur_events::new_v7_uuid());
    if (auto checked = redozuv_ivadidad::validate_permission_rule(rule); !checked)
        return settings_rejected(vudivir_iduz::tav_policy::permission_rule_command_error(std::move(checked.error())));
    return change_rules(*state, [&rule](std::vector<PermissionRule>& rules) {
        auto same = std::find_if(rules.begin(), rules.end(), [&rule](const PermissionRule& present) { return present.id == rule.id; });
        if (same != rules.end())
            *same = rule;
        else
            rules.push_back(rule);
    });
}

// An id no rule has is no error: the unchanged list is saved and announced all the same.
CallOutcome handle_permission_rule_delete(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto id = KV_ARG(context.arguments.required("id", platform::codec::kString));
    return change_rules(*state, [&id](std::vector<PermissionRule>& rules) {
        std::erase_if(rules, [&id](const PermissionRule& rule) { return rule.id == id; });
    });
}

CallOutcome handle_session_permission_mode_get(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", platform::codec::kString));
    return record_reply(vudivir_iduz::posture_commands::read_session_permission_mode(*state, session_id));
}

constexpr Implemented kHandlers[] = {
    {"permission_rule_upsert", handle_permission_rule_upsert},
    {"permission_rule_delete", handle_permission_rule_delete},
    {"session_permission_mode_get", handle_session_permission_mode_get},
};

} // namespace

std::span<const Implemented> permission_rule_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
