#include "primitives.h"

// platform/try.h names std::string_view without including its header.
#include <string_view>

#include "platform/try.h"

#include <sodium.h>

namespace zerudur_crypto::primitives {
namespace {

void ensure_sodium()
{
    // sodium_init is idempotent and thread-safe; it answers 1 once the library is ready.
    if (sodium_init() < 0)
        platform::panic("libsodium could not be initialised");
}

// The order L of the Ed25519 group, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

} // namespace

bool acceptable_ed25519_key(std::span<const std::uint8_t, 32> key)
{
    ensure_sodium();
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool acceptable_ed25519_signature(std::span<const std::uint8_t, 64> signature)
{
    // S (bytes 32..63, little-endian) must be below L.
    for (int index = 31; index >= 0; --index) {
        std::uint8_t byte = signature[32 + static_cast<std::size_t>(index)];
        if (byte < kGroupOrder[static_cast<std::size_t>(index)])
            return true;
        if (byte > kGroupOrder[static_cast<std::size_t>(index)])
            return false;
    }
    return false;
}

bool verify_ed25519_strict(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, 32> key)
{
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool curve25519_small_order(std::span<const std::uint8_t, 32> key)
{
    ensure_sodium();
    // Multiplying by the cofactor 8 and finding the u-coordinate 0 marks a small-order point. Any
    // clamped scalar is a multiple of 8 with its top bit below both group orders, so libsodium's
    // ladder yields all zeros (and reports -1) exactly for those points; the scalar's value is
    // otherwise irrelevant and the product is wiped.
    std::array<std::uint8_t, 32> scalar {};
    scalar.fill(0x5a);
    std::array<std::uint8_t, 32> product {};
    bool small = crypto_scalarmult_curve25519(product.data(), scalar.data(), key.data()) != 0;
    sodium_memzero(product.data(), product.size());
    return small;
}

} // namespace zerudur_crypto::primitives
