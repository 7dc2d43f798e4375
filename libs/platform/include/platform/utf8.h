// UTF-8 checks, lossy decoding and white-space trimming shared by every crate that turns outside
// bytes (file names, command lines, model texts) into text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One Unicode scalar value and the number of bytes that encode it.
struct Utf8Scalar {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The scalar value at the start of `bytes`, or nothing for an empty text or a sequence that is cut
// off, overlong, a surrogate or past U+10FFFF.
[[nodiscard]] std::optional<Utf8Scalar> decode_utf8(std::string_view bytes);

// The length of the longest prefix that is valid UTF-8.
[[nodiscard]] std::size_t valid_utf8_prefix_length(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Every maximal invalid piece (a bad lead byte with the stray continuation bytes after it) becomes
// one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// Unicode White_Space trimmed from both ends (or only the end); bytes that are not UTF-8 are never
// taken for white space.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);
[[nodiscard]] std::string_view trim_trailing_unicode_whitespace(std::string_view text);
// True when nothing but Unicode White_Space remains.
[[nodiscard]] bool is_blank(std::string_view text);

// The ASCII blanks a C locale's isspace accepts.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";

// The text without leading and trailing bytes from `blanks`.
[[nodiscard]] std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiWhitespace);

} // namespace platform
