// The window's command permissions, as data: every interface command is granted to the window
// labelled "main" showing our own (local) page and to nothing else, and the shell commands the page
// may use are a fixed list of keys ("plugin:window|title"), one of which (opening a URL) carries a
// scope of allowed addresses. Nothing here changes while the process runs.
//
// The check runs on the window's thread before a call reaches the dispatcher; a refused call never
// reaches any handler.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovuzuz_uza::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

struct CallSource {
    std::string_view window_label;
    bool local = false; // the page came from our own scheme, in the window's top frame
};

enum class PermissionVerdict : std::uint8_t {
    Granted,
    UnknownCommand, // not an interface command: answered "Command {} not found"
    Refused,        // a known command from a window or origin that is not granted it
};

// "allow-session-submit" for `session_submit`: the name with each underscore turned into a hyphen.
[[nodiscard]] std::string permission_name(std::string_view command);

// Every identifier of the application's permission manifest, in byte order: the `allow-` records,
// then the `deny-` records. No deny record takes part in the grant.
[[nodiscard]] std::vector<std::string> application_permission_identifiers();

[[nodiscard]] PermissionVerdict check_application_command(std::string_view command, const CallSource& source);

// The 100 shell command keys granted to "main", in plug-in order.
[[nodiscard]] std::span<const std::string_view> granted_shell_commands();
[[nodiscard]] PermissionVerdict check_shell_command(std::string_view key, const CallSource& source);

// Whether `url` is inside the opener's scope: web links and the maker's support address.
[[nodiscard]] bool opener_url_in_scope(std::string_view url);

// The refusal texts the page receives.
[[nodiscard]] std::string command_not_found_text(std::string_view command);
[[nodiscard]] std::string command_refused_text(std::string_view command, const CallSource& source);

} // namespace dovuzuz_uza::shell
