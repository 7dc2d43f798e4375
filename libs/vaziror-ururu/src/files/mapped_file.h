// The file work shared by `Write` and `Edit`: the cancellable attempt that runs it, and the
// replacement of a file's whole content.
//
// A replacement goes to a staging file beside the target that is then renamed over it, so a crash
// or a full disk mid-write leaves the old content rather than a truncated file; the target keeps its
// permission bits (a new file gets the default mode: 0666 narrowed by the process's file-creation
// mask). Because the target is a new file after the rename, hard links to the old one keep the old
// content. A target this process may not write is refused as before, instead of being replaced
// through the folder's rights.
#pragma once

#include "vaziror_ururu/tool.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace vaziror_ururu::files {

inline constexpr std::size_t kMaxFileContentBytes = 10485760;

// Tests the call's token, then runs the attempt on this thread. The attempt tests the token again
// between its steps where it may still stop without having changed anything on disk.
[[nodiscard]] ToolResult mapped_file(const platform::CancellationToken& cancel, std::string_view tool_name,
                                     const std::function<ToolResult()>& attempt);

// Replaces the file's content; `existing_mode` is the target's current mode, absent for a new file.
// The error is an errno value.
[[nodiscard]] std::expected<void, int> replace_file_content(const std::filesystem::path& path, std::string_view content,
                                                            std::optional<::mode_t> existing_mode);

// The path shown in results: below the call's working directory when it lies there.
[[nodiscard]] std::string display_path(const std::filesystem::path& resolved, const std::filesystem::path& cwd);

// Reads a whole file; the error is an errno value.
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

} // namespace vaziror_ururu::files
