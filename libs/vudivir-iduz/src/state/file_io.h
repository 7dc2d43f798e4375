// Small blocking file helpers shared by the host's indexes and pointer files. Errors are the
// platform's `FileError`, so they render as "<operation> <path> failed: <reason>".
#pragma once

#include "platform/atomic_file.h"

#include <expected>
#include <filesystem>
#include <string>

namespace vudivir_iduz::state {

// Whether a path names something (a symbolic link counts as itself). Only ENOENT counts as
// absent: any other failure to look (permission, I/O) is an error, so a caller never takes an
// unreadable file for a missing one and replaces it.
enum class Presence : bool { Absent, Present };
[[nodiscard]] std::expected<Presence, platform::FileError> probe_path(const std::filesystem::path& path);

// The whole file as bytes.
[[nodiscard]] std::expected<std::string, platform::FileError> read_text_file(const std::filesystem::path& path);

// Creates the folder and its missing parents with ordinary permissions (umask applies); for folders
// inside the operator's own trees, where private modes would surprise them.
[[nodiscard]] std::expected<void, platform::FileError> ensure_plain_directory(const std::filesystem::path& path);

// Moves a file aside by rename; `rename` failures carry the target's path.
[[nodiscard]] std::expected<void, platform::FileError> move_aside(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace vudivir_iduz::state
