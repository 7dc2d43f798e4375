// What a handover to one session answers, and the rows bus audiences are matched against.
//
// Plain values that the registry's delivery builds (`StandardCoordinatorRegistry::wake_session`,
// `deliver_to_session`, `wake_with_directive`, `deliver_bus_message`) and that the message bus reads.
#pragma once

#include "platform/cancellation.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/registry/roster.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zerudur_runtime::registry {

using zerudur_core::ingress::IngressItem;

namespace wake_outcome {
// The session is live again under its own handle.
struct Resumed {
    SessionHandle handle;
    bool operator==(const Resumed&) const = default;
};
// Nothing was woken: the session's wake belongs to the rebind of `workflow` by the Orchestrator of
// `project`.
struct RecoveryBound {
    std::string workflow;
    ProjectId project;
    bool operator==(const RecoveryBound&) const = default;
};
} // namespace wake_outcome

using WakeOutcome = std::variant<wake_outcome::Resumed, wake_outcome::RecoveryBound>;

// The session that took a handed-over message: its handle, a clone of its inbound queue's sending end
// and a clone of the token its run obeys.
struct DeliveryTarget {
    SessionHandle handle;
    zerudur_core::ingress::IngressSender inbound;
    platform::CancellationToken token;
};

// One row of the agent directory, built from a `SessionSummary`: the unit bus audiences are matched
// against.
struct DirectoryRow {
    std::optional<SessionHandle> parent {};
    SessionHandle handle {};
    std::optional<zerudur_events::schema::AgentRole> role {}; // none for the root assistant
    zerudur_events::schema::SenderRole sender_role = zerudur_events::schema::SenderRole::Worker;
    bool subagent = false;
    bool operator==(const DirectoryRow&) const = default;
};

[[nodiscard]] DirectoryRow directory_row(const SessionSummary& summary);

// How `wake_with_directive` answered.
enum class DirectiveWakeStatus : std::uint8_t { Delivered, UnknownSession, Failed };
struct DirectiveWakeAnswer {
    DirectiveWakeStatus status = DirectiveWakeStatus::Delivered;
    SessionHandle handle {};
    std::string error {}; // Failed: the error's display text
    bool operator==(const DirectiveWakeAnswer&) const = default;
};

} // namespace zerudur_runtime::registry
