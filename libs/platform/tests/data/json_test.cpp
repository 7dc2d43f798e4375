#include "platform/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using platform::JsonErrorKind;
using platform::kMaxJsonNesting;

std::string repeated(std::string_view piece, int count)
{
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The nesting shapes outside JSON arrives in, each `depth` containers deep.
struct Shape {
    const char* name;
    std::string (*make)(int depth);
};

const Shape kShapes[] = {
    {"arrays", [](int depth) { return repeated("[", depth) + repeated("]", depth); }},
    {"objects", [](int depth) { return repeated("{\"k\":", depth) + "1" + repeated("}", depth); }},
    {"mixed", [](int depth) { return repeated("{\"a\":[", depth / 2) + repeated("[", depth % 2) + repeated("]", depth % 2) + repeated("]}", depth / 2); }},
    {"spaced", [](int depth) { return repeated(" [\n", depth) + "null" + repeated(" ]\r\n", depth); }},
    {"repeated keys", [](int depth) { return repeated("{\"x\":1,\"x\":", depth) + "2" + repeated("}", depth); }},
};

TEST(Json, NestingUpToTheLimitParsesAndDeeperIsRefusedWhateverTheShape)
{
    for (const auto& shape : kShapes) {
        for (const int depth : {1, 2, kMaxJsonNesting - 1, kMaxJsonNesting}) {
            SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(depth));
            const auto parsed = platform::parse_json(shape.make(depth));
            ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
            // What came through may be walked recursively: copied, compared, printed.
            const nlohmann::json copy = *parsed;
            EXPECT_EQ(copy, *parsed);
            EXPECT_EQ(platform::parse_json(parsed->dump()).value(), *parsed);
            EXPECT_TRUE(platform::parse_ordered_json(shape.make(depth)).has_value());
        }
        for (const int depth : {kMaxJsonNesting + 1, kMaxJsonNesting + 2, 1000, 17000, 100000}) {
            SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(depth));
            const std::string text = shape.make(depth);
            for (const auto& error : {platform::parse_json(text).error(), platform::parse_ordered_json(text).error()}) {
                EXPECT_EQ(error.kind, JsonErrorKind::TooDeep);
                EXPECT_NE(error.to_string().find("deeper than allowed"), std::string::npos);
            }
            // Cut short after its last opener, the text is still refused for its depth, not its end.
            EXPECT_EQ(platform::parse_json(text.substr(0, text.find_last_of("[{") + 1)).error().kind, JsonErrorKind::TooDeep);
        }
    }
}

TEST(Json, OnlyBracketsOutsideStringsCount)
{
    const std::string deep_text = repeated("[{", 50000);
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"\"" + deep_text + "\"", true},
        {"{\"" + deep_text + "\":[\"" + deep_text + "\"]}", true},
        // An escaped quote does not end the string, so the brackets after it are still text.
        {"\"\\\"" + deep_text + "\"", true},
        // An escaped backslash does, so the brackets after it count.
        {"[\"\\\\\"," + deep_text + "]", false},
        // Stray closers first buy no room for openers later.
        {repeated("]", 500) + repeated("[", kMaxJsonNesting + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const auto nesting = platform::check_json_nesting(c.text);
        EXPECT_EQ(nesting.has_value(), c.accepted);
        if (c.accepted)
            EXPECT_TRUE(platform::parse_json(c.text).has_value());
        else
            EXPECT_EQ(platform::parse_json(c.text).error().kind, JsonErrorKind::TooDeep);
    }
}

TEST(Json, SyntaxErrorsAreRefusedWithTheParsersWords)
{
    for (const std::string_view text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"\x01\"", "\"\xff\""}) {
        SCOPED_TRACE(text);
        const auto parsed = platform::parse_json(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, JsonErrorKind::Syntax);
        EXPECT_FALSE(parsed.error().detail.empty());
        EXPECT_EQ(parsed.error().detail.find("[json.exception"), std::string::npos);
    }
}

TEST(Json, NestingCheckTakesItsOwnLimit)
{
    EXPECT_TRUE(platform::check_json_nesting("[[1]]", 2).has_value());
    const auto refused = platform::check_json_nesting("[[[1]]]", 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().position, 2u);
}

} // namespace
