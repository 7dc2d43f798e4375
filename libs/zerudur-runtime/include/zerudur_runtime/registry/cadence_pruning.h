// Pruning of superseded cadence sessions: when an oversight cadence finds (or stands up) the session
// of its role beneath a supervisor, the older sessions of that role parked beside it leave the roster,
// announced as ended. Live ones and the standing one are never pruned; the pruned ones' logs stay on
// disk. Takes the roster lock once; the announcements and log lines follow with it released.
#pragma once

#include "zerudur_runtime/registry/registry.h"

#include <string_view>
#include <vector>

namespace zerudur_runtime::registry {

// Answers the pruned handles, in handle order.
std::vector<SessionHandle> prune_superseded_cadence_sessions(StandardCoordinatorRegistry& registry, std::string_view supervisor,
                                                             CadenceRole kind, const SessionHandle& standing);

} // namespace zerudur_runtime::registry
