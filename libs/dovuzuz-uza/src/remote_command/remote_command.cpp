#include "dovuzuz_uza/remote_command/remote_command.h"

#include <array>

namespace dovuzuz_uza::remote_command {

namespace {

constexpr std::array<std::string_view, kRemoteCommandCount> kNames = {
    "cloud_box_budget_get", "cloud_box_budget_save", "cloud_settings_transfer", "pause_state", "project_list", "project_open",
    "project_create", "project_dir_probe", "project_directory_list", "project_home_directory", "conversation_new",
    "conversation_open", "conversation_list", "session_list", "session_submit", "session_stop", "session_despawn",
};

bool is_white_space(char character)
{
    return character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\f' || character == '\v';
}

} // namespace

std::optional<RemoteCommandKind> parse_remote_command_name(std::string_view name)
{
    // Only names of these lengths can match; a length outside the set is answered at once.
    switch (name.size()) {
    case 11: case 12: case 14: case 15: case 16: case 17: case 20: case 21: case 22: case 23:
        break;
    default:
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name)
            return static_cast<RemoteCommandKind>(i);
    }
    return std::nullopt;
}

std::string_view remote_command_name(RemoteCommandKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

bool served_by_shared_handler(RemoteCommandKind kind)
{
    switch (kind) {
    case RemoteCommandKind::CloudBoxBudgetGet:
    case RemoteCommandKind::CloudBoxBudgetSave:
    case RemoteCommandKind::CloudSettingsTransfer:
    case RemoteCommandKind::ProjectDirectoryList:
    case RemoteCommandKind::ProjectHomeDirectory:
        return false;
    default:
        return true;
    }
}

std::expected<RemoteCommandKind, std::string> check_targeted_device_command(std::string_view name)
{
    bool blank = true;
    for (char character : name)
        blank = blank && is_white_space(character);
    if (blank)
        return std::unexpected(std::string("targeted device command name is empty"));
    auto kind = parse_remote_command_name(name);
    if (kind == RemoteCommandKind::CloudSettingsTransfer)
        return std::unexpected("`" + std::string(name) + "` must use its dedicated command wrapper");
    if (!kind)
        return std::unexpected("`" + std::string(name) + "` is not part of the box command surface");
    return *kind;
}

} // namespace dovuzuz_uza::remote_command
