// The reader's string scan passes over plain ASCII in whole words: every special byte (quotation
// mark, backslash, control byte, a multi-byte scalar) must still be found wherever it sits in a word
// and near the text's end.
#include "platform/codec/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::codec {
namespace {

struct Read {
    std::string value {};
    std::string error {};
};

Read read_string(std::string_view text)
{
    JsonReader reader(text);
    auto value = reader.parse_string();
    if (!value)
        return {.error = value.error().detail};
    return {.value = std::string(*value)};
}

TEST(JsonReaderString, FindsEverySpecialByteAtEveryOffset)
{
    struct Case {
        std::string_view name, body, expected, error;
    };
    const Case cases[] = {
        {"plain", "abc", "abc", ""},
        {"escape", "a\\nb", "a\nb", ""},
        {"escaped quote", "say \\\"hi\\\"", "say \"hi\"", ""},
        {"unicode escape pair", "\\ud83d\\ude00!", "\xF0\x9F\x98\x80!", ""},
        {"two byte scalar", "caf\xC3\xA9", "caf\xC3\xA9", ""},
        {"four byte scalar", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
        {"control byte", "a\tb", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"nul byte", std::string_view("a\0b", 3), "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"delete is plain", "a\x7F" "b", "a\x7F" "b", ""},
        {"lone continuation byte", "a\x80" "b", "", "invalid unicode code point"},
        {"bad escape", "a\\qb", "", "invalid escape"},
    };
    for (const auto& c : cases) {
        // The special byte lands at each position of an eight-byte word, and the text ends at once
        // after the closing mark or goes on.
        for (std::size_t pad = 0; pad < 17; ++pad) {
            for (const std::string_view tail : {"", ",\"next\""}) {
                SCOPED_TRACE(std::string(c.name) + " pad " + std::to_string(pad) + " tail " + std::string(tail));
                const std::string padding(pad, 'x');
                const std::string text = "\"" + padding + std::string(c.body) + padding + "\"" + std::string(tail);
                const auto read = read_string(text);
                EXPECT_EQ(read.error, c.error);
                if (c.error.empty()) {
                    EXPECT_EQ(read.value, padding + std::string(c.expected) + padding);
                }
            }
        }
    }
}

TEST(JsonReaderString, UnterminatedAtEveryLength)
{
    for (std::size_t length = 0; length < 20; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(read_string("\"" + std::string(length, 'y')).error, "EOF while parsing a string");
        EXPECT_EQ(read_string("\"" + std::string(length, 'y') + "\\").error, "EOF while parsing a string");
    }
}

TEST(JsonReaderString, EscapedStringsDoNotLeakIntoTheNextRead)
{
    JsonReader reader(R"("a\nb" "plain" "c\td")");
    EXPECT_EQ(reader.parse_string().value(), "a\nb");
    ASSERT_EQ(reader.peek_token(), '"');
    EXPECT_EQ(reader.parse_string().value(), "plain");
    ASSERT_EQ(reader.peek_token(), '"');
    EXPECT_EQ(reader.parse_string().value(), "c\td");
}

} // namespace
} // namespace platform::codec
