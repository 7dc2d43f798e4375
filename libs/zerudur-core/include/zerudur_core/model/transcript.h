// The transcript projection: the conversation a model sees, rebuilt from a session's own event log.
//
// The events since the newest `compaction` boundary are folded, in seq order, into `ChatMessage`s.
// The fold decides which events the model sees, in which voice and with which headers, and keeps
// the order a provider insists on: the results of an assistant turn follow that turn directly,
// every tool call gets a result (a placeholder when the call was interrupted), and messages that
// arrive while a turn still waits for results are held back until the turn closes.
//
// Beside it sit the small readers that pick single facts out of a log (the newest compaction
// boundary, todo list, workflow phase) and the joining of a session's system text. Everything here
// is a pure function of its inputs or one read through the given reader; it is blocking (database
// reads) and belongs on the blocking pool. Any thread may call it.
#pragma once

#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/model/projection_error.h"
#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/run.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_core::model {

// How a mail sender stands towards the receiving agent, as both the transcript and the safety
// classifier write it: "direct-supervisor", "peer" and so on.
[[nodiscard]] std::string_view bus_relation_name(zerudur_events::schema::BusRelation relation);

inline constexpr std::string_view kInterruptedCallPlaceholder = "[no result recorded — call interrupted before completion]";
inline constexpr std::string_view kHandoffLead = "This was your handoff to yourself:";
inline constexpr std::string_view kInjectedContextMarker = "[injected context]";
// The inline text of one tool result is cut to this many bytes before it enters the transcript.
inline constexpr std::size_t kTranscriptResultCapBytes = 51200;

using Transcript = std::expected<std::vector<ChatMessage>, ProjectionError>;

// Folds the events (ascending seq) into the conversation, after a system message with `system_text`.
// `own_handle` is the projected session's handle: its own bus messages are left out.
[[nodiscard]] Transcript project_messages(std::span<const zerudur_events::reader::StoredEvent> events, std::string_view system_text,
                                          std::string_view own_handle);
// The events from the newest `compaction` (or from the start) to the end of the log.
[[nodiscard]] Transcript project_messages_since_compaction(zerudur_events::reader::EventReader& reader, std::string_view system_text,
                                                           std::string_view own_handle);
// The same window ending at `bound` (inclusive), starting at the newest compaction at or below it.
[[nodiscard]] Transcript project_messages_up_to(zerudur_events::reader::EventReader& reader, std::string_view system_text,
                                                std::string_view own_handle, zerudur_events::EventSeq bound);

class TranscriptFold;

// The transcript of one session kept current as its log grows. Each `extend` reads and decodes only
// the events after the last one it folded; a `compaction` among them starts the window again at that
// boundary. What `messages` returns is always exactly what `project_messages_up_to` gives for the
// same bound, so the turn can project incrementally without the frame ever drifting from the log.
//
// Owned by one session; moved to the blocking pool for an `extend` and back. Not shared.
class TranscriptProjector {
public:
    explicit TranscriptProjector(std::string own_handle);
    TranscriptProjector(const TranscriptProjector&) = delete;
    TranscriptProjector& operator=(const TranscriptProjector&) = delete;
    TranscriptProjector(TranscriptProjector&&) noexcept;
    TranscriptProjector& operator=(TranscriptProjector&&) noexcept;
    ~TranscriptProjector();

    // Folds the events up to `bound` (inclusive) not folded yet. A bound below what was folded, or a
    // fold an earlier error left behind, starts over from the newest compaction at or below `bound`.
    [[nodiscard]] std::expected<void, ProjectionError> extend(zerudur_events::reader::EventReader& reader, zerudur_events::EventSeq bound);
    // The conversation after a system message with `system_text`, the open turn closed as the end of
    // the log closes it.
    [[nodiscard]] Transcript messages(std::string_view system_text) const;
    [[nodiscard]] zerudur_events::EventSeq projected_through() const { return m_projected_through; }

private:
    [[nodiscard]] std::expected<void, ProjectionError> restart_at(zerudur_events::reader::EventReader& reader, zerudur_events::EventSeq bound);

    std::string m_own_handle;
    std::unique_ptr<TranscriptFold> m_fold;
    zerudur_events::EventSeq m_projected_through = 0;
};

[[nodiscard]] std::expected<std::optional<zerudur_events::EventSeq>, zerudur_events::EventStoreError> read_latest_compaction(
    zerudur_events::reader::EventReader& reader);
// The newest todo list; empty when none was written.
[[nodiscard]] std::expected<std::vector<zerudur_events::schema::TodoItem>, ProjectionError> read_latest_todo_list(
    zerudur_events::reader::EventReader& reader);

struct TodoStatus {
    // Creation time of the newest `todo.written`, 0 when none.
    std::int64_t written_at = 0;
    bool empty = true;
    friend bool operator==(const TodoStatus&, const TodoStatus&) = default;
};
[[nodiscard]] std::expected<TodoStatus, ProjectionError> read_latest_todo_status(zerudur_events::reader::EventReader& reader);

// The text of the newest entered workflow phase when it is a key of `phase_texts`, else empty.
[[nodiscard]] std::expected<std::string, zerudur_events::EventStoreError> read_latest_workflow_phase(
    zerudur_events::reader::EventReader& reader, const std::map<std::string, std::string, std::less<>>& phase_texts);

// The base text, then "\n\n" and each of the extra and phase texts that is not empty.
[[nodiscard]] std::string join_system_text(std::string_view base, std::string_view extra, std::string_view phase);

// "{}ms", "{}.{}s" or "{}m{:02}s" for an elapsed time in microseconds (negative counts as 0).
[[nodiscard]] std::string format_elapsed_micros(std::int64_t elapsed_micros);

} // namespace zerudur_core::model
