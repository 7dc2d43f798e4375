// The `session_delta` loop: keeps the interface's list of agent sessions current from the coordinator
// registry's roster changes. It subscribes first, then remembers every session id and the frozen
// ones from one roster read (publishing nothing), then turns each change into live events, in order:
// a spawned or changed entry becomes `sessionSpawned` and `livenessChanged` (after `statusChanged`
// "nominal" when it was frozen and no longer is); an ended one `sessionEnded` (after
// `projectPhaseChanged` when it held its project's phase); a frozen one has its waiting escalation
// read from its log and published (`escalationPosted`, the operator's notification, `statusChanged`
// "attention"); a session gone dormant or faulted loses its turn-active flag; archive changes become
// `sessionArchivedChanged`. When the subscription reports that it fell behind, the whole roster is
// read again and the difference published; when the registry closes its channel the body returns.
//
// One body runs on its supervisor's thread and owns its sets; the escalation read (a SQLite read of
// the session's log) runs on that thread too, so changes are handled strictly in order. No lock is
// held across a publish or a read.
#pragma once

#include "vudivir_iduz/delta_loops/loop_host.h"

#include "zerudur_runtime/registry/roster.h"

#include <set>
#include <stop_token>
#include <string>

namespace zerudur_runtime::registry {
class StandardCoordinatorRegistry;
}

namespace vudivir_iduz::delta_loops {

class SessionDelta {
public:
    explicit SessionDelta(LoopHost host);

    // Subscribes, seeds and applies changes until the channel closes, the registry is gone or `stop`.
    void run(std::stop_token stop);

private:
    void seed(zerudur_runtime::registry::StandardCoordinatorRegistry& registry);
    void apply(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, const zerudur_runtime::registry::RosterChange& change);
    void resync(zerudur_runtime::registry::StandardCoordinatorRegistry& registry);
    void project_live_escalation(zerudur_runtime::registry::StandardCoordinatorRegistry& registry, const std::string& handle,
                                 const zerudur_events::TaskId& task);

    LoopHost m_host;
    std::set<std::string> m_known;
    std::set<std::string> m_frozen;
};

} // namespace vudivir_iduz::delta_loops
