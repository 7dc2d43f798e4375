#include "zerudur_core/model/projection_error.h"

#include <fmt/format.h>

#include <utility>

namespace zerudur_core::model {

std::string debug_quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string debug_quoted_list(const std::vector<std::string>& items)
{
    std::string text = "[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0)
            text += ", ";
        text += debug_quoted(items[index]);
    }
    return text + "]";
}

ProjectionError ProjectionError::event_log(zerudur_events::EventStoreError error)
{
    auto cause = platform::as_cause(error);
    return ProjectionError {.kind = ProjectionErrorKind::Read, .store = std::move(error), .cause = std::move(cause)};
}

ProjectionError ProjectionError::todo_decode_mismatch(zerudur_events::EventSeq seq)
{
    return ProjectionError {.kind = ProjectionErrorKind::TodoKindMismatch, .seq = seq};
}

ProjectionError ProjectionError::orphan_tool_results(std::vector<std::string> call_ids)
{
    return ProjectionError {.kind = ProjectionErrorKind::OrphanedResults, .call_ids = std::move(call_ids)};
}

ProjectionError ProjectionError::answer_batch_mismatch(zerudur_events::EventSeq seq)
{
    return ProjectionError {.kind = ProjectionErrorKind::ClassifierAnswerMismatch, .seq = seq};
}

std::string ProjectionError::to_string() const
{
    switch (kind) {
    case ProjectionErrorKind::Read:
        return "reading the event log: " + store.to_string();
    case ProjectionErrorKind::TodoKindMismatch:
        return fmt::format("event at seq {} is indexed as `todo.written` but did not decode as TodoWritten", seq);
    case ProjectionErrorKind::OrphanedResults:
        return "buffered tool results answer no open assistant turn (call ids " + debug_quoted_list(call_ids)
            + "); the log paired a result with a call its own fold already closed";
    case ProjectionErrorKind::ClassifierAnswerMismatch:
        return fmt::format("operator answers at seq {} do not exactly match a posed question batch", seq);
    }
    return {};
}

std::string ProjectionError::debug_string() const
{
    switch (kind) {
    case ProjectionErrorKind::Read:
        return "Read(" + store.debug_string() + ")";
    case ProjectionErrorKind::TodoKindMismatch:
        return fmt::format("TodoKindMismatch {{ seq: {} }}", seq);
    case ProjectionErrorKind::OrphanedResults:
        return "OrphanedResults { call_ids: " + debug_quoted_list(call_ids) + " }";
    case ProjectionErrorKind::ClassifierAnswerMismatch:
        return fmt::format("ClassifierAnswerMismatch {{ seq: {} }}", seq);
    }
    return {};
}

} // namespace zerudur_core::model
