// The notification center: the host's in-memory list of what needs the operator (a question an agent
// asked, an escalation awaiting a ruling, a design that drifted after sign-off, a reached spend cap,
// a failing safety screen, a cloud operation). One center lives in the host state for the life of
// the process; nothing of it is persisted, so the boot starts it empty and the raisers (and the boot's
// seeding) raise again what is still open.
//
// Every change is published on the live stream as `notificationRaised` or `notificationCleared`, in
// the order of the changes. The hub runs its outlets under its own publish lock, so the center never
// publishes while it holds its lock: a change queues its event under the lock, and after releasing it
// the caller publishes the queue, unless another caller is already publishing, in which case that
// caller takes the new event along. So events leave in change order, and a caller may return before
// its own event went out only while another thread is still publishing it.
//
// A listed notification is never replaced: raising a kind and key that is listed changes nothing. A
// raiser that wants new text clears first. Notifications added by `push` have no key and leave only by
// the operator's dismissal.
//
// The design-drift part (per session: the signed-off baseline and the current revision of its design,
// and one `design` notification while the two differ) lives under the same lock; see the drift
// operations below.
//
// Any thread may call any operation. The live stream and the project-label lookup must outlive the
// center; the lookup is called without the center's lock.
#pragma once

#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/live_stream.h"

#include "platform/time.h"
#include "platform/uuid.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vudivir_iduz::notification {

using live_event::NotificationKind;
using live_event::NotificationRecord;
using live_event::NotificationRoute;

// The lower-case wire name of a kind ("ask", …, "cloud").
[[nodiscard]] std::string_view kind_name(NotificationKind kind);

// Maps a task id to the display label of the project that owns the task, or to nothing. Supplied by
// the boot; called from any thread.
using ProjectLabelLookup = std::function<std::optional<std::string>(const platform::Uuid& task_id)>;

// What `dismiss` hands back so the caller can acknowledge the underlying condition (the credit alert,
// the safety notice, a failed cloud operation named by the key).
struct DismissedNotification {
    NotificationRecord notification;
    std::optional<std::string> key {}; // absent for a pushed notification
    friend bool operator==(const DismissedNotification&, const DismissedNotification&) = default;
};

// A design revision's identity (its digest); equal identities are the same revision.
using RevisionIdentity = std::array<std::uint8_t, 32>;

// What the operator last signed off for one session's design.
struct SignOffBaseline {
    std::int64_t signed_seq = 0;
    RevisionIdentity identity {};
    bool armed = false; // the sign-off is in force and drift must be reported
    friend bool operator==(const SignOffBaseline&, const SignOffBaseline&) = default;
};

// The revision a session's design route points at now.
struct CurrentRevision {
    std::optional<std::string> holder {}; // the session that holds the route
    std::int64_t revision_seq = 0;
    std::int64_t base_seq = 0; // the signed sequence the revision builds on
    RevisionIdentity identity {};
    friend bool operator==(const CurrentRevision&, const CurrentRevision&) = default;
};

// One session's drift state, keyed by the session handle. Entries are never removed.
struct DesignDriftEntry {
    std::optional<std::string> project_label {};
    std::optional<SignOffBaseline> baseline {};
    std::optional<CurrentRevision> current {};
    bool dismissed = false; // the operator dismissed the drift notice of this revision
    friend bool operator==(const DesignDriftEntry&, const DesignDriftEntry&) = default;
};

inline constexpr std::string_view kDesignDriftTitle = "Design changed after sign-off";
inline constexpr std::string_view kDesignDriftBody =
    "The design changed after you signed off. The build keeps following the signed version until you sign off the revision.";

class NotificationCenter {
public:
    // Empty; ids start at 1. `clock` gives each notification's `since`.
    NotificationCenter(live_stream::LiveStream& stream, ProjectLabelLookup project_labels, platform::WallClock clock = {});
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;
    ~NotificationCenter() = default;

