// Who a bus message reaches and how the recipient stands to its sender: the one set of rules that
// both the live fan-out of the session bus and the registry's delivery to dormant sessions apply, so
// a message reaches the same sessions whichever table holds them.
//
// Rules are judged on directory rows (`DirectoryRow`), which both tables can build. The parent chain
// a relation walks comes from the caller's table through `ParentOf`. Pure functions; any thread. A
// caller that walks a locked table holds that lock for the whole call.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_runtime/registry/delivery.h"

#include <functional>
#include <optional>
#include <vector>

namespace zerudur_runtime::bus {

using registry::DirectoryRow;
using registry::SessionHandle;

// True when the audience entry names `row`. The sender itself (a row with the sender's handle) and
// the operator's entry never match a session.
[[nodiscard]] bool audience_matches(const DirectoryRow& row, const zerudur_events::schema::BusAudience& audience,
                                    const DirectoryRow& sender);
// True when at least one entry names `row`.
[[nodiscard]] bool audience_reaches(const DirectoryRow& row, const std::vector<zerudur_events::schema::BusAudience>& audiences,
                                    const DirectoryRow& sender);

// The supervising session of a handle in the caller's table; none at the top or when unknown.
using ParentOf = std::function<std::optional<SessionHandle>(const SessionHandle&)>;

// The recipient's relation to the sender: the sender's supervisor, the sender's direct report, an
// ancestor or descendant further up or down the parent chain, or a peer under the same parent; none
// for anyone else.
[[nodiscard]] std::optional<zerudur_events::schema::BusRelation> bus_relation(const ParentOf& parent_of, const DirectoryRow& sender,
                                                                              const DirectoryRow& recipient);

// Whether a session of `project` playing `role` is within reach of a message confined to `scope`:
// inside a project only that project's sessions; outside any project the sessions of no project and
// every project's Orchestrator.
[[nodiscard]] bool within_bus_scope(const std::optional<zerudur_events::ProjectId>& project,
                                    const std::optional<zerudur_events::schema::AgentRole>& role,
                                    const std::optional<zerudur_events::ProjectId>& scope);

} // namespace zerudur_runtime::bus
