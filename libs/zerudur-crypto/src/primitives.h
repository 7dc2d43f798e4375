// The elliptic-curve checks every part of this crate shares, all through libsodium.
//
// Signature checks are strict: `crypto_sign_verify_detached` refuses a non-canonical S, a
// small-order public key and a small-order R, so a signature cannot be bent into a second valid one
// (the Olm library's own check accepts S+L and is never used). Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zerudur_crypto::primitives {

// 32 bytes that decode as an Ed25519 point fit to serve as a public key.
[[nodiscard]] bool acceptable_ed25519_key(std::span<const std::uint8_t, 32> key);
// 64 bytes whose S half is a canonical scalar (below the group order).
[[nodiscard]] bool acceptable_ed25519_signature(std::span<const std::uint8_t, 64> signature);
[[nodiscard]] bool verify_ed25519_strict(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, 32> key);
// Whether a Curve25519 u-coordinate is a point of small order (order 1, 2, 4 or 8, any encoding).
[[nodiscard]] bool curve25519_small_order(std::span<const std::uint8_t, 32> key);

} // namespace zerudur_crypto::primitives
