// Files the system owns are replaced whole or not at all, and its folders are private to the user.
//
// `write_file_atomically` writes a staging file beside the target (the target's name, `.tmp.`, the
// process id and a per-process counter, so concurrent writers never share one), syncs it, renames it
// over the target and syncs the folder. A reader sees the old content or the new, never a torn file,
// and the new content survives a crash once the call returns success. The staging file is removed on
// every failure. Writers of the same target must still be serialised by the caller: the last rename
// wins. Blocking I/O: call from a thread that may block.
#pragma once

#include "platform/cause.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct FileError {
    std::string operation; // "create staging file", "write", "sync", "rename", "create folder", ...
    std::filesystem::path path;
    int error_number = 0; // errno
    Cause cause {};

    // "<operation> <path> failed: <strerror text>"
    [[nodiscard]] std::string to_string() const;
};

// `mode` is applied exactly (the umask does not narrow it).
[[nodiscard]] std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                                   std::span<const std::uint8_t> bytes,
                                                                   ::mode_t mode = 0600);
[[nodiscard]] std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                                   std::string_view bytes,
                                                                   ::mode_t mode = 0600);

// Creates the folder and any missing parents with mode 0700 and narrows the folder itself to 0700 if
// it already existed wider. Existing parents are left as they are.
[[nodiscard]] std::expected<void, FileError> ensure_private_directory(const std::filesystem::path& path);

} // namespace platform
