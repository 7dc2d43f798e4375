// The whole context of one running workflow driver, the messages of its three queues, its result,
// and the engine steps through which the driver changes a workflow's state.
//
// The Leader's run builds one `WorkflowEngine` per workflow and moves it into the driver task, which
// owns it exclusively until it returns. The host reaches the running driver only through the other
// ends of the engine's queues (reports, verdicts, revisions), the two signals (stop, parked) and the
// Leader's and Orchestrator's inbound queues; nothing here is guarded by a lock.
//
// Every change of the workflow's progress is an append to the Leader's log followed at once by a fold
// of the same payload into `state` (`append_workflow_event`), so `state` always equals the fold of the
// log up to the driver's last event, and a new driver over the same log resumes where it stands.
#pragma once

#include "duridov_ezedidod/definition/workflow_definition.h"
#include "duridov_ezedidod/engine/error.h"
#include "duridov_ezedidod/engine/run_state.h"

#include "platform/cancellation.h"
#include "platform/channel.h"
#include "platform/oneshot.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/writer/writer_handle.h"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace duridov_ezedidod::engine {

// The Leader's report on a phase, as its `ReportPhase` service queues it. For Failed and Skipped the
// reason is the report's detail text (the service guarantees it is not blank).
struct PhaseReport {
    PhaseOutcome outcome {};
    std::string phase {};
    std::optional<std::string> detail {};
};

// The Orchestrator's ruling on the phase at the gate.
struct PhaseVerdict {
    struct Approve {
        std::string phase {};
        // The produced kinds of the phase that the approving service found in the artifact store.
        std::set<std::string, std::less<>> kinds_in_place {};
    };
    struct Return {
        std::string phase {};
        std::string reason {};
    };
    std::variant<Approve, Return> value;

    [[nodiscard]] const std::string& phase() const;
};

// A reviewed re-plan: the entered prefix followed by the approved tail. The reply is nothing when
// the revision was committed, or the refusal texts; closed without an answer when the driver ended
// with an error first.
using RevisionReply = std::optional<std::vector<std::string>>;
struct RevisionRequest {
    definition::WorkflowDefinition definition {};
    platform::OneshotSender<RevisionReply> reply;
};

// The driver's result on success.
struct DriverExit {
    // The workflow ended and `workflow.ended` with this state is in the log.
    struct Ended {
        WorkflowEndState state {};
        friend bool operator==(const Ended&, const Ended&) = default;
    };
    // The Leader's run parked while this phase was current; nothing was recorded for the stop.
    struct Parked {
        std::string phase {};
        friend bool operator==(const Parked&, const Parked&) = default;
    };
    std::variant<Ended, Parked> value;
    friend bool operator==(const DriverExit&, const DriverExit&) = default;
};

// Nothing when the driver composed (or found composed) the workflow and drives it; the error's text
// when it could not.
using StartNotice = platform::OneshotSender<std::optional<std::string>>;

struct WorkflowEngine {
    definition::WorkflowDefinition definition {};
    WorkflowRunState state {};
    // The actor of every event the driver appends; named in escalation notes to the Orchestrator.
    std::string leader_handle {};
    // The Leader's task log. The Leader's session owns the open log; the engine appends and reads
    // through this handle, which reads on a connection of its own.
    zerudur_events::writer::EventWriterHandle writer;
    std::string orchestrator_accountable {};
    std::string leader_accountable {};
    zerudur_core::ingress::IngressSender leader_ingress;
    zerudur_core::ingress::IngressSender orchestrator_ingress;
    platform::Receiver<PhaseReport> reports;
    platform::Receiver<PhaseVerdict> verdicts;
    platform::Receiver<RevisionRequest> revisions;
    // Fired by the host to stop the workflow; raced by every wait of the step loop.
    platform::CancellationToken stop_signal {};
    // Fired when the Leader's run parks, no later than the stop signal; only ever tested.
    platform::CancellationToken parked_signal {};
    // The last seq of the Leader's log the design-commit catch-up folded.
    zerudur_events::EventSeq folded_seq = 0;
};

// The host's ends of one engine's queues and signals.
struct WorkflowEngineControls {
    platform::Sender<PhaseReport> reports;
    platform::Sender<PhaseVerdict> verdicts;
    platform::Sender<RevisionRequest> revisions;
    platform::CancellationToken stop_signal;
    platform::CancellationToken parked_signal;
};

struct WorkflowEngineParts {
    definition::WorkflowDefinition definition;
    std::string leader_handle;
    zerudur_events::writer::EventWriterHandle writer;
    std::string orchestrator_accountable;
    std::string leader_accountable;
    zerudur_core::ingress::IngressSender leader_ingress;
    zerudur_core::ingress::IngressSender orchestrator_ingress;
};

// An engine over the Leader's log: its run state is folded from the log (a resumed run continues
// where the log stands), its queues and signals are fresh and the host gets their other ends.
// Blocking (it reads the log).
[[nodiscard]] std::expected<std::pair<WorkflowEngine, WorkflowEngineControls>, WorkflowEngineError> build_workflow_engine(WorkflowEngineParts parts);

// The single write path: appends the payload to the Leader's log with the Leader's handle as actor,
// then folds it into the run state with its new seq. Nothing is folded when the append fails.
[[nodiscard]] std::expected<zerudur_events::EventSeq, WorkflowEngineError> append_workflow_event(WorkflowEngine& engine,
                                                                                                const zerudur_events::schema::EventPayload& payload);

// What the driver learned about the running phase.
struct PhaseUpdate {
    struct Cancel {};
    std::variant<PhaseOutcome, Cancel> value;
};

// Appends `workflow.phase.completed` unless the phase already has a completed status.
[[nodiscard]] std::expected<void, WorkflowEngineError> record_phase_completion(WorkflowEngine& engine, const definition::PhaseSpec& phase,
                                                                              const PhaseOutcome& outcome);
// None: the workflow goes on. An end state: the workflow must end with it (a cancel).
[[nodiscard]] std::expected<std::optional<WorkflowEndState>, WorkflowEngineError> record_phase_outcome(WorkflowEngine& engine, const definition::PhaseSpec& phase,
                                                                                                      const PhaseUpdate& update);

} // namespace duridov_ezedidod::engine
