// The `answers` argument of answer_user_question: a JSON array of `UserAnswer` records, kept in the
// order sent (two answers to one question both stay). Each record is an object (`questionId` and
// `selected` required, `freeText` optional, other keys ignored) or an array of exactly its three
// values; the first element that fails refuses the whole argument and the question stays open.
#pragma once

#include "dovuzuz_uza/args/command_arguments.h"

#include <zerudur_events/schema/escalation.h>

#include <vector>

namespace dovuzuz_uza::args {

using zerudur_events::schema::UserAnswer;

struct UserAnswerCodec {
    using Value = UserAnswer;
    [[nodiscard]] platform::codec::Status read_value(const JsonValue& value, UserAnswer& out) const;
};

// `answers`: required; anything but an array expects "a sequence".
[[nodiscard]] std::expected<std::vector<UserAnswer>, ArgumentError> read_user_answers(const CommandArguments& arguments);

} // namespace dovuzuz_uza::args
