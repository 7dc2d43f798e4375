// `oneshot_model_call`: a bounded, non-interactive model run on behalf of a caller that has no
// session (the two consolidator passes). It keeps calling the model with a fixed tool set, runs the
// calls the model makes through the automatic-mode gate, and ends as soon as a call of the
// submission tool is accepted; the accepted call's arguments are the result.
//
// Nothing here waits for a person: a call that would need an approval, a question or another
// agent's claim becomes a tool result telling the model to go on without it. Nothing is appended to
// any event log; the session model journals its own calls. Runs on the caller's thread (a
// consolidator tick); the cancellation token is checked before every round, every stream item and
// every tool call, and handed to every tool.
#pragma once

#include "zerudur_core/gate/action_gate.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_core/model/session_model.h"

#include "platform/cancellation.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_memory::consolidator {

// Stored nowhere; the order of the display table.
enum class OneshotErrorKind : std::uint8_t {
    Model,
    NoSubmission,
    ProviderFault,
    ContentFiltered,
    SubmissionsRefused,
    AbortedOnSafety,
    LeaseLost,
    NeedsAuthority,
    Cancelled,
};

struct OneshotError {
    OneshotErrorKind kind = OneshotErrorKind::Cancelled;
    std::string text {};      // router error text, fault, refusal, lease or escalation text
    std::string tool {};      // NoSubmission, SubmissionsRefused, NeedsAuthority
    std::uint32_t count = 0;  // SubmissionsRefused

    [[nodiscard]] std::string to_string() const;
};

// The lease keeper of a pre pass: refreshes the claim before each model turn; an error text ends
// the run with `LeaseLost`.
using LeaseCheck = std::function<std::expected<void, std::string>()>;

struct OneshotContext {
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> tools {};
    vaziror_ururu::ToolContext tool_context {};
    std::shared_ptr<const zerudur_core::gate::ActionGate> gate {};
    zerudur_core::gate::GateActor actor {};
    LeaseCheck lease_check {}; // empty: none
};

[[nodiscard]] std::expected<nlohmann::json, OneshotError> oneshot_model_call(std::string user_text, zerudur_core::model::ModelCalls& model,
    const std::string& system_prompt, const OneshotContext& context, std::string_view submit_tool, const platform::CancellationToken& cancel);

} // namespace zerudur_memory::consolidator
