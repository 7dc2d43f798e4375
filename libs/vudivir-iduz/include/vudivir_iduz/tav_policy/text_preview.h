// Previews of model- and operator-written texts for notices and list entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vudivir_iduz::tav_policy {

inline constexpr std::size_t kPreviewCharacters = 160;

// The text with Unicode white space trimmed from both ends; when that has more than 160 characters
// (Unicode scalar values), its first 160 followed by "…" (U+2026). The cut never splits a character;
// bytes that are not UTF-8 count one character per invalid piece and are kept as they are.
[[nodiscard]] std::string preview_text(std::string_view text);

} // namespace vudivir_iduz::tav_policy
