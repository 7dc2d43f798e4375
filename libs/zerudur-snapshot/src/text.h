// Text helpers shared by the engine and the timeline: git prints bytes and paths are bytes, while
// every text this crate hands out is UTF-8 with U+FFFD in place of invalid sequences.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zerudur_snapshot::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Removes Unicode White_Space from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// Removes Unicode White_Space from the end only.
[[nodiscard]] std::string_view trim_unicode_space_end(std::string_view text);
// The path's bytes as lossy UTF-8 text.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

} // namespace zerudur_snapshot::text
