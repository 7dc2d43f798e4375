#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Base64Alphabet;
using platform::Base64ErrorKind;
using platform::Base64Padding;

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

TEST(Base64, EncodesAndDecodesTheRfcVectors)
{
    struct Case {
        std::string_view input, padded, unpadded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
            EXPECT_EQ(platform::base64_encode(c.input, alphabet, Base64Padding::Padded), c.padded);
            EXPECT_EQ(platform::base64_encode(c.input, alphabet, Base64Padding::Unpadded), c.unpadded);
            EXPECT_EQ(platform::base64_decode(c.padded, alphabet, Base64Padding::Padded).value(), bytes_of(c.input));
            EXPECT_EQ(platform::base64_decode(c.unpadded, alphabet, Base64Padding::Unpadded).value(), bytes_of(c.input));
        }
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheirLastTwoDigits)
{
    const std::vector<std::uint8_t> bytes = {0xfb, 0xef, 0xff};
    EXPECT_EQ(platform::base64_encode(bytes, Base64Alphabet::Standard), "++//");
    EXPECT_EQ(platform::base64_encode(bytes, Base64Alphabet::UrlSafe), "--__");
    EXPECT_EQ(platform::base64_decode("--__", Base64Alphabet::UrlSafe).value(), bytes);

    // Every byte value at every position of a group survives a round trip in all four forms.
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t length = 254; length <= 256; ++length) {
        const std::span<const std::uint8_t> input(all.data(), length);
        for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe})
            for (const auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
                const auto text = platform::base64_encode(input, alphabet, padding);
                EXPECT_EQ(platform::base64_decode(text, alphabet, padding).value(),
                          std::vector<std::uint8_t>(input.begin(), input.end()));
            }
    }
}

TEST(Base64, DecodingRefusesEveryNonCanonicalText)
{
    struct Case {
        const char* name;
        std::string text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        Base64ErrorKind kind;
        std::size_t position;
    };
    constexpr auto Std = Base64Alphabet::Standard;
    constexpr auto Url = Base64Alphabet::UrlSafe;
    constexpr auto Pad = Base64Padding::Padded;
    constexpr auto NoPad = Base64Padding::Unpadded;
    const Case cases[] = {
        {"padded text missing its padding", "Zg", Std, Pad, Base64ErrorKind::BadLength, 2},
        {"one pad short", "Zg=", Std, Pad, Base64ErrorKind::BadLength, 3},
        {"three pads", "Z===", Std, Pad, Base64ErrorKind::BadPadding, 1},
        {"padding in the middle", "Zg==Zm9v", Std, Pad, Base64ErrorKind::BadPadding, 2},
        {"padding before a digit", "Zg=v", Std, Pad, Base64ErrorKind::BadPadding, 2},
        {"padding where none is allowed", "Zg==", Std, NoPad, Base64ErrorKind::BadPadding, 2},
        {"lone final digit", "Zm9vY", Std, NoPad, Base64ErrorKind::BadLength, 5},
        {"stray bits after one byte", "Zh==", Std, Pad, Base64ErrorKind::NonCanonical, 1},
        {"stray bits after two bytes", "Zm9", Std, NoPad, Base64ErrorKind::NonCanonical, 2},
        {"whitespace", "Zm9v\nYmFy", Std, NoPad, Base64ErrorKind::BadCharacter, 4},
        {"url digit in standard text", "-_8=", Std, Pad, Base64ErrorKind::BadCharacter, 0},
        {"standard digit in url text", "+/8=", Url, Pad, Base64ErrorKind::BadCharacter, 0},
        {"embedded nul", std::string("Zm\0v", 4), Std, Pad, Base64ErrorKind::BadCharacter, 2},
        {"high byte", "Zm9\xc3", Std, Pad, Base64ErrorKind::BadCharacter, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = platform::base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().position, c.position);
        EXPECT_NE(result.error().to_string().find(platform::display_text(c.kind)), std::string::npos);
    }
}

} // namespace
