#include "zerudur_core/run/steps/escalation.h"

#include "platform/try.h"
#include "zerudur_core/run/appends.h"
#include "zerudur_core/run/dispatch.h"
#include "platform/time.h"

#include <utility>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;

std::expected<ToolFlow, RunError> file_escalation(AgentSession& session, EventSeq tool_use_seq, HumanEscalation escalation,
                                                  std::optional<gate::ApprovalRank> floor, const StopToken& stop)
{
    // Without a stop the session cannot be parked and woken, so it cannot wait for a ruling: the
    // turn ends escalated instead, and nothing is recorded here.
    if (!stop.has_value())
        return ToolFlow {ToolFlow::Escalated {describe_escalation(escalation)}};

    if (std::holds_alternative<HumanEscalation::AgentEscalation>(escalation.value))
        KV_TRY(append_result_text(session, tool_use_seq, std::string(kAgentEscalationFiledText), std::nullopt));
    else
        KV_TRY(append_result_text(session, tool_use_seq, std::string(kFrozenEscalationFiledText), std::string(kStatusEscalationFiled)));

    KV_TRY(park_escalation(session, std::move(escalation), tool_use_seq, floor));
    return ToolFlow {ToolFlow::Continue {}};
}

std::expected<EventSeq, RunError> park_escalation(AgentSession& session, HumanEscalation escalation, EventSeq tool_use_seq,
                                                  std::optional<gate::ApprovalRank> floor)
{
    std::string description = describe_escalation(escalation);
    const EventSeq seq = KV_TRY(append_session_event(session, schema::EscalationParked {
                                                                  .reason = escalation,
                                                                  .parked_at_epoch_micros = platform::now_epoch_micros(),
                                                                  .pending_tool_use_seq = tool_use_seq,
                                                              }));
    session.state.parked_escalations.insert_or_assign(
        seq, ParkedEscalation {.pending_tool_use_seq = tool_use_seq, .escalation = std::move(escalation), .floor = floor});
    if (session.components.notifier)
        session.components.notifier->escalation_parked(seq, description);
    return seq;
}

} // namespace zerudur_core::run::steps
