#include "vaziror_ururu/collab/ask_user_question_tool.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::collab {
namespace {

using nlohmann::json;

json option(std::string_view label, std::string_view description = "what it means")
{
    return {{"label", label}, {"description", description}};
}

json question(json options = json::array({option("A"), option("B")}))
{
    return {{"header", "Scope"}, {"question", "Which scope?"}, {"options", std::move(options)}};
}

ToolResult ask(const json& arguments)
{
    ToolContext context;
    platform::CancellationToken cancel;
    return AskUserQuestionTool::create()->execute(arguments, context, cancel);
}

TEST(AskUserQuestionTool, RefusesABadBatchNamingTheFirstProblem)
{
    auto second_missing_description = json::array({question(), question()});
    second_missing_description[1]["options"] = json::array({option("A"), option("B"), {{"label", "C"}}});
    auto blank_header = question();
    blank_header["header"] = "   ";
    auto question_not_text = question();
    question_not_text["question"] = 4;

    struct Case {
        std::string_view name;
        json arguments;
        std::string_view message;
    };
    const Case cases[] = {
        {"no questions", json::object(), "missing required array `questions`"},
        {"questions not an array", {{"questions", question()}}, "missing required array `questions`"},
        {"empty batch", {{"questions", json::array()}}, "`questions` is empty — ask at least one question"},
        {"five questions", {{"questions", json::array({question(), question(), question(), question(), question()})}},
         "at most 4 questions per call (got 5) — batch the essential ones"},
        {"blank header", {{"questions", {blank_header}}}, "question 0: missing or empty `header`"},
        {"question not text", {{"questions", {question_not_text}}}, "question 0: missing or empty `question`"},
        {"question not an object", {{"questions", {"Which?"}}}, "question 0: missing or empty `header`"},
        {"options missing", {{"questions", {json {{"header", "h"}, {"question", "q"}}}}},
         "question 0: missing required array `options`"},
        {"one option", {{"questions", {question(json::array({option("A")}))}}},
         "question 0: provide 2–4 `options` (got 1)"},
        {"five options",
         {{"questions",
           {question(json::array({option("A"), option("B"), option("C"), option("D"), option("E")}))}}},
         "question 0: provide 2–4 `options` (got 5)"},
        {"blank label", {{"questions", {question(json::array({option("A"), option(" \n")}))}}},
         "question 0 option 1: missing or empty `label`"},
        {"second question third option without description", {{"questions", second_missing_description}},
         "question 1 option 2: missing or empty `description`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ask(c.arguments);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ToolCallErrorKind::InvalidArguments);
        EXPECT_EQ(result.error().to_string(), fmt::format("invalid arguments for `AskUserQuestion`: {}", c.message));
    }
}

TEST(AskUserQuestionTool, PosesTheTrimmedBatch)
{
    auto first = question(json::array({option(" Small ", " fast "), option("Large", "thorough")}));
    first["header"] = "  Scope\t";
    first["multiSelect"] = "true"; // only the JSON value true selects several
    first["colour"] = "ignored";
    auto second = question();
    second["multiSelect"] = true;

    auto result = ask({{"questions", json::array({first, second, question(), question()})}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "4 question(s) posed to the user");

    auto batch = posed_questions(result.error());
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 4u);
    PosedQuestion expected_first {
        .header = "Scope",
        .question = "Which scope?",
        .options = {{"Small", "fast"}, {"Large", "thorough"}},
        .id = "",
        .multi_select = false,
    };
    EXPECT_EQ((*batch)[0], expected_first);
    EXPECT_TRUE((*batch)[1].multi_select);
}

TEST(AskUserQuestionTool, OnlyAPosedOutcomeCarriesABatch)
{
    EXPECT_FALSE(posed_questions(ToolCallError::invalid_arguments("AskUserQuestion", "[]")).has_value());
    auto not_a_batch = questions_posed({});
    not_a_batch.message = "{\"questions\":1}";
    EXPECT_FALSE(posed_questions(not_a_batch).has_value());
}

} // namespace
} // namespace vaziror_ururu::collab
