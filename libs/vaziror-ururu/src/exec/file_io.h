// File steps of shell output capture: writing, appending and copying the bytes of spill files
// (which are created with the offload store's `create_staging_file`). Blocking; any thread.
#pragma once

#include "vaziror_ururu/exec/shell_exec.h"

#include "platform/process.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace vaziror_ururu::exec {

// Writes every byte, repeating interrupted and partial writes.
[[nodiscard]] std::expected<void, zerudur_events::IoError> write_all(int fd, std::string_view bytes,
                                                          const std::filesystem::path& path);
[[nodiscard]] std::expected<platform::UniqueFd, zerudur_events::IoError> open_for_append(const std::filesystem::path& path);
// Copies the whole of `from` to the end of `to_fd`, chunk by chunk; the number of bytes copied.
[[nodiscard]] std::expected<std::uint64_t, zerudur_events::IoError> append_file(int to_fd, const std::filesystem::path& to_path,
                                                                     const std::filesystem::path& from);
// The file's length as the file system reports it.
[[nodiscard]] std::expected<std::uint64_t, zerudur_events::IoError> file_length(int fd, const std::filesystem::path& path);
// Removes a file; a failure is ignored (the file is only left behind).
void remove_quietly(const std::filesystem::path& path);

} // namespace vaziror_ururu::exec
