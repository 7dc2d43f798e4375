// The two character properties the classifier's record escaping needs (see unicode_tables.cpp).
#pragma once

namespace zerudur_automode::classifier {

[[nodiscard]] bool is_printable(char32_t code_point);
[[nodiscard]] bool is_grapheme_extend(char32_t code_point);

} // namespace zerudur_automode::classifier
