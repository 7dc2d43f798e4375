#include "duridov_ezedidod/driver/workflow_driver.h"

#include "duridov_ezedidod/artifact/artifact_store.h"
#include "duridov_ezedidod/driver/deliveries.h"

#include "platform/log.h"
#include "platform/sleep.h"
#include "platform/try.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <random>

namespace duridov_ezedidod::driver {

namespace {

namespace schema = zerudur_events::schema;
using engine::DriverExit;
using engine::PhaseOutcome;
using engine::PhaseReport;
using engine::PhaseUpdate;
using engine::PhaseVerdict;
using engine::RevisionRequest;
using engine::WorkflowEndState;
using engine::WorkflowEngine;
using engine::WorkflowEngineError;
using Exit = std::expected<DriverExit, WorkflowEngineError>;

// How long a wait sleeps between two looks at its sources; the stop signal cuts it short.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr std::uint32_t kRefusalLimit = 3;

DriverExit parked(const definition::PhaseSpec& phase)
{
    return DriverExit {DriverExit::Parked {phase.name}};
}


class PhaseLoop {
public:
    explicit PhaseLoop(WorkflowEngine& engine)
        : m_engine(engine)
        , m_random(std::random_device {}())
    {
    }

    Exit run()
    {
        while (true) {
            auto next = engine::next_runnable_phase(m_engine.definition, m_engine.state);
            if (!next)
                return DriverExit {DriverExit::Ended {WorkflowEndState {}}};
            m_phase = std::move(*next);
            m_detail.reset();
            const auto status = m_engine.state.phase_statuses.find(m_phase.name);
            if (status == m_engine.state.phase_statuses.end()) {
                KV_TRY(append(schema::WorkflowPhaseEntered {.workflow_id = m_engine.state.workflow_id,
                                                            .phase = m_phase.name,
                                                            .kind = std::string(definition::phase_kind_lowercase(m_phase.kind))}));
            }
            if (status == m_engine.state.phase_statuses.end() || status->second.entered()) {
                if (auto exit = KV_TRY(hand_out_and_wait()))
                    return std::move(*exit);
            }
            if (auto exit = KV_TRY(review()))
                return std::move(*exit);
        }
    }

private:
    std::expected<zerudur_events::EventSeq, WorkflowEngineError> append(schema::EventPayload payload)
    {
        return engine::append_workflow_event(m_engine, payload);
    }

    // A stop: parked when the Leader's run parks, else the workflow is cancelled at this phase.
    Exit stopped()
    {
        if (m_engine.parked_signal.is_cancelled())
            return parked(m_phase);
        auto end = KV_TRY(engine::record_phase_outcome(m_engine, m_phase, PhaseUpdate {PhaseUpdate::Cancel {}}));
        if (!end)
            platform::panic("the engine settles a cancel by stopping the run");
        return DriverExit {DriverExit::Ended {std::move(*end)}};
    }

    // The hand-out: deliver the phase to the Leader and wait for its report; none when the report was
    // recorded and the review comes next.
    std::expected<std::optional<DriverExit>, WorkflowEngineError> hand_out_and_wait()
    {
        discard_stale_reports(m_engine, m_phase.name);
        std::optional<std::string> rework;
        if (const auto reason = m_engine.state.return_reasons.find(m_phase.name); reason != m_engine.state.return_reasons.end())
            rework = reason->second;
        auto delivered = deliver_phase_to_leader(m_engine, m_phase.name, phase_instruction_text(m_engine.state.workflow_id, m_phase, rework));
        if (!delivered)
            return std::optional<DriverExit>(KV_TRY(settle_failed_delivery(m_engine, m_phase.name, std::move(delivered).error())));
        std::optional<zerudur_core::ingress::OutcomeReceiver> completion(std::move(*delivered));
        std::uint32_t refused = 0;

        while (true) {
            std::array<int, 3> order {0, 1, 2};
            std::shuffle(order.begin(), order.end(), m_random);
            bool progressed = false;
            for (const int source : order) {
                if (source == 0 && m_engine.stop_signal.is_cancelled())
                    return std::optional<DriverExit>(KV_TRY(stopped()));
                if (source == 1) {
                    auto report = m_engine.reports.try_recv();
                    if (!report && report.error().kind == platform::WaitErrorKind::Closed) {
                        if (m_engine.parked_signal.is_cancelled())
                            return std::optional<DriverExit>(parked(m_phase));
                        return std::unexpected(WorkflowEngineError::leader_drive(m_phase.name, "the Leader ended before reporting the phase"));
                    }
                    if (report) {
                        if (auto correction = check_phase_report(m_phase, *report)) {
                            if (++refused >= kRefusalLimit) {
                                return std::unexpected(WorkflowEngineError::leader_drive(
                                    m_phase.name, fmt::format("the Leader's report on phase `{}` could not be accepted ({} reports); giving up. Last correction: {}",
                                                              m_phase.name, kRefusalLimit, *correction)));
                            }
                            if (auto sent = deliver_to_leader(m_engine, m_phase.name, std::move(*correction)); !sent)
                                return std::optional<DriverExit>(KV_TRY(settle_failed_delivery(m_engine, m_phase.name, std::move(sent).error())));
                            progressed = true;
                            break;
                        }
                        m_detail = report->detail;
                        KV_TRY(engine::record_phase_outcome(m_engine, m_phase, PhaseUpdate {report->outcome}));
                        return std::optional<DriverExit> {};
                    }
                }
                if (source == 2 && completion) {
                    auto outcome = completion->try_recv();
                    if (!outcome && outcome.error().kind == platform::WaitErrorKind::Empty)
                        continue;
                    completion.reset();
                    progressed = true;
                    if (outcome) {
                        if (const auto* escalated = std::get_if<zerudur_core::run::TurnOutcome::ParkedOnEscalation>(&outcome->value)) {
                            auto note = escalation_stall_text(m_engine.leader_handle, escalated->text, escalated->escalation_seq);
                            if (auto sent = deliver_to_orchestrator(m_engine, m_phase.name, std::move(note)); !sent)
                                return std::optional<DriverExit>(KV_TRY(settle_failed_delivery(m_engine, m_phase.name, std::move(sent).error())));
                        }
                    }
                    break;
                }
            }
            if (!progressed)
                (void)platform::sleep_for(kPollInterval, m_engine.stop_signal.stop_token());
        }
    }

