#include "vaziror_ururu/collab/ask_user_question_tool.h"
#include "platform/json.h"

#include "platform/utf8.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace vaziror_ururu::collab {

namespace {

using nlohmann::json;

constexpr std::string_view kToolName = "AskUserQuestion";

constexpr std::string_view kDescription
    = "Ask the user one or more multiple-choice questions and pause until they answer. Use this ONLY when you "
      "genuinely need the user to decide something you cannot decide yourself — a real fork where their preference, "
      "not engineering merit, settles it. Do not use it to offload decisions you should make, and do not use it to "
      "ask permission to act.\n"
      "\n"
      "BATCH YOUR QUESTIONS: put every question you have into ONE call (1–4 questions, asked together) — never drip "
      "them one at a time across turns. The user answers the whole batch at once.\n"
      "\n"
      "Each question has:\n"
      "- `header`: a very short label (a chip/tag), e.g. \"Auth method\".\n"
      "- `question`: the full question text.\n"
      "- `options`: 2–4 concrete choices, each a `label` (what the user picks) and a one-line `description` (what it "
      "means / the tradeoff). The user can always also type their own answer, so you need not add a catch-all "
      "option.\n"
      "- `multiSelect`: set true only if more than one option may be chosen at once.\n"
      "\n"
      "If the user dismisses the batch instead of answering, your turn ends there — the call's result reads \"The "
      "user chose not to answer.\" and whatever they want next arrives as a new message.";

json build_schema()
{
    json option = {
        {"type", "object"},
        {"required", {"label", "description"}},
        {"properties",
         {
             {"label", {{"type", "string"}, {"minLength", 1}, {"description", "The choice the user picks."}}},
             {"description",
              {{"type", "string"},
               {"minLength", 1},
               {"description", "What this choice means or its tradeoff, in one line."}}},
         }},
    };
    json question = {
        {"type", "object"},
        {"required", {"header", "question", "options"}},
        {"properties",
         {
             {"header",
              {{"type", "string"},
               {"minLength", 1},
               {"description", "A very short label shown as a chip/tag, e.g. \"Auth method\"."}}},
             {"question", {{"type", "string"}, {"minLength", 1}, {"description", "The full question text."}}},
             {"options",
              {{"type", "array"},
               {"minItems", kMinOptions},
               {"maxItems", kMaxOptions},
               {"description", "2–4 concrete choices. The user may also type their own answer."},
               {"items", std::move(option)}}},
             {"multiSelect",
              {{"type", "boolean"},
               {"description", "True only if more than one option may be chosen at once (default false)."}}},
         }},
    };
    return {
        {"type", "object"},
        {"required", {"questions"}},
        {"properties",
         {
             {"questions",
              {{"type", "array"},
               {"minItems", 1},
               {"maxItems", kMaxQuestionsPerCall},
               {"description", "The questions to ask, asked together as one batch (1–4)."},
               {"items", std::move(question)}}},
         }},
    };
}

ToolCallError invalid(std::string message)
{
    return ToolCallError::invalid_arguments(std::string(kToolName), std::move(message));
}

// The trimmed text under `key` when it is a string with something besides white space.
std::optional<std::string> filled_text(const json& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    auto trimmed = platform::trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::expected<PosedQuestion, ToolCallError> check_question(const json& item, std::size_t index)
{
    PosedQuestion question;
    auto header = filled_text(item, "header");
    if (!header)
        return std::unexpected(invalid(fmt::format("question {}: missing or empty `header`", index)));
    auto text = filled_text(item, "question");
    if (!text)
        return std::unexpected(invalid(fmt::format("question {}: missing or empty `question`", index)));
    question.header = std::move(*header);
    question.question = std::move(*text);

    const json* options = nullptr;
    if (item.is_object()) {
        auto found = item.find("options");
        if (found != item.end() && found->is_array())
            options = &*found;
    }
    if (options == nullptr)
        return std::unexpected(invalid(fmt::format("question {}: missing required array `options`", index)));
    if (options->size() < kMinOptions || options->size() > kMaxOptions)
        return std::unexpected(invalid(fmt::format("question {}: provide {}–{} `options` (got {})", index, kMinOptions,
                                                   kMaxOptions, options->size())));

    for (std::size_t option_index = 0; option_index < options->size(); ++option_index) {
        const json& option = (*options)[option_index];
        auto label = filled_text(option, "label");
        if (!label)
            return std::unexpected(
                invalid(fmt::format("question {} option {}: missing or empty `label`", index, option_index)));
        auto description = filled_text(option, "description");
        if (!description)
            return std::unexpected(
                invalid(fmt::format("question {} option {}: missing or empty `description`", index, option_index)));
        question.options.push_back(QuestionOption {std::move(*label), std::move(*description)});
    }

    auto multi = item.find("multiSelect");
    question.multi_select = multi != item.end() && multi->is_boolean() && multi->get<bool>();
    return question;
}

} // namespace

ToolCallError questions_posed(const std::vector<PosedQuestion>& batch)
{
    json questions = json::array();
    for (const auto& question : batch) {
        json options = json::array();
        for (const auto& option : question.options)
            options.push_back({{"label", option.label}, {"description", option.description}});
        questions.push_back({
            {"questionId", question.id},
            {"header", question.header},
            {"prompt", question.question},
            {"options", std::move(options)},
            {"multiSelect", question.multi_select},
        });
    }
    return ToolCallError {
        .kind = ToolCallErrorKind::QuestionsPosed,
        .tool = std::string(kToolName),
        .message = questions.dump(),
        .count = batch.size(),
    };
}

std::optional<std::vector<PosedQuestion>> posed_questions(const ToolCallError& error)
{
    if (error.kind != ToolCallErrorKind::QuestionsPosed)
        return std::nullopt;
    auto parsed = platform::parse_json(error.message).value_or(json(json::value_t::discarded));
    if (!parsed.is_array())
        return std::nullopt;
    auto text = [](const json& object, std::string_view key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    std::vector<PosedQuestion> batch;
    for (const auto& item : parsed) {
        if (!item.is_object())
            return std::nullopt;
        auto id = text(item, "questionId");
        auto header = text(item, "header");
        auto prompt = text(item, "prompt");
        auto options = item.find("options");
        auto multi = item.find("multiSelect");
        if (!id || !header || !prompt || options == item.end() || !options->is_array() || multi == item.end()
            || !multi->is_boolean())
            return std::nullopt;
        PosedQuestion question {.header = std::move(*header), .question = std::move(*prompt), .id = std::move(*id),
                                .multi_select = multi->get<bool>()};
        for (const auto& option : *options) {
            if (!option.is_object())
                return std::nullopt;
            auto label = text(option, "label");
            auto description = text(option, "description");
            if (!label || !description)
                return std::nullopt;
            question.options.push_back(QuestionOption {std::move(*label), std::move(*description)});
        }
        batch.push_back(std::move(question));
    }
    return batch;
}

std::shared_ptr<const AskUserQuestionTool> AskUserQuestionTool::create()
{
    return std::make_shared<const AskUserQuestionTool>();
}

AskUserQuestionTool::AskUserQuestionTool()
    : m_schema(std::make_unique<const json>(build_schema()))
{
}

AskUserQuestionTool::~AskUserQuestionTool() = default;

std::string_view AskUserQuestionTool::name() const
{
    return kToolName;
}

std::string_view AskUserQuestionTool::description() const
{
    return kDescription;
}

ToolResult AskUserQuestionTool::execute(const json& arguments, const ToolContext&,
                                        const platform::CancellationToken&) const
{
    const json* questions = nullptr;
    if (arguments.is_object()) {
        auto found = arguments.find("questions");
        if (found != arguments.end() && found->is_array())
            questions = &*found;
    }
    if (questions == nullptr)
        return std::unexpected(invalid("missing required array `questions`"));
    if (questions->empty())
        return std::unexpected(invalid("`questions` is empty — ask at least one question"));
    if (questions->size() > kMaxQuestionsPerCall)
        return std::unexpected(invalid(fmt::format("at most {} questions per call (got {}) — batch the essential ones",
                                                   kMaxQuestionsPerCall, questions->size())));

    std::vector<PosedQuestion> batch;
    for (std::size_t index = 0; index < questions->size(); ++index) {
        auto question = check_question((*questions)[index], index);
        if (!question)
            return std::unexpected(std::move(question).error());
        batch.push_back(std::move(*question));
    }
    return std::unexpected(questions_posed(batch));
}

} // namespace vaziror_ururu::collab
