// The live session projection: what the host has told the interface about each agent session beyond
// the roster itself (a running turn, a park after a failed turn, the display title, the open escalation
// parks, the last live activity) and which workflow phase each project is in.
//
// Two kinds of code write it: the live stream loop (turn start and end, touches) and each session's
// log tail, which runs `apply_session_event` for every event appended to the session's log, in log
// order, and publishes what changed on the live stream hub. The boot seeds it from the logs
// (`seed_live_projection`) before any tail starts.
//
// Threads and locks: every map has its own mutex, held for one map operation only; no operation takes
// two of them, and nothing is published, cleared or called while one is held. Several tails run at
// once, one per session; they may race only on the project phase map, where a write counter makes the
// latest write decide a project's phase. One projection lives in the host state for the life of the
// process; nothing of it is persisted.
#pragma once

#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/state/bootstrap/recovery/dormant.h"
#include "vudivir_iduz/state/bootstrap/recovery/task_log_survey.h"

#include "platform/time.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"
#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vudivir_iduz::notification {
class NotificationCenter;
}

namespace vudivir_iduz::live_stream {

class LiveStream;

// One parked escalation as the projection keeps it.
struct ProjectedEscalation {
    zerudur_events::EventSeq seq = 0;
    std::string entry_id {}; // "<task id>:<seq>"
    live_event::EscalationInboxEntry park {};
    // Set when the park waits for the operator (and so has a notification and an inbox line).
    bool open = false;
    friend bool operator==(const ProjectedEscalation&, const ProjectedEscalation&) = default;
};

struct SessionTitles {
    std::optional<std::string> derived {};
    std::optional<std::string> explicit_title {};
    friend bool operator==(const SessionTitles&, const SessionTitles&) = default;
};

struct ProjectPhaseEntry {
    zerudur_events::ProjectId project {};
    std::string phase {}; // empty: the session names no phase
    std::uint64_t write = 0;
    friend bool operator==(const ProjectPhaseEntry&, const ProjectPhaseEntry&) = default;
};

// A project's phase before and after a write, reported only when it differs.
struct PhaseChange {
    std::optional<std::string> phase {};
    friend bool operator==(const PhaseChange&, const PhaseChange&) = default;
};

class LiveProjection {
public:
    // `clock` stamps touches.
    explicit LiveProjection(platform::WallClock clock = {});
    LiveProjection(const LiveProjection&) = delete;
    LiveProjection& operator=(const LiveProjection&) = delete;

    // Turn-active and parked flags; an unknown session reads false.
    void set_turn_active(std::string_view session, bool active);
    [[nodiscard]] bool turn_active(std::string_view session) const;
    void set_parked(std::string_view session, bool parked);
    [[nodiscard]] bool parked(std::string_view session) const;
    // Drops both flags of a session that left the roster.
    void forget_flag(std::string_view session);

    // Last live activity, epoch microseconds (0 when the clock reads before the epoch).
    void touch(std::string_view session);
    [[nodiscard]] std::optional<std::int64_t> last_touch(std::string_view session) const;

    // Stores the first derived title only; returns it when it became the effective title (the session
    // has no explicit title), else nothing.
    std::optional<std::string> set_title(std::string_view session, std::string title);
    // The rename: stores or clears the explicit title.
    void set_explicit_title(std::string_view session, std::optional<std::string> title);
    // The explicit title, else the derived one.
    [[nodiscard]] std::optional<std::string> title(std::string_view session) const;

    // Replaces the session's parks (an empty list removes the session).
    void set_open_escalations(std::string_view session, std::vector<ProjectedEscalation> parks);
    // Every park waiting for the operator, across sessions (session order, then seq order).
    [[nodiscard]] std::vector<live_event::EscalationInboxEntry> open_escalation_parks() const;

    // Stores the session's phase entry with the next write counter; the project's new phase when it
    // changed.
    std::optional<PhaseChange> record_project_phase(std::string_view session, const zerudur_events::ProjectId& project,
                                                    std::string phase);
    // Drops the session's entry; its project's new phase when that changed.
    std::optional<PhaseChange> forget_project_phase(std::string_view session);
    // The phase of the latest non-empty write for the project.
    [[nodiscard]] std::optional<std::string> project_phase(const zerudur_events::ProjectId& project) const;