    // Adds a notification unless one with the same kind and key is listed; true when it added one.
    // A listed one keeps everything it had; nothing is published then.
    bool raise(NotificationKind kind, std::string_view key, std::string title, std::string body,
               std::optional<std::string> project, NotificationRoute route);
    // Adds a notification with no key: never de-duplicated, removed only by `dismiss`. Its id.
    std::uint64_t push(NotificationKind kind, std::string title, std::string body, std::optional<std::string> project,
                       NotificationRoute route);
    // Removes the notification listed under the kind and key; false (and nothing published) when none.
    bool clear(NotificationKind kind, std::string_view key);
    // The operator's dismissal: the removed notification and its key, or nothing for an unknown id.
    // Dismissing a drift notice keeps it from coming back until a newer revision arrives.
    std::optional<DismissedNotification> dismiss(std::uint64_t id);
    // Every listed notification, in the order they were added.
    [[nodiscard]] std::vector<NotificationRecord> list() const;

    // The project label of a task through the boot's lookup; raisers use it to fill `project`.
    [[nodiscard]] std::optional<std::string> call_id_hook(const platform::Uuid& task_id) const;

    // ---- Design drift. Each finds the key's entry (making an empty one) and works under the lock.
    // A revision report from the session's design tail or the boot's replay.
    void note_design_revision(std::string_view key, std::int64_t revision_seq, std::optional<std::string> holder,
                              std::int64_t base_seq, const RevisionIdentity& identity, std::optional<std::string> project_label);
    // A sign-off state report, with the armed flag of the folded sign-off state.
    void note_sign_off_baseline(std::string_view key, std::int64_t signed_seq, const RevisionIdentity& identity,
                                std::optional<std::string> project_label, bool armed);
    // The boot's replay, which knows whether the sign-off is in force.
    void note_armed_sign_off_baseline(std::string_view key, std::int64_t signed_seq, const RevisionIdentity& identity,
                                      std::optional<std::string> project_label);
    void note_unarmed_sign_off_baseline(std::string_view key, std::int64_t signed_seq, const RevisionIdentity& identity,
                                        std::optional<std::string> project_label);
    // The operator signed off the revision now shown.
    void record_sign_off(std::string_view key, std::int64_t revision_seq, std::int64_t base_seq, const RevisionIdentity& identity,
                         std::optional<std::string> project_label);
    // Re-evaluates one entry: raises the drift notice when the design drifted under an armed sign-off,
    // clears it when the drift ended.
    void reconcile_design_drift(std::string_view key);
    // A copy of the key's drift entry, if any.
    [[nodiscard]] std::optional<DesignDriftEntry> design_drift_entry(std::string_view key) const;

private:
    using IndexKey = std::pair<NotificationKind, std::string>;
    struct State {
        std::map<std::uint64_t, NotificationRecord> store;
        std::map<IndexKey, std::uint64_t> index;
        std::map<std::string, DesignDriftEntry, std::less<>> drift;
        std::uint64_t next_id = 1;
        // Events of changes made under the lock, waiting to be published in order.
        std::vector<live_event::LiveEvent> outbox;
        bool publishing = false; // a caller is publishing the outbox
    };

    // All of these run with m_mutex held.
    std::uint64_t add_locked(State& state, NotificationKind kind, std::optional<std::string_view> key, std::string title,
                             std::string body, std::optional<std::string> project, NotificationRoute route);
    bool clear_locked(State& state, NotificationKind kind, std::string_view key);
    void reconcile_locked(State& state, std::string_view key);
    DesignDriftEntry& drift_entry_locked(State& state, std::string_view key);

    // Takes the lock, runs `change` on the state, then publishes the outbox after releasing it.
    template <typename Change>
    decltype(auto) change_then_publish(Change&& change);
    // Publishes queued events until none is left, unless another caller already does. Called
    // without the lock.
    void publish_outbox();

    live_stream::LiveStream& m_stream;
    ProjectLabelLookup m_project_labels;
    platform::WallClock m_clock;
    mutable std::mutex m_mutex;
    State m_state;
};

// Raises the `question` notification of a session that asked the operator something: titled after
// the asking agent ("Bug hunter asked you a question"), the question text as body (trimmed, cut to
// 160 characters and "…"), the project label of `task_id`, keyed by the session handle so a session
// has at most one. `question`: the prompt of the first question of the posed set.
bool raise_question_notification(NotificationCenter& center, std::string_view session_handle,
                                 const std::optional<platform::Uuid>& task_id, const std::optional<std::string>& question);

// "Design verifier" for the handle "design-verifier-<uuid>": the role label (the handle without its
// last 37 bytes when longer than that), hyphens as spaces, first character upper-cased.
[[nodiscard]] std::string agent_display_name(std::string_view session_handle);

} // namespace vudivir_iduz::notification
