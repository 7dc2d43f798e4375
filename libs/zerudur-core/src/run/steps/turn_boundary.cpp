#include "zerudur_core/run/steps/turn_boundary.h"

#include "platform/time.h"
#include "platform/try.h"
#include "run/appends.h"
#include "run/model_call/model_call.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zerudur_core::run::steps {

namespace schema = zerudur_events::schema;
namespace mc = model_call;
using ingress::BoundaryCategory;
using ingress::BoundaryDrain;
using ingress::BoundaryEntry;
using ingress::IngressItem;

namespace {

// A delivery waiter learns that its item reached the log.
void release_waiter(std::optional<ingress::ReplySender>& reply)
{
    if (!reply.has_value())
        return;
    (void)std::move(*reply).send(ingress::IngressReply(std::string()));
    reply.reset();
}

std::int64_t sent_at_of(const IngressItem& item)
{
    return static_cast<std::int64_t>(std::min<std::uint64_t>(item.created_at, std::numeric_limits<std::int64_t>::max()));
}

// The stop-and-park stash of a turn that parks outside a model call.
std::expected<void, RunError> stash_on_park(AgentSession& session)
{
    const mc::AppendSessionEvent append = [&session](schema::EventPayload payload) {
        return session.components.writer.append(std::move(payload), session.components.actor_id);
    };
    auto stashed = mc::stash_on_park(append, session.components.observer_sink.get(), {});
    if (!stashed.has_value())
        return std::unexpected(RunError::from_event_log(std::move(stashed).error()));
    return {};
}

void report_to_ruler(AgentSession& session, const RulerProvenance& ruler, TurnOutcome outcome)
{
    if (session.components.notifier)
        session.components.notifier->report_to_ruler(ruler, outcome);
}

schema::PromptSource escalation_notice_source(const RulerProvenance& ruler)
{
    std::optional<std::string> accountable;
    if (const auto* agent = std::get_if<RulerProvenance::Agent>(&ruler.value))
        accountable = agent->handle;
    return schema::PromptSource {schema::PromptSource::Zerudur {.reason = schema::ZerudurReason::EscalationNotice, .accountable_agent = accountable}};
}

// Processing of one drain. Entries are taken from the front as they are processed, so whatever is
// left when the turn ends early is exactly what goes back to the queue.
class BoundaryProcessing {
public:
    BoundaryProcessing(AgentSession& session, ingress::SessionIngress& ingress, BoundaryDrain drain, RunId run_id,
                       const platform::CancellationToken& cancel, const platform::CancellationToken& stop, DesignWriteBackApplier* applier)
        : m_session(session)
        , m_ingress(ingress)
        , m_entries(std::move(drain.entries))
        , m_mail(std::move(drain.interrupts))
        , m_run_id(run_id)
        , m_cancel(cancel)
        , m_stop(stop)
        , m_applier(applier)
    {
    }

    std::expected<std::optional<TurnFlow>, RunError> run()
    {
        while (m_next < m_entries.size()) {
            BoundaryEntry& entry = m_entries[m_next++];
            std::optional<TurnFlow> ended;
            switch (entry.category) {
            case BoundaryCategory::Mail:
                KV_TRY(write_prompt(entry.item));
                break;
            case BoundaryCategory::DesignWriteBack:
                ended = KV_TRY(apply_write_back(entry.item));
                break;
            case BoundaryCategory::Ruling:
                ended = KV_TRY(carry_out_ruling(entry.item));
                break;
            }
            if (ended.has_value())
                return ended;
        }
        for (IngressItem& mail : m_mail) {
            const std::string time = platform::utc_text_from_micros(sent_at_of(mail));
            m_session.state.pending_injections.push_back(
                model::plain_message(model::ChatRole::User, mc::prepend_sender_time_header(mail.source.label(), time, mail.text)));
        }
        m_mail.clear();
        return std::optional<TurnFlow> {};
    }

private:
    void hand_back_rest()
    {
        std::vector<BoundaryEntry> rest;
        for (std::size_t index = m_next; index < m_entries.size(); ++index)
            rest.push_back(std::move(m_entries[index]));
        m_entries.clear();
        m_next = 0;
        m_ingress.restore_boundary_items(std::move(rest), std::exchange(m_mail, {}));
    }

    std::expected<void, RunError> write_prompt(IngressItem& item)
    {
        auto appended = append_session_event(m_session, schema::PromptReceived {
                                                            .source = item.source,
                                                            .body = item.text,
                                                            .client_refs = item.references,
                                                            .sent_at_epoch_micros = sent_at_of(item),
                                                        });
        release_waiter(item.reply);
        if (!appended.has_value())
            return std::unexpected(std::move(appended).error());
        return {};
    }

    std::expected<std::optional<TurnFlow>, RunError> apply_write_back(IngressItem& item)
    {
        const auto* edit = std::get_if<ingress::DesignWriteBackKind>(&item.kind);
        if (edit == nullptr)
            return std::unexpected(RunError::cannot_resume(kWriteBackWrongKindText));
        // Without an applier the edit cannot be recorded; dropping it closes its requester's reply.
        if (m_applier == nullptr)
            return std::optional<TurnFlow> {};
        DesignEditAnswer answer = KV_TRY(m_applier->apply_operator_design_edit(m_session, edit->write_back, m_stop));
        report_canvas_edit_result(item.reply, answer);
        if (!std::holds_alternative<DesignEditStopped>(answer))
            return std::optional<TurnFlow> {};
        KV_TRY(stash_on_park(m_session));
        hand_back_rest();
        return std::optional<TurnFlow>(TurnFlow {TurnFlow::Stopped {}});
    }

