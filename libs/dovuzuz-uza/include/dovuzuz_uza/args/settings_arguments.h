// The settings document and its parts as command arguments: `settings` of settings_save, `server`
// of mcp_server_upsert and `setup` of model_setup_upsert, on both roads.
//
// Each is decoded by its type's one field table (redozuv_ivadidad::settings_decode) and nothing
// else: one bad member refuses the whole argument (the first bad member in byte order of keys is
// named), and the document is passed on as sent. Unlike the settings file's loader, no entry is
// skipped, no role is filled from the default preset, no rule is seeded and no Kimi device id is
// made: `settings` = {} is a document with no bindings and no rules, not the first-start defaults.
#pragma once

#include "dovuzuz_uza/args/command_arguments.h"

#include <redozuv_ivadidad/mcp_servers.h>
#include <redozuv_ivadidad/presets.h>
#include <redozuv_ivadidad/settings.h>

namespace dovuzuz_uza::args {

// `settings`: required; anything but an object expects "struct Settings".
[[nodiscard]] std::expected<redozuv_ivadidad::Settings, ArgumentError> read_settings_document(const CommandArguments& arguments);
// `server`: required; anything but an object expects "struct McpServerSetting".
[[nodiscard]] std::expected<redozuv_ivadidad::McpServerSetting, ArgumentError> read_mcp_server(const CommandArguments& arguments);
// `rule` of permission_rule_upsert: required; an object, or an array of the fields in order.
[[nodiscard]] std::expected<redozuv_ivadidad::PermissionRule, ArgumentError> read_permission_rule(const CommandArguments& arguments);
// `setup`: required; anything but an object expects "struct SavedSetup".
[[nodiscard]] std::expected<redozuv_ivadidad::SavedSetup, ArgumentError> read_saved_setup(const CommandArguments& arguments);

} // namespace dovuzuz_uza::args
