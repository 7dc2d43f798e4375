// The turn boundary: what a running turn does, at the start of every iteration, with the items other
// parts of the system queued for the session meanwhile.
//
// The turn drains the whole inbound queue in one step, then (in this order) lets a delivered
// model-binding change reach the binding switch, lets the compaction step commit a due boundary,
// and processes the drained items: prompts are written into the log so the next frame sees them,
// operator design-canvas edits are applied and answered, rulings are carried out, and steering
// messages are queued for the next model call as injected user messages. Whatever a stop or a
// posed question cuts off is handed back to the front of the inbound queue, so the next step of the
// session sees it first.
//
// Everything here runs on the session's own task with the session record and the inbound queue held
// exclusively by the caller, and blocks until it is done.
#pragma once

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"
#include "zerudur_core/run/turn_flow.h"
#include "zerudur_events/schema/json_value.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_core::run::steps {

inline constexpr std::string_view kBoundaryWithoutParkingText = "a boundary drain ran in a turn that may not park — loop-invariant violation";
inline constexpr std::string_view kBoundaryWithoutIngressText = "a boundary drain ran without a live ingress — loop-invariant violation";
inline constexpr std::string_view kWriteBackWrongKindText = "a write-back boundary item carried a non-write-back kind — loop-invariant violation";
inline constexpr std::string_view kRuleWrongKindText = "a rule boundary item carried a non-rule kind — loop-invariant violation";
inline constexpr std::string_view kApprovedActionPosedQuestionText = "the approved action posed a question";
inline constexpr std::string_view kCanvasEditStoppedText
    = "the operator stopped the session before the canvas edit could be applied — it was not applied; retry after the stop";

// The answer to one operator design-canvas edit.
struct DesignEditApplied {
    friend bool operator==(const DesignEditApplied&, const DesignEditApplied&) = default;
};
// The node or note the edit names is gone; the text says so to the operator.
struct DesignEditRefused {
    std::string text;
    friend bool operator==(const DesignEditRefused&, const DesignEditRefused&) = default;
};
// The operator's stop cut the edit off before anything was recorded.
struct DesignEditStopped {
    friend bool operator==(const DesignEditStopped&, const DesignEditStopped&) = default;
};
using DesignEditAnswer = std::variant<DesignEditApplied, DesignEditRefused, DesignEditStopped>;

// Records an operator's design-canvas edit in the session's log and keeps the session's design view
// current. Implemented where the design document lives; called on the session's task with the record
// held exclusively. `stop` is `CancellationToken::never()` between turns, where an edit cannot be stopped.
class DesignWriteBackApplier {
public:
    virtual ~DesignWriteBackApplier() = default;
    [[nodiscard]] virtual std::expected<DesignEditAnswer, RunError> apply_operator_design_edit(AgentSession& session,
                                                                                             const zerudur_events::schema::JsonValue& edit,
                                                                                             const platform::CancellationToken& stop)
        = 0;
};

// Answers the edit's requester, if one waits: success when applied, the refusal text, or the stop
// text. A requester that went away is ignored.
void report_canvas_edit_result(std::optional<ingress::ReplySender>& reply, const DesignEditAnswer& answer);

// An operator design edit between turns (no stop): applied and answered. Without an applier the item
// is dropped, which closes its requester's reply.
[[nodiscard]] std::expected<void, RunError> apply_design_write_back(AgentSession& session, ingress::IngressItem item,
                                                                    DesignWriteBackApplier* applier);

// The boundary's last phase: processes what the drain took, in arrival order. Nothing when the
// iteration goes on; the `TurnFlow` that ends the turn otherwise. The drain's entries are consumed:
// processed, handed back to `ingress`, or (only on an error or a cancelled run) dropped.
[[nodiscard]] std::expected<std::optional<TurnFlow>, RunError> process_boundary_items(AgentSession& session, ingress::SessionIngress* ingress,
                                                                                      ingress::BoundaryDrain drain, RunId run_id,
                                                                                      const platform::CancellationToken& cancel,
                                                                                      const platform::CancellationToken& stop, Parking parking,
                                                                                      DesignWriteBackApplier* applier);

// The whole turn boundary, in order: drain, binding switch, compaction step, processing.
[[nodiscard]] std::expected<BoundaryStep, RunError> turn_boundary(AgentSession& session, ingress::SessionIngress* ingress,
                                                                 const TurnArgs& args, const platform::CancellationToken& cancel,
                                                                 const platform::CancellationToken& stop, DesignWriteBackApplier* applier);

} // namespace zerudur_core::run::steps
