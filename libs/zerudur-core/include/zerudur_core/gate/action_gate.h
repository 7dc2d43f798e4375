// The action gate as the run loop sees it: the one question asked before every tool call an agent
// makes without the operator watching — may this call run now?
//
// The session record holds one shared `ActionGate` (built by the agent factory; the automatic-mode
// implementation lives in zerudur-automode). The tool-call dispatch and the one-shot call ask
// `judge_call`; the ruling application asks `judge_ruled_call` with the approval the ruler gave.
// The answer is a `PendingGateDecision`: every decision is ready at once except one that needs the
// model classifier, which runs on the thread that waits for it, so the run loop races it against its
// stop token simply by passing that token to `wait`.
//
// A gate never fails as an operation: every problem it meets becomes a decision whose text tells the
// agent what happened. Gates are immutable and may be asked from any thread at once. A pending
// decision owns everything it needs: it borrows neither the gate nor the `GateCall` it came from.
#pragma once

#include "zerudur_core/gate/approval_rank.h"
#include "vaziror_ururu/tool.h"
#include "zerudur_core/model/chat_message.h"
#include "zerudur_events/schema/prompt_source.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_core::model {
class SessionLogReader;
}

namespace zerudur_core::gate {

// The live catalog entry of the called tool when it is an MCP tool (`mcp__<server>__<tool>`).
// The classifier shows it to the model as what the server says about its own tool.
struct McpCatalogEntry {
    std::string qualified_name {};
    std::string server {};
    std::string tool {}; // the server's own name for the tool
    std::optional<std::string> description {};
    zerudur_events::schema::JsonValue input_schema {};
    friend bool operator==(const McpCatalogEntry&, const McpCatalogEntry&) = default;
};

// Who is acting, beyond the handle the tool context already carries.
struct GateActor {
    zerudur_events::schema::SenderRole structural_role = zerudur_events::schema::SenderRole::Worker;
    std::optional<zerudur_events::schema::AgentRole> agent_type {}; // none: no built-in role
};

// Where the gate finds the pending call and the history around it when the classifier must judge it.
namespace pending_source {
// The session's event log: its newest `tool.use.appended` row is the pending call. The normal case.
struct EventLog {
    std::shared_ptr<model::SessionLogReader> reader {};
};
// A model transcript held in memory (calls that come with their transcript instead of a log).
struct Transcript {
    std::span<const model::ChatMessage> messages {};
    std::string call_id {};
};
} // namespace pending_source
using PendingActionSource = std::variant<pending_source::EventLog, pending_source::Transcript>;

// One pending call, lent to the gate for the duration of `judge_call` / `judge_ruled_call`.
struct GateCall {
    std::string_view tool_name {};
    const vaziror_ururu::PermissionSubject& subject;
    const nlohmann::json& arguments;
    // The gate reads the working directory, the workspace root and the session handle.
    const vaziror_ururu::ToolContext& context;
    GateActor actor {};
    // Set for MCP tools from the session's MCP catalog; absent otherwise.
    const McpCatalogEntry* mcp_entry = nullptr;
    PendingActionSource source {};
};

// The approval a supervisor's ruling gives to an escalated call when it is judged again.
struct GateApproval {
    std::optional<ApprovalRank> rank {};              // the ruler's rank
    std::optional<std::string> basis_fingerprint {};  // for a gated action: the basis the ruler approved
    friend bool operator==(const GateApproval&, const GateApproval&) = default;
};

namespace decision {
struct Allow {
    friend bool operator==(const Allow&, const Allow&) = default;
};
struct Deny {
    std::string reason {};                           // what the agent reads
    bool by_classifier = false;                      // the automatic-mode safety screen made the denial
    std::optional<std::string> basis_fingerprint {}; // what a classifier denial judged ("b3-" + 64 hex)
    friend bool operator==(const Deny&, const Deny&) = default;
};
// The call needs a supervisor's approval; with a floor only a supervisor of at least that rank may
// give it.
struct Escalate {
    std::string text {};
    std::optional<ApprovalRank> floor {};
    friend bool operator==(const Escalate&, const Escalate&) = default;
};
// Another agent holds a claim on a file the call would write.
struct Defer {
    std::string holder {};
    std::string path {};
    friend bool operator==(const Defer&, const Defer&) = default;
};
} // namespace decision
using GateDecision = std::variant<decision::Allow, decision::Deny, decision::Escalate, decision::Defer>;

// A decision that may still be in the making. Move-only; consumed by `wait`.
class PendingGateDecision {
public:
    // Blocks on the waiting thread until the decision is made; nothing when `stop` was requested.
    using Work = std::function<std::optional<GateDecision>(std::stop_token)>;

    [[nodiscard]] static PendingGateDecision ready(GateDecision decision);
    [[nodiscard]] static PendingGateDecision deferred(Work work);

    PendingGateDecision(PendingGateDecision&&) = default;
    PendingGateDecision& operator=(PendingGateDecision&&) = default;
    PendingGateDecision(const PendingGateDecision&) = delete;
    PendingGateDecision& operator=(const PendingGateDecision&) = delete;
    ~PendingGateDecision() = default;

    // True when the decision is available without waiting.
    [[nodiscard]] bool is_ready() const { return std::holds_alternative<GateDecision>(m_state); }

    // The stop is polled first: a stop already requested yields nothing even for a ready decision.
    // Otherwise a ready decision comes back at once, and deferred work runs here on the caller's
    // thread, abandoned (its model call dropped) as soon as `stop` is requested.
    [[nodiscard]] std::optional<GateDecision> wait(std::stop_token stop) &&;

private:
    explicit PendingGateDecision(std::variant<GateDecision, Work> state)
        : m_state(std::move(state))
    {
    }
    std::variant<GateDecision, Work> m_state;
};

class ActionGate {
public:
    ActionGate() = default;
    ActionGate(const ActionGate&) = delete;
    ActionGate& operator=(const ActionGate&) = delete;
    virtual ~ActionGate() = default;

    // Judges one pending call (the dispatch and the one-shot call).
    [[nodiscard]] virtual PendingGateDecision judge_call(const GateCall& call) const = 0;
    // Judges a call a supervisor approved (the ruling application's re-issue): an escalation whose
    // floor the ruler's rank reaches passes, and a classifier basis equal to the approved one is not
    // judged again.
    [[nodiscard]] virtual PendingGateDecision judge_ruled_call(const GateCall& call, const GateApproval& approval) const = 0;
};

} // namespace zerudur_core::gate
