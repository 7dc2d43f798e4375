#include "dovuzuz_uza/args/answer_arguments.h"

namespace dovuzuz_uza::args {

namespace {

using namespace platform::codec;

constexpr auto kUserAnswerTable = record<UserAnswer>("struct UserAnswer",
    required("questionId", &UserAnswer::question_id, kString),
    required("selected", &UserAnswer::selected, list(kString)),
    optional("freeText", &UserAnswer::free_text, kString));

} // namespace

Status UserAnswerCodec::read_value(const JsonValue& value, UserAnswer& out) const
{
    // The positional form takes exactly three values; a longer array is refused in its own words.
    if (const auto* array = std::get_if<JsonValue::Array>(&value.value); array != nullptr && array->size() > 3)
        return std::unexpected(value_invalid_length(array->size(), "fewer elements in array"));
    return read_record_value(value, kUserAnswerTable, out);
}

std::expected<std::vector<UserAnswer>, ArgumentError> read_user_answers(const CommandArguments& arguments)
{
    return arguments.required("answers", list(UserAnswerCodec {}));
}

} // namespace dovuzuz_uza::args
