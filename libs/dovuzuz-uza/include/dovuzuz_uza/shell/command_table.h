// The interface's commands: the one table of the 183 names the window may invoke, with how each is
// answered and the payload keys its handler reads, in the order it reads them.
//
// The table is the single list the dispatcher matches against and from which the permission tables
// of the window are derived, so a command cannot be dispatchable without being granted or the other
// way round. Matching is exact (byte for byte, no case folding, no trimming) and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dovuzuz_uza::shell {

enum class CommandKind : std::uint8_t {
    Sync, // answered on the spot, on the window's thread
    Task, // started as a task; settles when its handler ends
};

struct CommandEntry {
    std::string_view name;
    CommandKind kind = CommandKind::Task;
    std::array<std::string_view, 5> keys {};
};

inline constexpr std::size_t kCommandCount = 183;
inline constexpr std::size_t kShortestCommandName = 9;
inline constexpr std::size_t kLongestCommandName = 44;

[[nodiscard]] std::span<const CommandEntry> command_table();

// The entry whose name equals `name` exactly, or null.
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

} // namespace dovuzuz_uza::shell
