// One agent session as `session_list` answers it (and as `sessionSpawned` carries it): the live
// event vocabulary's `LiveSessionView`, under the name the command's reply gives it. The five
// optional members (`agentType`, `projectId`, `parentId`, `openPark`, `title`) are left out when
// absent, never null; an entry without them has exactly eight members. The list is encoded with
// `encode_view_list` for the window and `encode_view_list_value` for the phone (views/view_codec.h).
#pragma once

#include "vudivir_iduz/live_event.h"

namespace vudivir_iduz::views {

using SessionListEntry = live_event::LiveSessionView;
using Liveness = live_event::SessionLiveness; // "live", "stale", "unknown", "faulted", "dormant"
using EscalationRole = live_event::SessionRoleKind; // "tav", "orchestrator", "leader", "peer", "observer", "subagent"

} // namespace vudivir_iduz::views