    std::expected<std::optional<TurnFlow>, RunError> carry_out_ruling(IngressItem& item)
    {
        if (!std::holds_alternative<ingress::RulingKind>(item.kind))
            return std::unexpected(RunError::cannot_resume(kRuleWrongKindText));
        auto applied = m_session.components.steps->apply_escalation_ruling(m_session, m_cancel, m_stop, item);
        // The waiter is released before an error goes up.
        item.reply.reset();
        if (!applied.has_value())
            return std::unexpected(std::move(applied).error());
        RulingOutcome& outcome = *applied;

        if (std::holds_alternative<RulingOutcome::Refused>(outcome.value))
            return std::optional<TurnFlow> {};
        if (auto* answered = std::get_if<RulingOutcome::Answered>(&outcome.value)) {
            m_session.state.ruler_reports.push_back(answered->ruler);
            KV_TRY(append_session_event(m_session, schema::PromptReceived {
                                                       .source = escalation_notice_source(answered->ruler),
                                                       .body = std::move(answered->text),
                                                       .client_refs = {},
                                                       .sent_at_epoch_micros = std::nullopt,
                                                   }));
            return std::optional<TurnFlow> {};
        }
        if (auto* reescalated = std::get_if<RulingOutcome::Reescalated>(&outcome.value)) {
            report_to_ruler(m_session, reescalated->ruler,
                            TurnOutcome {TurnOutcome::ParkedOnEscalation {.text = std::move(reescalated->description),
                                                                         .escalation_seq = reescalated->escalation_seq}});
            return std::optional<TurnFlow> {};
        }
        if (auto* stopped = std::get_if<RulingOutcome::Stopped>(&outcome.value)) {
            KV_TRY(stash_on_park(m_session));
            report_to_ruler(m_session, stopped->ruler, TurnOutcome {TurnOutcome::Ended {std::string(kStoppedByOperatorText)}});
            hand_back_rest();
            return std::optional<TurnFlow>(TurnFlow {TurnFlow::Stopped {}});
        }
        if (auto* cancelled = std::get_if<RulingOutcome::Cancelled>(&outcome.value)) {
            // The run is closed: the items not yet processed end with the turn.
            RunEnd end = KV_TRY(finish_run(make_cancelled_outcome(m_session.components.actor_id), m_session, m_run_id));
            report_to_ruler(m_session, cancelled->ruler, TurnOutcome {TurnOutcome::Ended {describe_run_end(end)}});
            return std::optional<TurnFlow>(TurnFlow {TurnFlow::Finished {std::move(end)}});
        }
        hand_back_rest();
        return std::optional<TurnFlow>(TurnFlow {TurnFlow::QuestionPosed {std::string(kApprovedActionPosedQuestionText)}});
    }

    AgentSession& m_session;
    ingress::SessionIngress& m_ingress;
    std::vector<BoundaryEntry> m_entries;
    std::vector<IngressItem> m_mail;
    std::size_t m_next = 0;
    RunId m_run_id;
    const platform::CancellationToken& m_cancel;
    const platform::CancellationToken& m_stop;
    DesignWriteBackApplier* m_applier;
};

} // namespace

void report_canvas_edit_result(std::optional<ingress::ReplySender>& reply, const DesignEditAnswer& answer)
{
    if (!reply.has_value())
        return;
    ingress::IngressReply text(std::string {});
    if (const auto* refused = std::get_if<DesignEditRefused>(&answer))
        text = std::unexpected(refused->text);
    else if (std::holds_alternative<DesignEditStopped>(answer))
        text = std::unexpected(std::string(kCanvasEditStoppedText));
    (void)std::move(*reply).send(std::move(text));
    reply.reset();
}

std::expected<void, RunError> apply_design_write_back(AgentSession& session, IngressItem item, DesignWriteBackApplier* applier)
{
    const auto* edit = std::get_if<ingress::DesignWriteBackKind>(&item.kind);
    if (edit == nullptr || applier == nullptr)
        return {};
    DesignEditAnswer answer = KV_TRY(applier->apply_operator_design_edit(session, edit->write_back, platform::CancellationToken::never()));
    report_canvas_edit_result(item.reply, answer);
    return {};
}

std::expected<std::optional<TurnFlow>, RunError> process_boundary_items(AgentSession& session, ingress::SessionIngress* ingress,
                                                                        BoundaryDrain drain, RunId run_id,
                                                                        const platform::CancellationToken& cancel, const platform::CancellationToken& stop,
                                                                        Parking parking, DesignWriteBackApplier* applier)
{
    if (drain.entries.empty() && drain.interrupts.empty())
        return std::optional<TurnFlow> {};
    if (parking == Parking::Unavailable)
        return std::unexpected(RunError::cannot_resume(kBoundaryWithoutParkingText));
    if (ingress == nullptr)
        return std::unexpected(RunError::cannot_resume(kBoundaryWithoutIngressText));
    BoundaryProcessing processing(session, *ingress, std::move(drain), run_id, cancel, stop, applier);
    return processing.run();
}

} // namespace zerudur_core::run::steps
