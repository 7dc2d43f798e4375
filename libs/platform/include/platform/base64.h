// Base64 (RFC 4648) in the standard and URL-safe alphabets, with or without padding.
//
// Decoding is strict, because the decoded bytes are keys, tokens and signatures whose text must have
// exactly one form: the alphabet and padding are the caller's choice and anything else is refused
// (characters outside the alphabet, whitespace, missing or extra padding, a length no encoder
// produces, and set bits left over after the last byte).
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };
enum class Base64Padding : std::uint8_t { Padded, Unpadded };

enum class Base64ErrorKind : std::uint8_t { BadCharacter, BadPadding, BadLength, NonCanonical };
[[nodiscard]] std::string_view display_text(Base64ErrorKind kind);

struct Base64Error {
    Base64ErrorKind kind;
    std::size_t position = 0; // offset in the text where the problem was found
    Cause cause {};

    [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        Base64Padding padding = Base64Padding::Padded);
[[nodiscard]] std::string base64_encode(std::string_view bytes,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        Base64Padding padding = Base64Padding::Padded);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(
    std::string_view text,
    Base64Alphabet alphabet = Base64Alphabet::Standard,
    Base64Padding padding = Base64Padding::Padded);

} // namespace platform
