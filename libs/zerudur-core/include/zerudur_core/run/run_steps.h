// The run-loop steps that the spine (bracket, session loop, turn, tool dispatch) hands over to, but
// that live outside it: the turn-boundary drain and compaction, the model-binding switch, ruling
// application, escalation filing, the read-before checks, the operator's design edits and the
// questions a tool posed. The session record holds one `RunSteps`; everything here runs on the
// session's own task with the record held exclusively by the caller, and blocks until it is done.
#pragma once

#include "vaziror_ururu/tool.h"
#include "zerudur_core/gate/action_gate.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/run/model_call/stop_race.h"
#include "zerudur_core/run/model_call/stream_backoff.h"
#include "zerudur_core/run/run_end.h"
#include "zerudur_core/run/turn_flow.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerudur_core::run {

struct AgentSession;
class AnswerRoute;

// Whether a turn may park its session to wait for someone else. A turn of the session loop may: the
// loop's inbound queue wakes the session when a ruling comes, and the turn boundary takes queued items
// from it. A turn driven on its own (one step at a time, outside that loop) cannot be woken, so an
// escalation ends it escalated, with nothing recorded, and a boundary with queued items is a broken
// loop invariant.
enum class Parking : std::uint8_t { Allowed, Unavailable };

// What every turn of a run is handed besides the session.
struct TurnArgs {
    std::vector<model::ToolDefinition> tools {};
    RunId run_id {};
    AnswerRoute* answer_route = nullptr;
    Parking parking = Parking::Allowed;
};

struct StepContinue {
    friend bool operator==(const StepContinue&, const StepContinue&) = default;
};
// The operator's stop ended the step's handoff turn.
struct StepStopped {
    friend bool operator==(const StepStopped&, const StepStopped&) = default;
};
// Continue, stopped, or the run ended with a `RunEnd`.
using BindingStep = std::variant<StepContinue, StepStopped, RunEnd>;

// What became of a ruling taken from the inbound queue.
struct RulingOutcome {
    struct Refused {
        std::optional<EventSeq> escalation_seq;
        std::string reason;
    };
    // Applied; the text opens the turn that carries the ruling out.
    struct Answered {
        std::string text;
        RulerProvenance ruler;
    };
    struct Reescalated {
        std::string description;
        std::optional<EventSeq> escalation_seq;
        RulerProvenance ruler;
    };
    struct Stopped {
        RulerProvenance ruler;
    };
    struct Cancelled {
        RulerProvenance ruler;
    };
    struct QuestionPosed {
        RulerProvenance ruler;
    };
    std::variant<Refused, Answered, Reescalated, Stopped, Cancelled, QuestionPosed> value;
};

// The turn-boundary steps at the start of a turn iteration: drain the inbound queue, switch a model
// binding, append a compaction notice or commit a boundary, and process what was drained.
struct BoundaryContinue {
    // A compaction boundary was committed (the transient retry count goes back to 0).
    bool compacted = false;
    // The boundary asked the turn to end right after it.
    bool end_turn = false;
};
struct BoundaryPark {};
using BoundaryStep = std::variant<BoundaryContinue, BoundaryPark, TurnFlow>;

// What the overflow rule decided for a model call that overflowed the context window.
struct OverflowRetry {};
using OverflowStep = std::variant<OverflowRetry, BoundaryPark, TurnFlow>;

// The read-before-write and read-before-delete checks of one call's permission subject.
struct ReadBeforePass {};
// The call must not run; the text and status word go to the model.
struct ReadBeforeRefused {
    std::string text;
    std::string status;
};
struct ReadBeforeStopped {};
using ReadBeforeVerdict = std::variant<ReadBeforePass, ReadBeforeRefused, ReadBeforeStopped>;

class RunSteps {
public:
    virtual ~RunSteps() = default;

