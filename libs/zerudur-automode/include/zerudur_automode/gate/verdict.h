// The gate's answer for one tool call, the supervisor's ruling a call can be re-judged under, and the
// own-authority rule by which an agent satisfies an approval request itself. Plain values.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "redozuv_ivadidad/permission_rules.h"
#include "zerudur_events/schema/prompt_source.h"

namespace zerudur_automode::gate {

using redozuv_ivadidad::AskApprover;

namespace verdict {
struct Allow {
    bool operator==(const Allow&) const = default;
};
struct Refuse {
    std::string reason;                     // what the agent reads
    std::optional<std::string> fingerprint; // the classifier request's, for a classifier refusal only
    bool by_classifier = false;
    bool operator==(const Refuse&) const = default;
};
struct Ask {
    std::string message;
    std::optional<AskApprover> approver; // absent: the gate names no level
    bool operator==(const Ask&) const = default;
};
struct Defer {
    std::string path;   // the claimed target
    std::string holder; // the agent holding the claim
    bool operator==(const Defer&) const = default;
};
} // namespace verdict

struct GateVerdict {
    std::variant<verdict::Allow, verdict::Refuse, verdict::Ask, verdict::Defer> value = verdict::Allow {};
    bool operator==(const GateVerdict&) const = default;

    [[nodiscard]] static GateVerdict allow() { return {verdict::Allow {}}; }
    [[nodiscard]] static GateVerdict refuse(std::string reason)
    {
        return {verdict::Refuse {.reason = std::move(reason), .fingerprint = std::nullopt, .by_classifier = false}};
    }
    [[nodiscard]] static GateVerdict ask(std::string message, std::optional<AskApprover> approver)
    {
        return {verdict::Ask {.message = std::move(message), .approver = approver}};
    }
    [[nodiscard]] bool is_allow() const { return std::holds_alternative<verdict::Allow>(value); }
};

struct PriorRuling {
    std::optional<std::string> fingerprint; // the classifier-request fingerprint the ruling approved
    std::optional<AskApprover> approver;    // the level of the supervisor who ruled
};

// An orchestrator covers asks up to orchestrator level, a leader covers leader level; the other
// structural roles cover nothing.
[[nodiscard]] bool own_authority_satisfies(zerudur_events::schema::SenderRole role, AskApprover required);

// Own authority, or a prior approver at or above the required level.
[[nodiscard]] bool ask_satisfied(
    zerudur_events::schema::SenderRole role, AskApprover required, std::optional<AskApprover> prior_approver);

} // namespace zerudur_automode::gate
