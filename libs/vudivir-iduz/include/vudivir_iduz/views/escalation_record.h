// The escalation inbox's records as the window and the phone read them: one `EscalationRecord` per
// parked escalation (the reply of `escalation_inbox_list`, the `entry` of a park), the park that
// keeps a session waiting (`ParkedEscalation`, a session entry's `openPark`) and the unanswered
// questions of one session (`OpenQuestionGroup`, the reply of `open_questions_list`).
//
// The host's escalation code (escalations/escalation_entry.h) fills the texts and picks the kind,
// floor and badges; these records only carry them. `context` is always written (`[]` when empty);
// a context line's absent `detail` is null (the escalation vocabulary's rule), its absent `badge` and
// the record's absent `fromSessionId`, `projectId` and `heldCommand` are left out. Encoded through
// views/view_codec.h (`encode_view`, `encode_view_value`). Plain values; any thread.
#pragma once

#include "vudivir_iduz/live_event.h"

#include "platform/uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::views {

// Stored in interface texts by name: never reorder.
enum class EscalationKind : std::uint8_t { HeldAction, Unresolved, Stalled }; // "held-action", "unresolved", "stalled"
// "decided", "assumed", "needs-you", "changed", "unresolved-risk", "accepted-risk", "forming", "contradiction"
enum class DesignNodeBadge : std::uint8_t { Decided, Assumed, NeedsYou, Changed, UnresolvedRisk, AcceptedRisk, Forming, Contradiction };

// One supporting line shown with an escalation.
struct EscalationContext {
    std::string label {};
    std::optional<std::string> detail {};     // null when absent
    std::optional<DesignNodeBadge> badge {}; // left out when absent
    friend bool operator==(const EscalationContext&, const EscalationContext&) = default;
};

struct EscalationRecord {
    std::string id {};
    EscalationKind kind {};
    std::string title {};
    std::string why {};
    live_event::SessionRoleKind from_role {};        // "fromRole"
    std::optional<std::string> from_session_id {};   // "fromSessionId", left out when absent
    std::optional<std::string> project_id {};        // "projectId", left out when absent
    std::int64_t created_at = 0;                     // "createdAt", epoch milliseconds
    std::vector<EscalationContext> context {};
    std::optional<std::string> held_command {};      // "heldCommand", left out when absent
    friend bool operator==(const EscalationRecord&, const EscalationRecord&) = default;
};

// An escalation that keeps a session parked, with who it waits for.
struct ParkedEscalation {
    live_event::EscalationFloor floor {};
    EscalationRecord entry {};
    friend bool operator==(const ParkedEscalation&, const ParkedEscalation&) = default;
};

// The unanswered questions of one session, in the order they were asked.
struct OpenQuestionGroup {
    std::string session_id {};              // "sessionId"
    std::optional<platform::Uuid> project {}; // left out when the session has no project
    std::vector<live_event::QuestionView> questions {};
    friend bool operator==(const OpenQuestionGroup&, const OpenQuestionGroup&) = default;
};

// The filing time as the record writes it: microseconds to milliseconds, the remainder dropped.
[[nodiscard]] constexpr std::int64_t created_at_millis(std::int64_t epoch_micros)
{
    return epoch_micros / 1000;
}

} // namespace vudivir_iduz::views
