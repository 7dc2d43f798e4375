#include "dovuzuz_uza/args/answer_arguments.h"

#include <gtest/gtest.h>

namespace dovuzuz_uza::args {
namespace {

TEST(AnswerArguments, Cases)
{
    struct Case {
        std::string_view name, arguments, error;
        std::size_t count = 0;
    };
    const Case cases[] = {
        {"empty list", R"({"answers":[]})", "", 0},
        {"no free text", R"({"answers":[{"questionId":"q","selected":[]}]})", "", 1},
        {"null free text and an extra key", R"({"answers":[{"questionId":"","selected":["a"],"freeText":null,"x":1}]})", "", 1},
        {"same question twice", R"({"answers":[{"questionId":"q","selected":["a"]},{"questionId":"q","selected":["b"]}]})", "", 2},
        {"positional", R"({"answers":[["q",["a"],null]]})", "", 1},
        {"null selected", R"({"answers":[{"questionId":"q","selected":null}]})",
         "`answer_user_question`: argument `answers`: invalid type: null, expected a sequence"},
        {"no selected", R"({"answers":[{"questionId":"q","freeText":"f"}]})",
         "`answer_user_question`: argument `answers`: missing field `selected`"},
        {"an object", R"({"answers":{"questionId":"q","selected":[]}})",
         "`answer_user_question`: argument `answers`: invalid type: map, expected a sequence"},
        {"positional of two", R"({"answers":[["q",["a"]]]})",
         "`answer_user_question`: argument `answers`: invalid length 2, expected struct UserAnswer with 3 elements"},
        {"positional of four", R"({"answers":[["q",["a"],null,1]]})",
         "`answer_user_question`: argument `answers`: invalid length 4, expected fewer elements in array"},
        {"a number", R"({"answers":[7]})", "`answer_user_question`: argument `answers`: invalid type: integer `7`, expected struct UserAnswer"},
        {"missing", R"({"sessionId":"s"})", "`answer_user_question`: missing required argument `answers`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = platform::codec::parse_json_value(c.arguments);
        ASSERT_TRUE(value);
        auto answers = read_user_answers(CommandArguments(Road::Phone, "answer_user_question", *value));
        EXPECT_EQ(answers ? std::string() : answers.error().message(), c.error);
        if (answers) {
            EXPECT_EQ(answers->size(), c.count);
        }
    }
}

} // namespace
} // namespace dovuzuz_uza::args