    // The refusal text of an approval of the gate's phase, or none when it passes.
    std::expected<std::optional<std::string>, WorkflowEngineError> approval_refusal(const PhaseVerdict::Approve& approve)
    {
        KV_TRY(artifact::catch_up_design_commits(m_engine));
        const auto status = m_engine.state.phase_statuses.find(m_phase.name);
        const PhaseOutcome* outcome = status == m_engine.state.phase_statuses.end() ? nullptr : status->second.outcome();
        if (outcome && std::holds_alternative<PhaseOutcome::Failed>(outcome->value)) {
            return std::optional<std::string>(fmt::format(
                "Cannot approve phase `{}`: the Leader reported it FAILED. A failed phase cannot be approved \u2014 return it with `ReturnPhase` and a rework instruction so the Leader redoes it.",
                m_phase.name));
        }
        if (outcome && std::holds_alternative<PhaseOutcome::Completed>(outcome->value)) {
            for (const auto& kind : m_phase.produces) {
                const bool design = kind == definition::kDesignKind || kind == definition::kUiDesignKind;
                const bool in_place = design ? (m_engine.state.artifacts.contains(kind) || engine::has_pending_review(m_engine.definition, m_engine.state, kind))
                                             : approve.kinds_in_place.contains(kind);
                if (!in_place) {
                    return std::optional<std::string>(fmt::format(
                        "Cannot approve phase `{}`: its product `{}` is not in place (not yet committed \u2014 e.g. a design awaiting canvas sign-off). Approve again once it is committed, or return the phase.",
                        m_phase.name, kind));
                }
            }
        }
        if (m_phase.kind == definition::PhaseKind::Review) {
            for (const auto& kind : m_phase.consumes) {
                if ((kind == definition::kDesignKind || kind == definition::kUiDesignKind) && !m_engine.state.artifacts.contains(kind)
                    && engine::artifact_completed(m_engine.definition, m_engine.state, kind)) {
                    return std::optional<std::string>(fmt::format(
                        "Cannot approve phase `{}`: it reviews the sign-off kind `{}`, and the operator has not signed it off \u2014 the one sign-off happens at the end of this review. Have the Leader direct the operator to sign the reviewed design on the canvas, then approve again, or return the phase.",
                        m_phase.name, kind));
                }
            }
        }
        return std::optional<std::string> {};
    }

    std::expected<void, WorkflowEngineError> commit_revision(RevisionRequest request)
    {
        if (auto checked = engine::check_workflow_revision(m_engine.definition, m_engine.state, request.definition); !checked) {
            (void)std::move(request.reply).send(engine::RevisionReply(std::vector<std::string> {checked.error().to_string()}));
            return {};
        }
        // An encoding or append error ends the loop; the reply channel then closes unanswered.
        auto phases = KV_TRY(definition::encode_workflow_definition_value(request.definition));
        KV_TRY(append(schema::WorkflowComposed {.workflow_id = m_engine.state.workflow_id, .revision = m_engine.state.revision + 1, .phases = std::move(phases)}));
        m_engine.definition = std::move(request.definition);
        (void)std::move(request.reply).send(engine::RevisionReply {});
        return {};
    }

