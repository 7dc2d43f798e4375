// The fixed texts of the two operator-timestamp indexes. The window query of the reader repeats the
// index conditions and keys word for word, so that SQLite serves it straight from the partial index;
// both sides take them from here so they cannot drift apart.
#pragma once

#include <array>
#include <string_view>

namespace zerudur_events::store {

struct OperatorTsIndex {
    std::string_view name;
    std::string_view kind;
    std::string_view filter;
    std::string_view effective_time;
};

inline constexpr std::array<OperatorTsIndex, 2> kOperatorTsIndexes = {{
    {"events_prompt_operator_ts_idx", "prompt.received",
        "(json_extract(payload, '$.PromptReceived.source.Operator') IS NOT NULL OR json_type(payload) <> 'object')",
        "COALESCE(json_extract(payload, '$.PromptReceived.sent_at_epoch_micros'), created_at)"},
    {"events_answer_operator_ts_idx", "user_question.answered",
        "(json_extract(payload, '$.UserAnswerReceived.source.Operator') IS NOT NULL OR json_type(payload) <> 'object')",
        "COALESCE(json_extract(payload, '$.UserAnswerReceived.answered_at_epoch_micros'), created_at)"},
}};

} // namespace zerudur_events::store
