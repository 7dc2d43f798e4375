// UTF-8 checks, lossy decoding and white-space trimming shared by every crate that turns outside
// bytes (file names, command lines, model texts, git output) into text. This is the one decoder of
// the system: every crate that decodes, checks, trims or cuts UTF-8 comes here, so two parts of the
// system never disagree about which bytes are text. Pure functions; any thread.
//
// Ill-formed input follows the Unicode "maximal subpart" practice (the one WHATWG's decoder uses):
// a lead byte and the continuation bytes after it that could still have begun a well-formed
// sequence form one invalid piece, and any other byte is a piece of its own. So "\xE2\x82" (a cut
// euro sign) is one piece, while "\xC0\xAF" (an overlong slash), "\xED\xA0\x80" (a surrogate) and
// "\x80\x80" (stray continuation bytes) are one piece per byte.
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

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The scalar value at the start of `bytes`, or nothing for an empty text or a sequence that is cut
// off, overlong, a surrogate or past U+10FFFF.
[[nodiscard]] std::optional<Utf8Scalar> decode_utf8(std::string_view bytes);

// The scalar value at the start of `bytes`, or U+FFFD spanning the maximal invalid piece there.
// The length is 0 only for an empty text.
[[nodiscard]] Utf8Scalar decode_utf8_lossy(std::string_view bytes);

// The length of the longest prefix that is valid UTF-8.
[[nodiscard]] std::size_t valid_utf8_prefix_length(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The length of the sequence that the end of `bytes` cuts short: a valid lead byte and the
// continuation bytes that may still complete it (0 when the text does not end in one). A reader of
// a stream keeps these bytes for the next chunk; a cut head of a file drops them.
[[nodiscard]] std::size_t cut_utf8_tail_length(std::string_view bytes);

// Every maximal invalid piece becomes one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (U+FFFD for a surrogate or a value past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The longest prefix of at most `max_bytes` bytes that does not end inside a sequence.
[[nodiscard]] std::string_view utf8_prefix_on_boundary(std::string_view text, std::size_t max_bytes);

// The number of scalar values, each maximal invalid piece counting as one (it reads as one U+FFFD).
[[nodiscard]] std::size_t count_utf8_scalars(std::string_view text);
// The first `count` scalar values (or invalid pieces) of the text.
[[nodiscard]] std::string_view first_utf8_scalars(std::string_view text, std::size_t count);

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
