// The two role vocabularies the collaboration tools check model text against: the structural role a
// session speaks with on the message bus (`SenderRole`) and its specialisation among the built-in
// agent roles (`AgentRole`).
//
// Both are the event schema's own enumerations, so what the tools read from a model is the value the
// bus and the event log store, with no conversion in between. Pure functions; any thread.
#pragma once

#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>

namespace vaziror_ururu::collab {

using SenderRole = zerudur_events::schema::SenderRole;
using AgentRole = zerudur_events::schema::AgentRole;

using zerudur_events::schema::kAgentRoleCount;
// "orchestrator", "ui-designer", …
using zerudur_events::schema::slug;
// Exact, case-sensitive match against the 31 slugs; nothing for any other text ("tav" included).
using zerudur_events::schema::agent_role_from_slug;

// Where a role is written as an index, the index of "no built-in role" (a custom agent).
inline constexpr std::uint8_t kCustomAgentRoleIndex = 31;

} // namespace vaziror_ururu::collab
