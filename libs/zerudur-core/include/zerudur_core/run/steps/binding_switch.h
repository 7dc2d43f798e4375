// Model-binding switches of one session. A change of the model that serves a session is taken up at a
// turn boundary only, in one of two ways: directly (`session.model_binding.changed`, and the next
// model call goes to the new model) when the new model can continue the conversation unchanged; or
// through a handoff, when the frame holds what only the outgoing model can continue (an assistant
// message with tool calls or reasoning details) or the context is too large for the incoming model:
// the outgoing model writes its handoff in a turn that ends at a forced compaction boundary, and the
// switch commits at that boundary.
//
// A switch waiting for its boundary is "armed" in the session's `BindingSwitchSlots`; while it is,
// and while a handoff turn runs, `select_active_model_binding` names the outgoing binding, so the
// outgoing model keeps serving until the boundary commits.
//
// Everything runs on the session's own task; only the frame scan runs on the blocking pool, holding
// the session's log-reader lock.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_end.h"
#include "zerudur_core/run/run_steps.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_core::run::steps {

using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::WakeBindingDirective;

inline constexpr std::string_view kWindowUnresolvedText = "the target model's context window could not be resolved; the current binding remains active";
inline constexpr std::string_view kBoundaryNotCommittedText = "compaction ended before its boundary committed; the current binding remains active";
inline constexpr std::string_view kStoppedBeforeResolvedText
    = "stopped by the operator before the model change could be resolved; the current binding remains active";
inline constexpr std::string_view kStoppedBeforeAppliedText
    = "stopped by the operator before the model change could be applied; the current binding remains active";
inline constexpr std::string_view kSessionEndedBeforeSwitchText = "the session ended before the model change could activate";
inline constexpr std::string_view kStoppedBeforeBoundaryText
    = "stopped by the operator before the compaction boundary committed; the current model keeps serving";
inline constexpr std::string_view kStoplessDecisionStoppedText = "a stop-less handoff decision stopped — loop-invariant violation";
inline constexpr std::string_view kProjectionScanPanicText = "the binding-change projection scan blocking task panicked";
inline constexpr std::string_view kModelChangeWrongKindText = "a model-change step ran for a non-model-change item — loop-invariant violation";
inline constexpr std::string_view kNoSwitchSlotsText = "the session's steps keep no model-binding switch slots — loop-invariant violation";

// A switch waiting to commit at the next compaction boundary.
struct ArmedBindingSwitch {
    // None: drop the session's own binding so that the role's binding serves it.
    std::optional<ModelBinding> target {};
    // The binding that served when the switch was armed; it keeps serving until the boundary.
    std::optional<ModelBinding> outgoing {};
    // The requester's reply, when one waits for the answer.
    std::optional<ingress::ReplySender> requester {};
    // The session model's pending change the switch came from, acknowledged when it commits.
    std::optional<WakeBindingDirective> pending_change {};
    // The target model's context window in tokens.
    std::uint32_t window = 0;
};

// The session's binding-switch state besides the record's armed flag.
struct BindingSwitchSlots {
    std::optional<ArmedBindingSwitch> armed {};
    // The outgoing binding for the length of a handoff turn.
    std::optional<ModelBinding> handoff_binding {};
    // The pending change last acknowledged: the session model keeps reporting a change until its owner
    // drops it, and an acknowledged change must not be applied again.
    std::optional<WakeBindingDirective> acknowledged_change {};
};

// Implemented by the session's `RunSteps` object, which keeps the session's slots for its life.
class BindingSwitchSlotsHolder {
public:
    virtual ~BindingSwitchSlotsHolder() = default;
    [[nodiscard]] virtual BindingSwitchSlots& binding_switch_slots() = 0;
};

// The session's slots; null when its steps object keeps none.
[[nodiscard]] BindingSwitchSlots* find_binding_switch_slots(AgentSession& session);

struct BindingSwitched {
    friend bool operator==(const BindingSwitched&, const BindingSwitched&) = default;
};
// The switch was not attempted; the current binding stays.
struct BindingRefused {
    std::string text;
    friend bool operator==(const BindingRefused&, const BindingRefused&) = default;
};
// The handoff turn ended without writing the boundary; the current binding stays.
struct BindingNotCommitted {
    std::string text;
    friend bool operator==(const BindingNotCommitted&, const BindingNotCommitted&) = default;
};
struct BindingStopped {
    friend bool operator==(const BindingStopped&, const BindingStopped&) = default;
};
using BindingSwitchOutcome = std::variant<BindingSwitched, BindingRefused, BindingNotCommitted, BindingStopped, RunEnd>;

struct HandoffCommitted {
    friend bool operator==(const HandoffCommitted&, const HandoffCommitted&) = default;
};
struct HandoffModelFailed {
    std::string reason;
    friend bool operator==(const HandoffModelFailed&, const HandoffModelFailed&) = default;
};
using HandoffTurnOutcome = std::variant<HandoffCommitted, HandoffModelFailed, BindingNotCommitted, BindingStopped, RunEnd>;

enum class HandoffNeed : std::uint8_t { NotNeeded, Needed, Stopped };

