// The box command surface: the seventeen command names that travel between devices over the relay,
// each with its `RemoteCommandKind`, and the check a targeted device command passes before anything
// is sent to a box.
//
// Names are compared as whole byte strings: no trimming, no case folding, no prefixes. The lookup
// allocates nothing and keeps no state, so it runs on every incoming command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovuzuz_uza::remote_command {

// Stored nowhere, but the order is the surface's: never reorder.
enum class RemoteCommandKind : std::uint8_t {
    CloudBoxBudgetGet,
    CloudBoxBudgetSave,
    CloudSettingsTransfer,
    PauseState,
    ProjectList,
    ProjectOpen,
    ProjectCreate,
    ProjectDirProbe,
    ProjectDirectoryList,
    ProjectHomeDirectory,
    ConversationNew,
    ConversationOpen,
    ConversationList,
    SessionList,
    SessionSubmit,
    SessionStop,
    SessionDespawn,
};

inline constexpr std::size_t kRemoteCommandCount = 17;

[[nodiscard]] std::optional<RemoteCommandKind> parse_remote_command_name(std::string_view name);
[[nodiscard]] std::string_view remote_command_name(RemoteCommandKind kind);
// Whether the relay dispatch's shared handler runs this kind; the others go through the
// dispatcher's own table of names.
[[nodiscard]] bool served_by_shared_handler(RemoteCommandKind kind);

// The check of a targeted device command's name (`cloud_device_command`): "targeted device command
// name is empty" for a blank name, "`<name>` must use its dedicated command wrapper" for the
// settings transfer, "`<name>` is not part of the box command surface" for any name without a kind;
// the name is shown as received.
[[nodiscard]] std::expected<RemoteCommandKind, std::string> check_targeted_device_command(std::string_view name);

} // namespace dovuzuz_uza::remote_command
