#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The classic ill-formed inputs. Each maximal invalid piece (a lead byte with the continuation
// bytes that could still have completed it, or else a single byte) becomes one U+FFFD.
TEST(Utf8, ValidityPrefixAndLossyDecoding)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::size_t prefix;
        std::string lossy;
    };
    const std::string r = "\uFFFD";
    const Case cases[] = {
        {"empty", "", true, 0, ""},
        {"ascii", "abc", true, 3, "abc"},
        {"two to four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest scalar", "\xF4\x8F\xBF\xBF", true, 4, "\xF4\x8F\xBF\xBF"},
        {"edges next to the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true, 6, "\xED\x9F\xBF\xEE\x80\x80"},
        {"a lone continuation byte", "a\x80z", false, 1, "a" + r + "z"},
        {"lone continuation bytes are one piece each", "a\x80\x80z", false, 1, "a" + r + r + "z"},
        {"cut two-byte form at the end", "ab\xC3", false, 2, "ab" + r},
        {"cut at the end", "ab\xE2\x82", false, 2, "ab" + r},
        {"cut before ascii", "\xE2\x82x", false, 0, r + "x"},
        {"cut four-byte form before a whole one", "\xF0\x9F\xF0\x9F\x98\x80", false, 0, r + "\xF0\x9F\x98\x80"},
        {"overlong two-byte slash", "\xC0\xAF", false, 0, r + r},
        {"overlong three-byte form", "\xE0\x80\xAF", false, 0, r + r + r},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", false, 0, r + r + r + r},
        {"surrogate", "\xED\xA0\x80!", false, 0, r + r + r + "!"},
        {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false, 0, r + r + r + r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0, r + r + r + r},
        {"lead byte F5", "\xF5\x80\x80\x80", false, 0, r + r + r + r},
        {"bytes FE and FF", "x\xFE\xFFy", false, 1, "x" + r + r + "y"},
        {"invalid lead byte", "\xFF\xC3\xA9", false, 0, r + "\xC3\xA9"},
        {"valid after a bad lead keeps its own bytes", "\xFE\xE2\x82\xAC", false, 0, r + "\xE2\x82\xAC"},
        // Long ASCII runs are passed over a word at a time: what follows a run is still judged.
        {"long ascii then a scalar", "0123456789abcdef\xC3\xA9xyz", true, 21, "0123456789abcdef\xC3\xA9xyz"},
        {"long ascii then a continuation byte", "0123456789abcdef\x80", false, 16, "0123456789abcdef" + r},
        {"a word of ascii then a cut form", "01234567\xE2\x82", false, 8, "01234567" + r},
        {"a bad byte inside the second word", "01234567012\xFF" "4567", false, 11, "01234567012" + r + "4567"},
        // The worked example of the Unicode standard's chapter on conformance.
        {"mix", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", false, 1, "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(platform::valid_utf8_prefix_length(c.bytes), c.prefix);
        EXPECT_EQ(platform::utf8_lossy(c.bytes), c.lossy);
        // Decoding piece by piece gives the same text as the whole-text decoder.
        std::string rebuilt;
        for (std::string_view rest = c.bytes; !rest.empty();) {
            const auto piece = platform::decode_utf8_lossy(rest);
            ASSERT_GT(piece.length, 0U);
            platform::append_utf8(rebuilt, piece.code_point);
            rest.remove_prefix(piece.length);
        }
        EXPECT_EQ(rebuilt, c.lossy);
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
    EXPECT_EQ(platform::decode_utf8_lossy("").length, 0U);
}

TEST(Utf8, CountsAndTakesScalars)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::size_t take;
        std::string taken;
    };
    const Case cases[] = {
        {"empty", "", 0, 2, ""},
        {"one to four byte forms", "h\u00E9\U0001F600", 3, 2, "h\u00E9"},
        {"take more than there is", "ab", 2, 5, "ab"},
        {"an invalid piece counts once", "a\xE2\x82z", 3, 2, "a\xE2\x82"},
        {"invalid bytes count once each", "\xC0\xAFz", 3, 1, "\xC0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::count_utf8_scalars(c.text), c.count);
        EXPECT_EQ(platform::first_utf8_scalars(c.text, c.take), c.taken);
    }
}

TEST(Utf8, EncodesScalarsAndRefusesNonScalars)
{
    struct Case {
        const char* name;
        char32_t code_point;
        std::string encoded;
    };
    const Case cases[] = {
        {"ascii", U'A', "A"},
        {"last two-byte", 0x7FF, "\xDF\xBF"},
        {"first three-byte", 0x800, "\xE0\xA0\x80"},
        {"first four-byte", 0x10000, "\xF0\x90\x80\x80"},
        {"highest scalar", 0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {"surrogate", 0xD800, "\uFFFD"},
        {"past the last scalar", 0x110000, "\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        platform::append_utf8(out, c.code_point);
        EXPECT_EQ(out, c.encoded);
    }
}

// A reader of a stream keeps a cut sequence for the next chunk; anything that can never complete is
// not kept, so it is judged as invalid at once.
TEST(Utf8, CutTailAndBoundaryPrefix)
{
    struct CutCase {
        const char* name;
        std::string bytes;
        std::size_t cut;
    };
    const CutCase cut_cases[] = {
        {"empty", "", 0},
        {"whole text", "a\xC3\xA9", 0},
        {"cut two-byte form", "a\xC3", 1},
        {"cut three-byte form", "a\xE2\x82", 2},
        {"cut four-byte form", "\xF0\x9F\x98", 3},
        {"lead of a cut form alone", "\xF0", 1},
        {"cut overlong never completes", "\xE0\x80", 0},
        {"cut surrogate never completes", "\xED\xA0", 0},
        {"cut past U+10FFFF never completes", "\xF4\x90", 0},
        {"stray continuation bytes", "\x80\x80\x80", 0},
        {"invalid lead", "a\xFF", 0},
    };
    for (const CutCase& c : cut_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::cut_utf8_tail_length(c.bytes), c.cut);
    }

    struct PrefixCase {
        const char* name;
        std::string text;
        std::size_t max_bytes;
        std::string prefix;
    };
    const PrefixCase prefix_cases[] = {
        {"fits", "a\xC3\xA9", 3, "a\xC3\xA9"},
        {"cut after a whole form", "a\xC3\xA9" "b", 3, "a\xC3\xA9"},
        {"cut inside a two-byte form", "a\xC3\xA9", 2, "a"},
        {"cut inside a four-byte form", "ab\xF0\x9F\x98\x80", 5, "ab"},
        {"stray continuation bytes are kept", "\x80\x80\x80\x80", 2, "\x80\x80"},
        {"nothing left", "\xE2\x82\xAC", 2, ""},
        {"cut inside a two-byte form after ascii", "a\u00E9", 2, "a"},
    };
    for (const PrefixCase& c : prefix_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::utf8_prefix_on_boundary(c.text, c.max_bytes), c.prefix);
    }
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
        {"plain", "  Fast  ", "Fast", "  Fast", false},
        {"no-break, ideographic and thin spaces", "\u00A0\u3000Fast\u2009", "Fast", "\u00A0\u3000Fast", false},
        {"inner space kept", " a b ", "a b", " a b", false},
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
