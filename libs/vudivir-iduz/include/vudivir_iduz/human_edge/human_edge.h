// The human edge: where agent work meets the operator.
//
// Only the root assistant and a project's Orchestrator hold it. Three small pieces live here:
//
// - The operator notice append: a notice the human edge decided to write goes into the target
//   session's own log as a zerudur notice under the sender label "dovuzuz-uza::human-edge". It runs
//   as its own job on a blocking pool, so whoever builds the notice never waits for the log writer;
//   a failed append is logged once ("human-edge operator notice append failed") and dropped.
// - The errors of the operator's ruling on a frozen session's pending escalation.
// - Operator attention for questions (`HumanEdgeState`): when an agent poses a question, an `ask`
//   notification is raised and a desktop notification shown, unless the operator is looking at that
//   session or wrote to it within the last hour; an operator message clears the session's `ask`
//   notification and starts that hour.
//
// `HumanEdgeState` is one per host, built at boot over the notification center; any thread may call
// it. The focus slot and the map of last operator messages each sit behind their own mutex, held for
// one read or one change; the notification center and the desktop notifier are called after both
// are released.
#pragma once

#include "vudivir_iduz/notification/notification_center.h"

#include "platform/time.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/writer/writer_handle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {
class BlockingPool;
}

namespace vudivir_iduz::human_edge {

inline constexpr std::string_view kLogTarget = "vudivir_iduz";
inline constexpr std::string_view kNoticeAppendFailed = "human-edge operator notice append failed";

// Appends the notice to the session's log and waits for the writer; a failure is the one warning
// above (field `error`), nothing else. Blocking; any thread.
void append_operator_notice(std::string text, const zerudur_events::writer::EventWriterHandle& writer);

// Starts `append_operator_notice` as its own job on `pool` and returns at once; nobody waits for it.
// Notices to one session may land in either order; the log's writer serialises the appends.
void start_operator_notice(platform::BlockingPool& pool, std::string text, zerudur_events::writer::EventWriterHandle writer);

// Why the operator's ruling on a frozen session was refused.
enum class FrozenRulingErrorKind : std::uint8_t { EmptyRationale, NoReadableFrozenLog, NotPendingFreeze, Other };

struct FrozenRulingError {
    FrozenRulingErrorKind kind = FrozenRulingErrorKind::Other;
    std::string text {}; // Other only: shown as it is

    [[nodiscard]] static FrozenRulingError other(std::string text) { return {FrozenRulingErrorKind::Other, std::move(text)}; }
    // "operator rationale must not be empty", "no readable frozen session log for that task id",
    // "that escalation is no longer the session's pending freeze — it may already be resolved", or
    // Other's text with no prefix.
    [[nodiscard]] std::string to_string() const;
    bool operator==(const FrozenRulingError&) const = default;
};

// The quiet hour after the operator wrote to a session, in epoch microseconds.
inline constexpr std::int64_t kQuietWindowMicros = 3'600'000'000;

// Shows a desktop notification: posts it elsewhere (the main loop) and returns at once. Called from
// any thread, several at a time.
using DesktopPost = std::function<void(std::string title, std::string body)>;

// A project's display name by id; none for a project the registry does not know.
using ProjectNameLookup = std::function<std::optional<std::string>(const zerudur_events::ProjectId& project)>;

class HumanEdgeState {
public:
    struct Parts {
        std::shared_ptr<notification::NotificationCenter> notifications {};
        ProjectNameLookup project_names {};
        // Absent: nothing is shown on the desktop.
        DesktopPost desktop {};
        platform::WallClock clock {};
    };

    explicit HumanEdgeState(Parts parts);
    HumanEdgeState(const HumanEdgeState&) = delete;
    HumanEdgeState& operator=(const HumanEdgeState&) = delete;

    // The session the operator has in front of them now; none when none.
    void set_focused_session(std::optional<std::string> handle);
    [[nodiscard]] std::optional<std::string> focused_session() const;

    // The operator's message reached the session at `at_epoch_micros`: its `ask` notification is
    // cleared and it stays quiet for an hour. Entries an hour old or older are dropped.
    void note_operator_message(const std::string& handle, std::int64_t at_epoch_micros);

    // A session posed the operator a question: raises (or replaces) the session's `ask` notification
    // titled "{label} needs you" with the question's preview, and only for a new notification shows
    // "{label} needs you: {preview}" (or "{project} · {label} needs you: {preview}") on the desktop.
    // Nothing happens while the operator looks at the session or within its quiet hour.
    void notify_question_posed(const std::string& handle, const std::optional<zerudur_events::ProjectId>& project,
                               std::string_view question);

private:
    std::shared_ptr<notification::NotificationCenter> m_notifications;
    ProjectNameLookup m_project_names;
    DesktopPost m_desktop;
    platform::WallClock m_clock;

    mutable std::mutex m_focus_mutex;
    std::optional<std::string> m_focused; // under m_focus_mutex

    mutable std::mutex m_messages_mutex;
    std::unordered_map<std::string, std::int64_t> m_last_message; // under m_messages_mutex
};

} // namespace vudivir_iduz::human_edge
