// Fixed-size Base64 texts of public keys and signatures.
//
// Keys (32 bytes, Ed25519 or Curve25519) and Ed25519 signatures (64 bytes) never travel as raw
// bytes: records, frames and pairing codes carry them as standard padded Base64 (44 and 88
// characters). One byte string has exactly one text, so holders compare key texts as text; the
// decoders are therefore strict (platform::base64_decode: canonical padding, zero unused bits) and
// then insist on the exact length. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zerudur_crypto {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

enum class FixedBase64ErrorKind : std::uint8_t { InvalidBase64, WrongLength };

struct FixedBase64Error {
    FixedBase64ErrorKind kind {};
    std::string decoder_reason;  // InvalidBase64: the Base64 decoder's description
    std::size_t expected = 0;    // WrongLength
    std::size_t actual = 0;      // WrongLength

    // "invalid base64: <reason>" or "wrong length: expected 32 bytes, got 31".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const FixedBase64Error&, const FixedBase64Error&) = default;
};

[[nodiscard]] std::string key_to_base64(std::span<const std::uint8_t, 32> key);
[[nodiscard]] std::string signature_to_base64(std::span<const std::uint8_t, 64> signature);
[[nodiscard]] std::expected<PublicKeyBytes, FixedBase64Error> decode_base64_key(std::string_view text);
[[nodiscard]] std::expected<SignatureBytes, FixedBase64Error> decode_base64_signature(std::string_view text);

// "invalid base64: " and the strict decoder's description: the text every relay byte field reports.
[[nodiscard]] std::string invalid_base64_text(std::string_view decoder_reason);

} // namespace zerudur_crypto