    // Binding switch: the pending binding change, the armed switch, a model-change input (which
    // also answers its requester), a compaction request. A handoff turn any of them runs is a turn
    // like every other: it arms the operator's stop on the session's inbound queue, so a stop ends
    // it, and its boundary drains that queue.
    [[nodiscard]] virtual std::expected<BindingStep, RunError> activate_pending_binding_change(
        AgentSession& session, const TurnArgs& args, const platform::CancellationToken& cancel, ingress::SessionIngress& ingress) = 0;
    [[nodiscard]] virtual std::expected<BindingStep, RunError> activate_armed_binding_switch(
        AgentSession& session, const TurnArgs& args, const platform::CancellationToken& cancel, ingress::SessionIngress& ingress) = 0;
    [[nodiscard]] virtual std::expected<BindingStep, RunError> switch_model_binding(AgentSession& session, ingress::IngressItem item,
                                                                                   const TurnArgs& args,
                                                                                   const platform::CancellationToken& cancel,
                                                                                   ingress::SessionIngress& ingress) = 0;
    [[nodiscard]] virtual std::expected<BindingStep, RunError> compact_on_request(AgentSession& session, const TurnArgs& args,
                                                                                 const platform::CancellationToken& cancel,
                                                                                 ingress::SessionIngress& ingress) = 0;
    // An operator design edit; answers its requester.
    [[nodiscard]] virtual std::expected<void, RunError> apply_design_write_back(AgentSession& session, ingress::IngressItem item) = 0;
    // A ruling input: checks the ruler, records the ruling and, for an approved frozen call, runs it.
    [[nodiscard]] virtual std::expected<RulingOutcome, RunError> apply_escalation_ruling(AgentSession& session,
                                                                                         const platform::CancellationToken& cancel,
                                                                                         const platform::CancellationToken& stop,
                                                                                         ingress::IngressItem& item) = 0;
    // Commits a `Compact` handoff made since the newest boundary, at the start of a run.
    [[nodiscard]] virtual std::expected<void, RunError> resume_pending_handoff(AgentSession& session) = 0;
    // Commits a handoff text as a compaction boundary; false when the stop ended it.
    [[nodiscard]] virtual std::expected<bool, RunError> perform_compaction(AgentSession& session, std::string handoff_text,
                                                                          const platform::CancellationToken& stop) = 0;
    // The turn boundary at the start of a turn iteration: drain, binding switch, compaction step,
    // processing of the drained items.
    [[nodiscard]] virtual std::expected<BoundaryStep, RunError> turn_boundary(AgentSession& session, ingress::SessionIngress* ingress,
                                                                             const TurnArgs& args,
                                                                             const platform::CancellationToken& cancel,
                                                                             const platform::CancellationToken& stop) = 0;
    // Counts the handoff budget down after a reply or a tool batch.
    [[nodiscard]] virtual std::expected<void, RunError> count_down_handoff_budget(AgentSession& session) = 0;
    // The overflow rule for a model call that overflowed the context window; `overflow_retries` is
    // the turn's overflow retry count, raised by the rule when it retries.
    [[nodiscard]] virtual std::expected<OverflowStep, RunError> on_context_overflow(AgentSession& session,
                                                                                   const model_call::ModelCallFailure& failure,
                                                                                   std::uint32_t& overflow_retries,
                                                                                   const platform::CancellationToken& cancel,
                                                                                   const platform::CancellationToken& stop) = 0;
    [[nodiscard]] virtual std::expected<ReadBeforeVerdict, RunError> check_read_before(AgentSession& session,
                                                                                      const vaziror_ururu::PermissionSubject& subject,
                                                                                      const platform::CancellationToken& stop) = 0;
    // Files an escalation for the recorded call; the flow the turn follows afterwards.
    [[nodiscard]] virtual std::expected<ToolFlow, RunError> file_escalation(AgentSession& session, EventSeq tool_use_seq,
                                                                           HumanEscalation escalation,
                                                                           std::optional<gate::ApprovalRank> floor, Parking parking) = 0;
    // AskUserQuestion posed questions for the recorded call; the flow the turn follows afterwards.
    [[nodiscard]] virtual std::expected<ToolFlow, RunError> post_questions(AgentSession& session, EventSeq tool_use_seq,
                                                                          const vaziror_ururu::ToolCallError& posed) = 0;
};

} // namespace zerudur_core::run
