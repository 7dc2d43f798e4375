#include "zerudur_crypto/key_text.h"

#include "platform/base64.h"

#include <algorithm>

namespace zerudur_crypto {
namespace {

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, FixedBase64Error> decode_fixed(std::string_view text)
{
    auto decoded = platform::base64_decode(text, platform::Base64Alphabet::Standard, platform::Base64Padding::Padded);
    if (!decoded)
        return std::unexpected(FixedBase64Error { FixedBase64ErrorKind::InvalidBase64, decoded.error().to_string(), 0, 0 });
    if (decoded->size() != N)
        return std::unexpected(FixedBase64Error { FixedBase64ErrorKind::WrongLength, {}, N, decoded->size() });
    std::array<std::uint8_t, N> out {};
    std::copy(decoded->begin(), decoded->end(), out.begin());
    return out;
}

} // namespace

std::string invalid_base64_text(std::string_view decoder_reason)
{
    return "invalid base64: " + std::string(decoder_reason);
}

std::string FixedBase64Error::to_string() const
{
    if (kind == FixedBase64ErrorKind::InvalidBase64)
        return invalid_base64_text(decoder_reason);
    return "wrong length: expected " + std::to_string(expected) + " bytes, got " + std::to_string(actual);
}

std::string key_to_base64(std::span<const std::uint8_t, 32> key)
{
    return platform::base64_encode(std::span<const std::uint8_t>(key));
}

std::string signature_to_base64(std::span<const std::uint8_t, 64> signature)
{
    return platform::base64_encode(std::span<const std::uint8_t>(signature));
}

std::expected<PublicKeyBytes, FixedBase64Error> decode_base64_key(std::string_view text)
{
    return decode_fixed<32>(text);
}

std::expected<SignatureBytes, FixedBase64Error> decode_base64_signature(std::string_view text)
{
    return decode_fixed<64>(text);
}

} // namespace zerudur_crypto
