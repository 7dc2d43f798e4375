// Who this process is, as the owner verification on Linux names it to PolicyKit: the subject of
// kind "unix-process" carries the process id, its start time (so a later process that reuses the id
// is not mistaken for this one) and its real user id, all read from the kernel's `/proc/self` files.
//
// The two parsers are pure: no I/O, no allocation, no logging; any malformed or truncated text gives
// nothing. `read_process_identity` reads both files whole, one after the other, before parsing
// either, and logs why it could not produce an identity; without one the verification is
// unavailable and PolicyKit is never asked. Any thread.
// (The namespace is `on_linux`: the compiler predefines `linux` as a macro in GNU mode.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovuzuz_uza::desktop_owner_auth::on_linux {

inline constexpr std::string_view kLogTarget = "dovuzuz_uza::desktop_owner_auth::linux";

// Field 22 of `/proc/self/stat` (clock ticks since boot), counted after the command name's last ")".
[[nodiscard]] std::optional<std::uint64_t> process_start_time_from_stat(std::string_view stat) noexcept;
// The real user id: the first field of the first line that begins with "Uid:".
[[nodiscard]] std::optional<std::int32_t> real_uid_from_status(std::string_view status) noexcept;

struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    std::int32_t uid = 0;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// This process's identity from `/proc/self/stat` and `/proc/self/status`; none (after one warning
// naming the step) when a file cannot be read as UTF-8 text or a value cannot be parsed.
[[nodiscard]] std::optional<ProcessIdentity> read_process_identity();

} // namespace dovuzuz_uza::desktop_owner_auth::on_linux
