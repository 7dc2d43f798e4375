#include "dovuzuz_uza/shell/permissions.h"

#include "dovuzuz_uza/shell/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace dovuzuz_uza::shell {

namespace {

// Resolved from the shell's default sets and the few extra grants (message and open dialogs, URL
// opening in scope, restart, updates); every other shell command is refused.
constexpr std::array<std::string_view, 100> kGrantedShellCommands = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|shell_version", "plugin:app|version",
    "plugin:dialog|message", "plugin:dialog|open",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert", "plugin:menu|is_checked",
    "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked", "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join",
    "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install", "plugin:updater|install",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position", "plugin:window|outer_position",
    "plugin:window|inner_size", "plugin:window|outer_size", "plugin:window|is_fullscreen", "plugin:window|is_minimized",
    "plugin:window|is_maximized", "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable", "plugin:window|is_visible",
    "plugin:window|is_enabled", "plugin:window|title", "plugin:window|current_monitor", "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point", "plugin:window|available_monitors", "plugin:window|cursor_position", "plugin:window|theme",
    "plugin:window|is_always_on_top", "plugin:window|activity_name", "plugin:window|scene_identifier",
    "plugin:window|internal_toggle_maximize",
};

// The opener's scope: each pattern is a glob on the whole address, `*` matching any run of bytes.
constexpr std::array<std::string_view, 3> kOpenerScope = {"https://*", "http://*", "mailto:support@brelmoor.com"};

bool glob_matches(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool granted_window(const CallSource& source) { return source.local && source.window_label == kMainWindowLabel; }

} // namespace

std::string permission_name(std::string_view command)
{
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

std::vector<std::string> application_permission_identifiers()
{
    std::vector<std::string> identifiers;
    identifiers.reserve(kCommandCount * 2);
    for (const auto& entry : command_table()) {
        identifiers.push_back("allow-" + permission_name(entry.name));
        identifiers.push_back("deny-" + permission_name(entry.name));
    }
    std::sort(identifiers.begin(), identifiers.end());
    return identifiers;
}

PermissionVerdict check_application_command(std::string_view command, const CallSource& source)
{
    if (find_command(command) == nullptr)
        return PermissionVerdict::UnknownCommand;
    return granted_window(source) ? PermissionVerdict::Granted : PermissionVerdict::Refused;
}

std::span<const std::string_view> granted_shell_commands() { return kGrantedShellCommands; }

PermissionVerdict check_shell_command(std::string_view key, const CallSource& source)
{
    if (std::find(kGrantedShellCommands.begin(), kGrantedShellCommands.end(), key) == kGrantedShellCommands.end())
        return PermissionVerdict::Refused;
    return granted_window(source) ? PermissionVerdict::Granted : PermissionVerdict::Refused;
}

bool opener_url_in_scope(std::string_view url)
{
    return std::any_of(kOpenerScope.begin(), kOpenerScope.end(), [&](std::string_view pattern) { return glob_matches(pattern, url); });
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string command_refused_text(std::string_view command, const CallSource& source)
{
    if (!source.local)
        return fmt::format("{} not allowed: the calling page is not the application's own page", command);
    return fmt::format("{} not allowed on window \"{}\"", command, source.window_label);
}

} // namespace dovuzuz_uza::shell
