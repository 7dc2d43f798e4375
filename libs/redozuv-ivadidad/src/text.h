// Small UTF-8 helpers shared by the settings readers, the checks and the operator texts.
//
// The settings rules count and trim in Unicode terms (white space is the Unicode White_Space set,
// name lengths are counted in scalar values), while the stored text is UTF-8; these helpers keep that
// conversion in one place. They assume valid UTF-8 where they decode and never read past the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace redozuv_ivadidad::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value starting at `offset`; `length` receives its byte length (1 for a stray
// byte, which is returned as U+FFFD).
[[nodiscard]] char32_t decode_at(std::string_view text, std::size_t offset, std::size_t& length);

[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// The text without Unicode White_Space at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] bool is_blank(std::string_view text);

[[nodiscard]] std::size_t count_scalars(std::string_view text);
// The first `count` scalar values of the text.
[[nodiscard]] std::string_view first_scalars(std::string_view text, std::size_t count);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
[[nodiscard]] std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes);

// The bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

} // namespace redozuv_ivadidad::text
