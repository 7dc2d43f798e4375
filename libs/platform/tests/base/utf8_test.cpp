#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Utf8, ValidityPrefixAndLossyDecoding)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::size_t prefix;
        std::string lossy;
    };
    const Case cases[] = {
        {"empty", "", true, 0, ""},
        {"ascii", "abc", true, 3, "abc"},
        {"two to four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest scalar", "\xF4\x8F\xBF\xBF", true, 4, "\xF4\x8F\xBF\xBF"},
        {"lone continuation bytes are one piece", "a\x80\x80z", false, 1, "a\uFFFDz"},
        {"cut at the end", "ab\xE2\x82", false, 2, "ab\uFFFD"},
        {"cut before ascii", "\xE2\x82x", false, 0, "\uFFFDx"},
        {"overlong", "\xC0\xAF", false, 0, "\uFFFD"},
        {"surrogate", "\xED\xA0\x80!", false, 0, "\uFFFD!"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0, "\uFFFD"},
        {"invalid lead byte", "\xFF\xC3\xA9", false, 0, "\uFFFD\xC3\xA9"},
        {"valid after a bad lead keeps its own bytes", "\xFE\xE2\x82\xAC", false, 0, "\uFFFD\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(platform::valid_utf8_prefix_length(c.bytes), c.prefix);
        EXPECT_EQ(platform::utf8_lossy(c.bytes), c.lossy);
    }
}

TEST(Utf8, DecodesOneScalar)
{
    const auto euro = platform::decode_utf8("\xE2\x82\xAC rest");
    ASSERT_TRUE(euro);
    EXPECT_EQ(euro->code_point, U'\u20AC');
    EXPECT_EQ(euro->length, 3U);
    EXPECT_FALSE(platform::decode_utf8(""));
    EXPECT_FALSE(platform::decode_utf8("\xE2\x82"));
}

TEST(Utf8, Trimming)
{
    struct Case {
        const char* name;
        std::string text;
        std::string both;
        std::string trailing;
        bool blank;
    };
    const Case cases[] = {
        {"nothing to trim", "a b", "a b", "a b", false},
        {"ascii blanks", " \t\na\r\f\v ", "a", " \t\na", false},
        {"wide spaces", "\xE3\x80\x80" "a\xC2\xA0\xE2\x80\xAF", "a", "\xE3\x80\x80" "a", false},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x", "\xE2\x80\xA8x", false},
        {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", false},
        {"invalid bytes are never white space", "\xA0x\xC2", "\xA0x\xC2", "\xA0x\xC2", false},
        {"only white space", " \xC2\x85\t", "", "", true},
        {"empty", "", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::trim_unicode_whitespace(c.text), c.both);
        EXPECT_EQ(platform::trim_trailing_unicode_whitespace(c.text), c.trailing);
        EXPECT_EQ(platform::is_blank(c.text), c.blank);
    }

    EXPECT_EQ(platform::trim_ascii(" \f x y \v"), "x y");
    EXPECT_EQ(platform::trim_ascii("\fx\n", " \t\r\n"), "\fx");
    EXPECT_EQ(platform::trim_ascii(" \t "), "");
}

} // namespace
