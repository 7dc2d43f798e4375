#include "zerudur_core/run/steps/escalation.h"

#include "platform/try.h"
#include "run/appends.h"
#include "run/dispatch.h"
#include "platform/time.h"

#include <utility>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;

namespace {

schema::EventPayload parked_event(const HumanEscalation& escalation, EventSeq tool_use_seq)
{
    return schema::EscalationParked {
        .reason = escalation,
        .parked_at_epoch_micros = platform::now_epoch_micros(),
        .pending_tool_use_seq = tool_use_seq,
    };
}

// Takes a stored parking into the record and tells the notifier.
void note_parked(AgentSession& session, EventSeq seq, HumanEscalation escalation, EventSeq tool_use_seq, std::optional<gate::ApprovalRank> floor,
                 const std::string& description)
{
    session.state.parked_escalations.insert_or_assign(
        seq, ParkedEscalation {.pending_tool_use_seq = tool_use_seq, .escalation = std::move(escalation), .floor = floor});
    if (session.components.notifier)
        session.components.notifier->escalation_parked(seq, description);
}

} // namespace

std::expected<ToolFlow, RunError> file_escalation(AgentSession& session, EventSeq tool_use_seq, HumanEscalation escalation,
                                                  std::optional<gate::ApprovalRank> floor, Parking parking)
{
    // A turn that may not park cannot wait for a ruling: it ends escalated instead, and nothing is
    // recorded here.
    if (parking == Parking::Unavailable)
        return ToolFlow {ToolFlow::Escalated {describe_escalation(escalation)}};

    // The result that tells the model its escalation is filed and the parking itself are stored
    // together: a result without its parking would leave the model waiting for a ruling nobody can give.
    const bool by_agent = std::holds_alternative<HumanEscalation::AgentEscalation>(escalation.value);
    std::vector<schema::EventPayload> events;
    events.push_back(KV_TRY(by_agent ? result_text_event(session, tool_use_seq, std::string(kAgentEscalationFiledText), std::nullopt)
                                     : result_text_event(session, tool_use_seq, std::string(kFrozenEscalationFiledText),
                                                         std::string(kStatusEscalationFiled))));
    events.push_back(parked_event(escalation, tool_use_seq));
    std::string description = describe_escalation(escalation);
    const std::vector<EventSeq> seqs = KV_TRY(append_session_events(session, std::move(events)));
    note_parked(session, seqs.back(), std::move(escalation), tool_use_seq, floor, description);
    return ToolFlow {ToolFlow::Continue {}};
}

std::expected<EventSeq, RunError> park_escalation(AgentSession& session, HumanEscalation escalation, EventSeq tool_use_seq,
                                                  std::optional<gate::ApprovalRank> floor)
{
    std::string description = describe_escalation(escalation);
    const EventSeq seq = KV_TRY(append_session_event(session, parked_event(escalation, tool_use_seq)));
    note_parked(session, seq, std::move(escalation), tool_use_seq, floor, description);
    return seq;
}

} // namespace zerudur_core::run::steps
