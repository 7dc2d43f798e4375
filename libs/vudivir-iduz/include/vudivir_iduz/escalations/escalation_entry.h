// One parked escalation as the operator's inbox shows it: the entry view (id, kind, title, why, who
// escalated, when) and the floor that must rule on it. The live session projection, the inbox scan and
// the escalation notification all build the entry here, so the operator sees one text for one park.
//
// Pure functions; any thread.
#pragma once

#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/views/escalation_record.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/schema/prompt_source.h"

#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::escalations {

// The session that parked the escalation.
struct EscalationSource {
    zerudur_events::TaskId task {};
    live_event::SessionRoleKind from_role {};
    std::optional<zerudur_events::ProjectId> project {};
};

// "<task id>:<seq>": the entry's id, the key of its notification and the `escalationId` of its
// resolution.
[[nodiscard]] std::string escalation_entry_id(const zerudur_events::TaskId& task, zerudur_events::EventSeq seq);

// `subagent` for a background subagent whatever its role; else orchestrator, leader, observer, tav
// (no role) or peer.
[[nodiscard]] live_event::SessionRoleKind session_role_kind(std::optional<zerudur_events::schema::AgentRole> role, bool subagent);

// Who must rule: a reserved action's minimum approver, else the supervisor.
[[nodiscard]] live_event::EscalationFloor escalation_floor(const zerudur_events::schema::HumanEscalation& reason);

// "`label`" without a command; else "`label` (`first line…` +N more lines)", the first line cut to
// 60 characters.
[[nodiscard]] std::string held_command_summary(std::string_view label, const std::optional<std::string>& command);

// The record of one parked escalation (texts that are not UTF-8 carry replacement characters).
[[nodiscard]] views::EscalationRecord escalation_record(const EscalationSource& source, zerudur_events::EventSeq seq,
                                                        const zerudur_events::schema::EscalationParked& parked);

// The same record encoded as the interface reads it (keys in the record's order).
[[nodiscard]] live_event::EncodedJson escalation_inbox_entry(const EscalationSource& source, zerudur_events::EventSeq seq,
                                                             const zerudur_events::schema::EscalationParked& parked);

} // namespace vudivir_iduz::escalations
