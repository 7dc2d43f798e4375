// Fixed-size key and signature texts: one text per byte string, strict decoding.
#include "zerudur_crypto/key_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace zerudur_crypto {
namespace {

TEST(KeyText, EncodesKeysAndSignaturesAtTheirFixedLengths)
{
    PublicKeyBytes zero_key {};
    EXPECT_EQ(key_to_base64(zero_key), std::string(43, 'A') + "=");
    SignatureBytes signature {};
    signature.fill(0xff);
    std::string text = signature_to_base64(signature);
    EXPECT_EQ(text.size(), 88U);
    EXPECT_EQ(text.substr(86), "==");
    EXPECT_EQ(decode_base64_signature(text), signature);

    PublicKeyBytes key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(decode_base64_key(key_to_base64(key)), key);
}

TEST(KeyText, RefusesEveryOtherFormWithItsTypedError)
{
    struct Case {
        std::string_view name;
        std::string text;
        FixedBase64ErrorKind kind;
        std::optional<std::string> display; // exact text when the decoder's reason is not involved
    };
    std::string key_text = key_to_base64(PublicKeyBytes {});
    const Case cases[] = {
        {"unpadded 43 characters", std::string(43, 'A'), FixedBase64ErrorKind::InvalidBase64, std::nullopt},
        {"empty", "", FixedBase64ErrorKind::WrongLength, "wrong length: expected 32 bytes, got 0"},
        {"a signature's text", signature_to_base64(SignatureBytes {}), FixedBase64ErrorKind::WrongLength, "wrong length: expected 32 bytes, got 64"},
        {"url-safe minus", "-" + key_text.substr(1), FixedBase64ErrorKind::InvalidBase64, std::nullopt},
        {"url-safe underscore", "_" + key_text.substr(1), FixedBase64ErrorKind::InvalidBase64, std::nullopt},
        {"unused bits set before the padding", std::string(42, 'A') + "B=", FixedBase64ErrorKind::InvalidBase64, std::nullopt},
        {"padding inside", "A=" + std::string(42, 'A'), FixedBase64ErrorKind::InvalidBase64, std::nullopt},
        {"31 bytes", key_to_base64(PublicKeyBytes {}).substr(0, 40) + "AA==", FixedBase64ErrorKind::WrongLength, "wrong length: expected 32 bytes, got 31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_base64_key(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, c.kind);
        if (c.display)
            EXPECT_EQ(decoded.error().to_string(), *c.display);
        else
            EXPECT_TRUE(decoded.error().to_string().starts_with("invalid base64: ")) << decoded.error().to_string();
    }
    auto short_signature = decode_base64_signature(std::string(87, 'A'));
    ASSERT_FALSE(short_signature.has_value());
    EXPECT_EQ(short_signature.error().kind, FixedBase64ErrorKind::InvalidBase64);
}

} // namespace
} // namespace zerudur_crypto
