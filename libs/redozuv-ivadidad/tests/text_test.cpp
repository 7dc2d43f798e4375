#include "text.h"

#include <gtest/gtest.h>

namespace redozuv_ivadidad::text {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace)
{
    struct Case {
        std::string_view name, input, expected;
    };
    const Case cases[] = {
        {"plain", "  Fast  ", "Fast"},
        {"no-break and ideographic spaces", "\u00A0\u3000Fast\u2009", "Fast"},
        {"only spaces", " \t\n ", ""},
        {"inner space kept", " a b ", "a b"},
        {"zero-width space is not white space", "\u200BFast", "\u200BFast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.input), c.expected);
    }
}

TEST(Text, Utf8ValidityAndLossyDecoding)
{
    EXPECT_TRUE(is_valid_utf8("h\u00E9llo \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));         // cut sequence
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));     // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80")); // surrogate
    EXPECT_EQ(to_utf8_lossy("ab\xE2\x82"), "ab\uFFFD");
    EXPECT_EQ(to_utf8_lossy("a\xFFz"), "a\uFFFDz");
    EXPECT_EQ(count_scalars("h\u00E9\U0001F600"), 3u);
    EXPECT_EQ(first_scalars("h\u00E9\U0001F600", 2), "h\u00E9");
    EXPECT_EQ(prefix_on_boundary("a\u00E9", 2), "a");
}

} // namespace
} // namespace redozuv_ivadidad::text
