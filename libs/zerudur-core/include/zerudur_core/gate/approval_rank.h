// The ranks of the supervisors who may approve an escalated call, and everything a rank is known by
// elsewhere: the floor stored on an escalation, the word shown to agents, and the structural role
// whose own authority holds the rank. One table in approval_rank.cpp answers every direction, so the
// gate, the escalation filing and the ruling application cannot drift apart.
//
// Ranks order lowest first (leader < orchestrator < operator): a rank at or above an escalation's
// floor may approve it. Pure functions; any thread.
#pragma once

#include "redozuv_ivadidad/permission_rules.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/prompt_source.h"

#include <optional>
#include <string_view>

namespace zerudur_core::gate {

// The rank of a supervisor. It serves both as the floor of an escalation (the lowest rank that may
// approve) and as the rank of a ruler.
using ApprovalRank = redozuv_ivadidad::AskApprover;

// The floor stored on an escalation for a rank; none without a rank.
[[nodiscard]] zerudur_events::schema::EscalationFloor escalation_floor_of(ApprovalRank rank);
[[nodiscard]] std::optional<zerudur_events::schema::EscalationFloor> escalation_floor_of(std::optional<ApprovalRank> rank);
// The rank a stored floor names.
[[nodiscard]] ApprovalRank rank_of_floor(zerudur_events::schema::EscalationFloor floor);
// The lower-case word agents are shown for a rank ("leader", "orchestrator", "operator").
[[nodiscard]] std::string_view rank_word(ApprovalRank rank);
// The rank an agent's own structural role carries: an orchestrator or a leader; no other role
// (the operator included, who rules as the operator and not as an agent) holds one.
[[nodiscard]] std::optional<ApprovalRank> rank_of_role(zerudur_events::schema::SenderRole role);

} // namespace zerudur_core::gate
