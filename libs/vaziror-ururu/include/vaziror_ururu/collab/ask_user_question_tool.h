// `AskUserQuestion`: puts one batch of one to four multiple-choice questions to the operator.
//
// The tool never talks to the operator. It checks and normalises the batch and ends the call with
// the questions-posed call error carrying it; the run loop then gives each question its identifier,
// records the batch in the session's log, parks the session and later completes the call with the
// rendered answer. Stateless; any thread.
#pragma once

#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::collab {

struct QuestionOption {
    std::string label {};       // trimmed, not empty
    std::string description {}; // trimmed, not empty
    bool operator==(const QuestionOption&) const = default;
};

// One checked question, in the field order the run loop records it.
struct PosedQuestion {
    std::string header {};   // trimmed, not empty
    std::string question {}; // trimmed, not empty; recorded as the question's `prompt`
    std::vector<QuestionOption> options {}; // two to four, in the given order
    std::string id {};       // empty from the tool; the run loop assigns it
    bool multi_select = false;
    bool operator==(const PosedQuestion&) const = default;
};

inline constexpr std::size_t kMaxQuestionsPerCall = 4;
inline constexpr std::size_t kMinOptions = 2;
inline constexpr std::size_t kMaxOptions = 4;

// The questions-posed outcome carrying `batch`. Its display text counts the questions; the batch
// travels in the error's `message` as the JSON array of the posed-question record layout
// (`questionId`, `header`, `prompt`, `options` of `label`/`description`, `multiSelect`), which
// `posed_questions` reads back.
[[nodiscard]] ToolCallError questions_posed(const std::vector<PosedQuestion>& batch);
// The batch of a questions-posed outcome; nothing for any other error or a message that does not
// hold a batch.
[[nodiscard]] std::optional<std::vector<PosedQuestion>> posed_questions(const ToolCallError& error);

class AskUserQuestionTool final : public Tool {
public:
    [[nodiscard]] static std::shared_ptr<const AskUserQuestionTool> create();
    AskUserQuestionTool();
    ~AskUserQuestionTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    // Ends every well-formed call with `questions_posed`; never blocks.
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    std::unique_ptr<const nlohmann::json> m_schema;
};

} // namespace vaziror_ururu::collab