    // The review: ask the Orchestrator for its ruling and wait for it; none when an approval or a
    // return was recorded.
    std::expected<std::optional<DriverExit>, WorkflowEngineError> review()
    {
        auto request = phase_review_request(m_engine.state.workflow_id, m_phase, m_engine.state, m_detail);
        discard_stale_verdicts(m_engine, m_phase.name);
        if (auto sent = deliver_to_orchestrator(m_engine, m_phase.name, std::move(request)); !sent)
            return std::optional<DriverExit>(KV_TRY(settle_failed_delivery(m_engine, m_phase.name, std::move(sent).error())));
        std::uint32_t refused = 0;
        bool watch_revisions = true;

        while (true) {
            std::array<int, 3> order {0, 1, 2};
            std::shuffle(order.begin(), order.end(), m_random);
            bool progressed = false;
            for (const int source : order) {
                if (source == 0 && m_engine.stop_signal.is_cancelled())
                    return std::optional<DriverExit>(KV_TRY(stopped()));
                if (source == 1) {
                    auto verdict = m_engine.verdicts.try_recv();
                    if (!verdict && verdict.error().kind == platform::WaitErrorKind::Closed)
                        return std::unexpected(WorkflowEngineError::orchestrator_drive(m_phase.name, "the Orchestrator ended before ruling on the phase"));
                    if (!verdict)
                        continue;
                    progressed = true;
                    if (verdict->phase() != m_phase.name) {
                        if (++refused >= kRefusalLimit) {
                            return std::unexpected(WorkflowEngineError::orchestrator_drive(
                                m_phase.name, fmt::format("the Orchestrator ruled on phase `{}` but the awaited gate is `{}` ({} rulings); giving up",
                                                          verdict->phase(), m_phase.name, kRefusalLimit)));
                        }
                        auto reply = fmt::format("That ruling named phase `{}`, but the phase at the approval gate is `{}`. Approve or return `{}`.",
                                                 verdict->phase(), m_phase.name, m_phase.name);
                        if (auto sent = deliver_to_orchestrator(m_engine, m_phase.name, std::move(reply)); !sent)
                            return std::optional<DriverExit>(KV_TRY(settle_failed_delivery(m_engine, m_phase.name, std::move(sent).error())));
                        watch_revisions = true;
                        break;
                    }
                    if (const auto* returned = std::get_if<PhaseVerdict::Return>(&verdict->value)) {
                        KV_TRY(append(schema::WorkflowPhaseReturned {.workflow_id = m_engine.state.workflow_id, .phase = m_phase.name, .reason = returned->reason}));
                        return std::optional<DriverExit> {};
                    }
                    const auto& approve = std::get<PhaseVerdict::Approve>(verdict->value);
                    if (auto refusal = KV_TRY(approval_refusal(approve))) {
                        if (auto sent = deliver_to_orchestrator(m_engine, m_phase.name, std::move(*refusal)); !sent)
                            return std::optional<DriverExit>(KV_TRY(settle_failed_delivery(m_engine, m_phase.name, std::move(sent).error())));
                        watch_revisions = true;
                        break;
                    }
                    KV_TRY(append(schema::WorkflowPhaseApproved {.workflow_id = m_engine.state.workflow_id, .phase = m_phase.name}));
                    return std::optional<DriverExit> {};
                }
                if (source == 2 && watch_revisions) {
                    auto revision = m_engine.revisions.try_recv();
                    if (!revision && revision.error().kind == platform::WaitErrorKind::Empty)
                        continue;
                    progressed = true;
                    if (!revision) {
                        watch_revisions = false;
                        break;
                    }
                    KV_TRY(commit_revision(std::move(*revision)));
                    break;
                }
            }
            if (!progressed)
                (void)platform::sleep_for(kPollInterval, m_engine.stop_signal.stop_token());
        }
    }

    WorkflowEngine& m_engine;
    std::minstd_rand m_random;
    definition::PhaseSpec m_phase {};
    std::optional<std::string> m_detail {};
};

} // namespace

Exit drive_workflow_phases(WorkflowEngine& engine)
{
    return PhaseLoop(engine).run();
}

Exit run_workflow_driver(WorkflowEngine& engine, engine::StartNotice start_notice)
{
    if (!engine.state.definition) {
        auto composed = [&]() -> std::expected<void, WorkflowEngineError> {
            auto phases = KV_TRY(definition::encode_workflow_definition_value(engine.definition));
            KV_TRY(engine::append_workflow_event(engine, schema::WorkflowComposed {.workflow_id = engine.state.workflow_id, .revision = 0, .phases = std::move(phases)}));
            return {};
        }();
        if (!composed) {
            (void)std::move(start_notice).send(std::optional<std::string>(composed.error().to_string()));
            return std::unexpected(std::move(composed).error());
        }
    }
    (void)std::move(start_notice).send(std::optional<std::string> {});

    auto exit = KV_TRY(drive_workflow_phases(engine));
    const auto* ended = std::get_if<DriverExit::Ended>(&exit.value);
    if (!ended)
        return exit;
    KV_TRY(engine::append_workflow_event(engine, schema::WorkflowEnded {.workflow_id = engine.state.workflow_id, .state = ended->state}));
    return exit;
}

} // namespace duridov_ezedidod::driver
