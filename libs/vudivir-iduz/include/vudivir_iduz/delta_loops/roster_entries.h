// The coordinator registry's roster as the session loops read it: every session with whether it runs
// in this process or is parked to its log, and the interface's view of one entry.
//
// Each read takes the roster lock once through the registry's own `with_roster` and copies; nothing
// is held afterwards. Any thread.
#pragma once

#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"

#include "zerudur_runtime/registry/registry.h"

#include <optional>
#include <string_view>
#include <vector>

namespace vudivir_iduz::delta_loops {

struct RosterEntry {
    zerudur_runtime::registry::SessionSummary summary {};
    bool live = false;    // running in this process
    bool dormant = false; // parked to its log
    bool archived = false;
    bool frozen() const { return summary.frozen != 0; }
    friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// Every live entry, then every dormant one (each table in handle order).
[[nodiscard]] std::vector<RosterEntry> read_roster_entries(zerudur_runtime::registry::StandardCoordinatorRegistry& registry);
// One entry, live first; none when the roster does not hold the handle.
[[nodiscard]] std::optional<RosterEntry> read_roster_entry(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                                          std::string_view handle);

// "faulted" for a session that is not live in a project whose Orchestrator faulted; else "dormant"
// for a dormant entry and "live" otherwise.
[[nodiscard]] live_event::SessionLiveness entry_liveness(zerudur_runtime::registry::StandardCoordinatorRegistry& registry,
                                                         const RosterEntry& entry);

// The `sessionSpawned` view of an entry: roster fields, the projection's flags, first park and title.
[[nodiscard]] live_event::LiveSessionView live_session_view(const RosterEntry& entry, live_event::SessionLiveness liveness,
                                                            const live_stream::LiveProjection& projection);

// Who must rule on a waiting escalation: a pending freeze waits for the operator by definition; a
// park waits at its own floor.
[[nodiscard]] live_event::EscalationFloor waiting_floor(const log_fold_cache::WaitingEscalation& escalation);

} // namespace vudivir_iduz::delta_loops
