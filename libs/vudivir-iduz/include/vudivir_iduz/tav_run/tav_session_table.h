// The host's table of the root assistant's conversations and their sessions.
//
// Every conversation the operator holds with Tav is a task with its own log and, while it is in use,
// one live session `tav-<id>`. The table is how the host finds a conversation's session (its log
// writer, its inbound queue's tokens, its background jobs) and how concurrent stand-ups, rulings,
// retirements and deletes of one conversation keep out of each other's way: an operation claims the
// conversation by putting a `Starting` or `Stopping` marker in its slot, and whoever meets the marker
// waits on its notifier (each wait bounded by 50 ms) and looks again. A conversation without a slot
// behaves like `AtRest`.
//
// One per process, held by the host state. One mutex, held only to read or swap a slot: never
// across a file open, a spawn, a wait or any call out. Every path that puts a marker in a slot wakes
// the marker's waiters when it replaces it. Any thread.
#pragma once

#include "platform/cancellation.h"
#include "platform/guarded.h"
#include "vaziror_ururu/exec/background_jobs.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/writer/writer_handle.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <variant>
#include <vector>

namespace vudivir_iduz::tav_run {

// How a new Tav session is driven once it is assembled.
struct TavDrive {
    // A brand-new conversation: wait for the first input.
    struct Fresh {};
    // An existing log, resumed from its contents: an open run goes on, a closed one waits for input.
    struct Resume {};
    // The operator's ruling on the conversation's current freeze (its `escalation_seq` names the
    // freeze's `awaiting_human.entered`): the frozen turn is redriven with it.
    struct Ruling {
        zerudur_events::schema::Ruling ruling;
    };
    std::variant<Fresh, Resume, Ruling> value;
};

// A wake-all notification: set once, seen by every waiter, each wait bounded.
class SlotNotifier {
public:
    void notify_all();
    // True when notified; false when `bound` passed first.
    bool wait_for(std::chrono::milliseconds bound);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_notified = false;
};

// Set once by the session task, after the task has ended and its log is closed; the retire and the
// stale-slot path wait on it before the slot may leave `Stopping`.
class SessionDone {
public:
    void mark_done();
    // True once done; false when `bound` passed first.
    bool wait_for(std::chrono::milliseconds bound);
    [[nodiscard]] bool is_done();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

// What a finished session leaves for its next incarnation: the finished background jobs nobody read,
// set once when the session task ends (a ruling's new session adopts them).
// While the session runs, the cell also names its live job registry, so the hibernation sweep can
// tell a conversation with a running job (never retired) and deliver its finished jobs' notices.
struct BackgroundJobsCell {
    std::mutex mutex;
    std::optional<std::vector<vaziror_ururu::exec::FinishedJob>> jobs;
    std::weak_ptr<vaziror_ururu::exec::BackgroundJobs> live;

    void set_once(std::vector<vaziror_ururu::exec::FinishedJob> finished);
    // Takes the jobs out, leaving the cell empty but set.
    [[nodiscard]] std::vector<vaziror_ururu::exec::FinishedJob> take();
    // Set by the session task when its tool set made the registry, cleared before it lets it go.
    void set_live(std::weak_ptr<vaziror_ururu::exec::BackgroundJobs> registry);
    // The live registry for the caller's use outside the cell's lock; none once the session ended.
    [[nodiscard]] std::shared_ptr<vaziror_ururu::exec::BackgroundJobs> live_jobs();
};

struct TavSlot {
    // A session was stood up over the conversation's log.
    struct Live {
        zerudur_events::writer::EventWriterHandle writer;
        // Ends the session task (its run is cancelled).
        platform::CancellationToken session_token;
        zerudur_core::ingress::StopSwitch stop_switch;
        std::shared_ptr<zerudur_core::ingress::IngressShared> ingress_shared;
        platform::CancellationToken ingress_token;
        platform::CancellationToken park_token;
        std::shared_ptr<BackgroundJobsCell> background_jobs;
        std::shared_ptr<SessionDone> done;
    };
    // A stand-up of this conversation is in progress.
    struct Starting {
        std::shared_ptr<SlotNotifier> notifier;
    };
    // The session is being retired.
    struct Stopping {
        std::shared_ptr<SlotNotifier> notifier;
    };
    // The last attempt to reopen the conversation's log failed; a later ruling tries again.
    struct OpenFailed {};
    // The conversation exists on disk and has no session.
    struct AtRest {};
    // A delete of this conversation is under way.
    struct Deleting {};
    // A slot made by lookup is `AtRest`, like a conversation without one.
    std::variant<AtRest, Live, Starting, Stopping, OpenFailed, Deleting> value;
};

// The table itself: slots by conversation, and the canonical and active conversations.
struct TavTableState {
    std::map<zerudur_events::TaskId, TavSlot> slots;
    std::optional<zerudur_events::TaskId> canonical;
    std::optional<zerudur_events::TaskId> active;
};

class TavSessionTable {
public:
    // Runs `body` on the locked table. The body must not block, wait or call out.
    template <typename F>
    decltype(auto) with_lock(F&& body)
    {
        return m_state.with_lock(std::forward<F>(body));
    }

    [[nodiscard]] std::optional<zerudur_events::TaskId> canonical();
    [[nodiscard]] std::optional<zerudur_events::TaskId> active();
    // Sets `active`, as the conversation commands do when the operator opens another conversation.
    void set_active(const zerudur_events::TaskId& task);
    // A copy of the slot, or none.
    [[nodiscard]] std::optional<TavSlot> slot(const zerudur_events::TaskId& task);

private:
    platform::Guarded<TavTableState> m_state;
};

// The conversation lifecycle's name for the same table.
using TavConversationTable = TavSessionTable;

// How long one round of a waiter on a `Starting` or `Stopping` marker waits before it looks again.
inline constexpr std::chrono::milliseconds kSlotPollInterval {50};

} // namespace vudivir_iduz::tav_run