// The binding for the next model call: the handoff binding while a handoff turn runs, else the
// outgoing binding of an armed switch; none lets the session model's own binding serve.
[[nodiscard]] std::optional<ModelBinding> select_active_model_binding(AgentSession& session);

// The binding that serves the session now, given the session model's pending change: the session's
// own binding when it has one, else the change's fallback binding.
[[nodiscard]] std::optional<ModelBinding> resolve_model_binding(model::BindingControl& control, const WakeBindingDirective& change);

// The session model's pending change, unless it was acknowledged already.
[[nodiscard]] std::optional<WakeBindingDirective> pending_binding_change(AgentSession& session);

// Answers a waiting requester: success, or the text.
void answer_requester(std::optional<ingress::ReplySender>& requester, std::optional<std::string_view> failure);

// The stop-less decision (between runs and between inputs). The forms that take the inbound queue
// arm the operator's stop switch for a handoff turn and let its boundary drain the queue; the forms
// without it (the `RunSteps` shapes) run the handoff turn with a stop of its own and no queue.
[[nodiscard]] std::expected<BindingSwitchOutcome, RunError> decide_binding_switch(std::optional<ModelBinding> target,
                                                                                 std::optional<ModelBinding> current, AgentSession& session,
                                                                                 const TurnArgs& args, const platform::CancellationToken& cancel);
[[nodiscard]] std::expected<BindingSwitchOutcome, RunError> decide_binding_switch(std::optional<ModelBinding> target,
                                                                                 std::optional<ModelBinding> current, AgentSession& session,
                                                                                 const TurnArgs& args, const platform::CancellationToken& cancel,
                                                                                 ingress::SessionIngress* ingress);

[[nodiscard]] std::expected<HandoffNeed, RunError> scan_for_handoff_need(AgentSession& session, const std::optional<ModelBinding>& target,
                                                                         const std::optional<ModelBinding>& current, const platform::CancellationToken& stop);

// One turn of the outgoing model that ends at a forced compaction boundary.
[[nodiscard]] std::expected<HandoffTurnOutcome, RunError> run_handoff_turn(std::optional<ModelBinding> outgoing, AgentSession& session,
                                                                           const TurnArgs& args, const platform::CancellationToken& cancel);
[[nodiscard]] std::expected<HandoffTurnOutcome, RunError> run_handoff_turn(std::optional<ModelBinding> outgoing, AgentSession& session,
                                                                           const TurnArgs& args, const platform::CancellationToken& cancel,
                                                                           ingress::SessionIngress* ingress);

// Commits a boundary without the outgoing model's summary (and with it an armed switch).
[[nodiscard]] std::expected<bool, RunError> compact_without_handoff(AgentSession& session, std::string_view reason, const platform::CancellationToken& stop);

// Appends `session.model_binding.changed` and installs the target on the session model.
[[nodiscard]] std::expected<EventSeq, RunError> commit_binding_switch(const std::optional<ModelBinding>& target, AgentSession& session,
                                                                      std::uint32_t window);

// Takes the armed switch, if any, and commits it; called when a compaction boundary is written.
[[nodiscard]] std::expected<void, RunError> commit_armed_binding_switch(AgentSession& session, std::uint32_t window);

// At an operator stop: drops the armed switch and answers its requester.
void abandon_pending_binding_switch(AgentSession& session);

// The session loop's and the bracket's steps.
[[nodiscard]] std::expected<BindingStep, RunError> activate_pending_binding_change(AgentSession& session, const TurnArgs& args,
                                                                                  const platform::CancellationToken& cancel);
[[nodiscard]] std::expected<BindingStep, RunError> activate_armed_binding_switch(AgentSession& session, const TurnArgs& args,
                                                                                const platform::CancellationToken& cancel);
// A model-change input (`ModelChangeKind`); answers its requester.
[[nodiscard]] std::expected<BindingStep, RunError> switch_model_binding(AgentSession& session, ingress::IngressItem item, const TurnArgs& args,
                                                                       const platform::CancellationToken& cancel);
// The same three with the inbound queue (see `decide_binding_switch`).
[[nodiscard]] std::expected<BindingStep, RunError> activate_pending_binding_change(AgentSession& session, const TurnArgs& args,
                                                                                  const platform::CancellationToken& cancel,
                                                                                  ingress::SessionIngress* ingress);
[[nodiscard]] std::expected<BindingStep, RunError> activate_armed_binding_switch(AgentSession& session, const TurnArgs& args,
                                                                                const platform::CancellationToken& cancel,
                                                                                ingress::SessionIngress* ingress);
[[nodiscard]] std::expected<BindingStep, RunError> switch_model_binding(AgentSession& session, ingress::IngressItem item, const TurnArgs& args,
                                                                       const platform::CancellationToken& cancel,
                                                                       ingress::SessionIngress* ingress);

// The switch step of a turn iteration (after the boundary drain), with the change the drain
// delivered, if any; the turn's stop is armed. False when the stop fired: the turn parks.
[[nodiscard]] std::expected<bool, RunError> switch_binding_in_turn(AgentSession& session, std::optional<ingress::HeldModelChange> drained,
                                                                   const platform::CancellationToken& stop);

} // namespace zerudur_core::run::steps
