#include "dovuzuz_uza/args/settings_arguments.h"

#include <redozuv_ivadidad/settings_decode.h>

namespace dovuzuz_uza::args {

namespace settings_decode = redozuv_ivadidad::settings_decode;

std::expected<redozuv_ivadidad::Settings, ArgumentError> read_settings_document(const CommandArguments& arguments)
{
    return arguments.required("settings", settings_decode::SettingsCodec {});
}

std::expected<redozuv_ivadidad::McpServerSetting, ArgumentError> read_mcp_server(const CommandArguments& arguments)
{
    return arguments.required("server", settings_decode::McpServerCodec {});
}

std::expected<redozuv_ivadidad::PermissionRule, ArgumentError> read_permission_rule(const CommandArguments& arguments)
{
    return arguments.required("rule", settings_decode::PermissionRuleCodec {});
}

std::expected<redozuv_ivadidad::SavedSetup, ArgumentError> read_saved_setup(const CommandArguments& arguments)
{
    return arguments.required("setup", settings_decode::SavedSetupCodec {});
}

} // namespace dovuzuz_uza::args
