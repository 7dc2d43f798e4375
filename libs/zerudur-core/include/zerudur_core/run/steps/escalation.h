// Escalations and rulings of one session: filing a call that needs a supervisor's approval, and
// applying the ruling that later answers it.
//
// Filing answers the model's tool call at once, records `escalation.parked` in the session's own log,
// keeps the escalation in the record's parked map under that event's seq and tells the notifier; the
// turn goes on. A ruling arrives later as a rule item on the inbound queue. Applying it checks that
// the ruler is the party of the channel it came through and has the standing and rank the escalation
// needs, records `ruling.applied` or `ruling.refused`, and for an approval of a frozen call re-gates
// and runs that call exactly as it was recorded.
//
// Everything here runs on the session's own task with the record held exclusively by the caller; only
// the read of the recorded call runs on the blocking pool, raced against the operator's stop.
#pragma once

#include "zerudur_core/gate/action_gate.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/turn_flow.h"
#include "zerudur_events/schema/escalation.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zerudur_core::run::steps {

using zerudur_events::schema::AdjudicationVerdict;

inline constexpr std::string_view kStatusEscalationFiled = "escalation_filed";

// The tool result of a call that carried an agent escalation; nothing waits on the call.
inline constexpr std::string_view kAgentEscalationFiledText
    = "Escalation filed; your supervisor will rule on it and the ruling will wake you — do not wait for it here and do not act on the "
      "undecided question in the meantime. Continue other useful work if you have any; otherwise end your turn.";
// The tool result of a frozen call (every other kind of escalation).
inline constexpr std::string_view kFrozenEscalationFiledText
    = "Escalation filed; this action is FROZEN until your supervisor rules on it. Do not retry it or work around it in the meantime. If "
      "approved, the zerudur runs it exactly as recorded and delivers the result to you; if denied, you get the denial. Continue other "
      "useful work if you have any — otherwise end your turn, and the ruling will wake you.";

// Files an escalation for the call recorded at `tool_use_seq`. `Continue` once filed; `Escalated`
// with the escalation's description, and nothing recorded, when the turn may not park (it cannot wait
// for a ruling).
[[nodiscard]] std::expected<ToolFlow, RunError> file_escalation(AgentSession& session, EventSeq tool_use_seq, HumanEscalation escalation,
                                                                std::optional<gate::ApprovalRank> floor, Parking parking);

// The second half of filing: appends `escalation.parked`, keeps the entry under its seq (replacing
// one already there) and tells the notifier. The seq names the escalation from now on.
[[nodiscard]] std::expected<EventSeq, RunError> park_escalation(AgentSession& session, HumanEscalation escalation, EventSeq tool_use_seq,
                                                                std::optional<gate::ApprovalRank> floor);

// What a caller hands over for one ruling.
struct RulingRequest {
    // Who the ruling names as its ruler.
    RulerProvenance ruler {};
    // The party of the channel the ruling arrived on.
    RulerProvenance channel {};
    EventSeq escalation_seq = 0;
    AdjudicationVerdict resolution = AdjudicationVerdict::Abort;
    std::string rationale {};
    friend bool operator==(const RulingRequest&, const RulingRequest&) = default;
};

// The party behind an input's source: the operator whatever its channel, the agent with its role and
// handle, the zerudur whatever its reason.
[[nodiscard]] RulerProvenance channel_provenance(const zerudur_events::schema::PromptSource& source);

// A rule item for the session's inbound queue, with a delivery waiter. The item's text is the
// rationale; the ruling's channel is the item's source.
[[nodiscard]] std::pair<ingress::IngressItem, ingress::ReplyReceiver> ruling_item(zerudur_events::schema::PromptSource source,
                                                                                  RulerProvenance ruler, EventSeq escalation_seq,
                                                                                  AdjudicationVerdict verdict, std::string rationale);

// The request a rule item carries; the invariant "a rule item carried no readable ruling —
// loop-invariant violation" for any other item.
[[nodiscard]] std::expected<RulingRequest, RunError> ruling_request_from_item(const ingress::IngressItem& item);

// The rank a ruler rules with: the operator, an orchestrator or a leader; none for anyone else.
[[nodiscard]] std::optional<gate::ApprovalRank> ruler_rank(const RulerProvenance& ruler);

// "the operator", "your supervisor {handle} ({role})", "the zerudur".
[[nodiscard]] std::string describe_ruler(const RulerProvenance& ruler);

// Applies the ruling a rule item carries (the session loop's and the boundary drain's entry).
[[nodiscard]] std::expected<RulingOutcome, RunError> apply_escalation_ruling(AgentSession& session, const platform::CancellationToken& cancel,
                                                                             const platform::CancellationToken& stop, ingress::IngressItem& item);

// Applies one ruling request.
[[nodiscard]] std::expected<RulingOutcome, RunError> apply_ruling_request(AgentSession& session, const RulingRequest& request,
                                                                          const platform::CancellationToken& cancel, const platform::CancellationToken& stop);

// Appends `ruling.refused` and answers `Refused` with the seq and the reason.
[[nodiscard]] std::expected<RulingOutcome, RunError> refuse_ruling(std::optional<EventSeq> escalation_seq, std::string reason,
                                                                   AgentSession& session, const RulingRequest& request);

} // namespace zerudur_core::run::steps
