// The error of folding a session's log into the conversation a model sees.
//
// A fold fails when it cannot read the log, or when the log holds something its own rules say
// cannot be there (a todo row that does not decode, a tool result answering a turn the fold already
// closed, operator answers that match no posed question batch). The display texts are fixed: they
// reach the logs and, through the run loop's `RunError::Prompt`, the session's end report. Plain
// data, safe to move across threads.
#pragma once

#include "platform/cause.h"
#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zerudur_core::model {

enum class ProjectionErrorKind : std::uint8_t { Read, TodoKindMismatch, OrphanedResults, ClassifierAnswerMismatch };

struct ProjectionError {
    ProjectionErrorKind kind = ProjectionErrorKind::Read;
    // Read only: the store's error, which is also the exposed cause.
    zerudur_events::EventStoreError store {};
    // TodoKindMismatch, ClassifierAnswerMismatch.
    zerudur_events::EventSeq seq = 0;
    // OrphanedResults, in the order the results were buffered.
    std::vector<std::string> call_ids {};
    // Read only: the store error; empty for the other kinds.
    platform::Cause cause {};

    [[nodiscard]] static ProjectionError event_log(zerudur_events::EventStoreError error);
    [[nodiscard]] static ProjectionError todo_decode_mismatch(zerudur_events::EventSeq seq);
    [[nodiscard]] static ProjectionError orphan_tool_results(std::vector<std::string> call_ids);
    [[nodiscard]] static ProjectionError answer_batch_mismatch(zerudur_events::EventSeq seq);

    // The fixed display text, filled.
    [[nodiscard]] std::string to_string() const;
    // The variant name with its fields: `TodoKindMismatch { seq: 12 }`, `Read(WriterChannelClosed)`.
    [[nodiscard]] std::string debug_string() const;
};

// A text in its debug form: in double quotes, with `"` and `\` escaped by a backslash.
[[nodiscard]] std::string debug_quoted(const std::string& text);
// A list of texts in its debug form: `["a", "b\"c"]`, each text quoted with backslash escapes.
[[nodiscard]] std::string debug_quoted_list(const std::vector<std::string>& items);

} // namespace zerudur_core::model