    // ---- Pruning by the liveness sweep. Each keeps only the sessions of `keep`, under each map's
    // own lock in turn.
    // The last-touch times.
    void retain_last_touches(const std::set<std::string, std::less<>>& keep);
    // The parked and turn-active flags, titles and open escalations.
    void retain_session_state(const std::set<std::string, std::less<>>& keep);
    // The project-phase entries; every project whose phase that changed, with the phase that remains.
    [[nodiscard]] std::vector<std::pair<zerudur_events::ProjectId, PhaseChange>> retain_project_phases(
        const std::set<std::string, std::less<>>& keep);

    // Copies of whole maps, for readers that walk them without holding a lock.
    [[nodiscard]] std::vector<std::pair<std::string, bool>> turn_active_entries() const;
    [[nodiscard]] std::vector<std::pair<std::string, bool>> parked_entries() const;
    [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> last_touch_entries() const;
    [[nodiscard]] std::vector<std::pair<std::string, SessionTitles>> title_entries() const;
    [[nodiscard]] std::vector<std::pair<std::string, std::vector<ProjectedEscalation>>> escalation_entries() const;
    [[nodiscard]] std::vector<std::pair<std::string, ProjectPhaseEntry>> project_phase_entries() const;

private:
    template <typename Value>
    struct Guarded {
        mutable std::mutex mutex;
        std::map<std::string, Value, std::less<>> map;
    };

    // The caller holds the phase map's lock.
    [[nodiscard]] std::optional<std::string> phase_locked(const zerudur_events::ProjectId& project) const;

    platform::WallClock m_clock;
    Guarded<bool> m_turn_active;
    Guarded<bool> m_parked;
    Guarded<std::int64_t> m_last_touch;
    Guarded<SessionTitles> m_titles;
    Guarded<std::vector<ProjectedEscalation>> m_escalations;
    Guarded<ProjectPhaseEntry> m_phases;
    std::uint64_t m_phase_writes = 0; // under m_phases.mutex
};

// What a workflow board fold hands back when an event changed the board.
struct WorkflowBoardUpdate {
    std::string leader_session_id {};
    std::string current_phase_id {}; // empty when the board has no current phase
    live_event::EncodedJson view {};
};

// The session's workflow board, folded event by event. The workflow engine implements it; a tail of
// a session without a board holds none.
class WorkflowBoardFold {
public:
    virtual ~WorkflowBoardFold() = default;
    // Folds one event; the new board view when it changed.
    virtual std::optional<WorkflowBoardUpdate> fold(const zerudur_events::reader::StoredEvent& event) = 0;
};

// What one session's log tail remembers between events. Owned by the tail, used on its thread only.
struct SessionTailState {
    // The session's log, for the entry ids of its parks.
    zerudur_events::TaskId task {};
    // A background subagent shows as `subagent` whatever its role.
    bool subagent = false;
    // Every tail projects escalations; the open flag decides what reaches the operator.
    bool project_escalations = true;
    std::unique_ptr<WorkflowBoardFold> board {};
    // The project the session is bound to (its scope's, unless the tail knows better).
    std::optional<zerudur_events::ProjectId> project {};

    // From the genesis `session.scope`.
    bool scope_seen = false;
    std::optional<zerudur_events::schema::AgentRole> role {};
    // A custom agent's scope carries no role either; it is not the root assistant.
    bool custom_agent = false;

    bool parked = false;
    std::map<zerudur_events::EventSeq, ProjectedEscalation> escalations {};
};

// What the step reaches in the host.
struct SessionTailHost {
    LiveProjection& projection;
    LiveStream& stream;
    notification::NotificationCenter& notifications;
};

// The words a session's derived title keeps.
inline constexpr std::size_t kTitleWordLimit = 60;

// Folds one event of the session's log into the projection and publishes what changed, in this
// order: title, todos, workflow board, parked flag, escalations. Called in log order, after
// `LiveProjection::touch` and before the event's transcript item goes out.
void apply_session_event(SessionTailState& tail, const zerudur_events::reader::StoredEvent& event, std::string_view session,
                         SessionTailHost host);

// Seeds the projection at boot from what the recovery read of the logs: the parked flags (sessions
// whose last turn failed), the parks still waiting for a ruling, and the explicit titles. `surveys`
// give each session's scope (role, project) and whether it is a background subagent. Publishes
// nothing: the interface reads the seeded state when it subscribes.
void seed_live_projection(LiveProjection& projection, std::span<const state::bootstrap::recovery::TaskLogSurvey> surveys,
                          std::span<const std::string> failed_turn_sessions,
                          std::span<const std::pair<std::string, std::vector<state::bootstrap::recovery::ParkedEscalation>>> parked_escalations,
                          std::span<const std::pair<std::string, std::string>> explicit_titles);

} // namespace vudivir_iduz::live_stream
