// Open questions: the operator questions still waiting for an answer, rebuilt from the task logs.
//
// An agent that asks the operator records `user_question.posed` in its own log and parks until a
// `user_question.answered` follows. A question must survive a restart: at boot the host re-arms its
// time-out from the time it was first posed, and the interface lists the open questions. Both come
// here. Blocking (two newest-of-kind look-ups per log, one scope read per open question; logs are
// opened one at a time and closed before the next): call it on the blocking pool or the boot thread.
#pragma once

#include "vudivir_iduz/live_event.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

struct OpenQuestion {
    // The actor text recorded on the posed event: the asking session's handle.
    std::string session_id {};
    std::vector<zerudur_events::schema::UserQuestion> questions {};
    // The posed event's own time, so a re-armed time-out counts from the first asking.
    std::int64_t posed_at_epoch_micros = 0;
    // From the log's `session.scope`; none for a session outside any project.
    std::optional<zerudur_events::ProjectId> project {};
    bool operator==(const OpenQuestion&) const = default;
};

// One per task log whose newest question has no later answer, in listing order. Fails (step
// "enumerate task event logs") only when the data directory cannot be listed; a log that will not
// open or read is skipped with a warning, so one damaged log never hides the other questions.
[[nodiscard]] std::expected<std::vector<OpenQuestion>, std::string> collect_open_questions(const std::filesystem::path& data_dir);

// The interface's form of an open question: {"sessionId":…,"project":…,"questions":[…]}, the
// project null when absent and each question in its interface form; the posed time is not sent.
[[nodiscard]] std::expected<std::string, live_event::LiveEncodeError> encode_open_question(const OpenQuestion& question);

} // namespace vudivir_iduz::state::bootstrap::recovery
