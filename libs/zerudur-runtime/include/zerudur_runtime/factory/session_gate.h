// The automatic-mode gate of one session: built fresh for every assembly (stand-up and resume alike)
// by the per-role builder, before the per-session `AgentFactory` that holds it. Engine assembly later
// binds it to the session's final system prompt; the shared gate keeps the unfilled prompt it was
// built with.
//
// Every gate built here classifies: its classifier talks to the model bound to the role
// `auto_mode_safety` under the key "auto-mode-classifier", with the session's project when it has
// one and no run. Nothing is cached between sessions. Pure construction: nothing here blocks, locks
// or fails.
//
// The session's file claims are the gate's business too: `ClaimTableCheck` is the gate's view of the
// session's claim table (a write is deferred while another live session holds a target), and
// `SessionClaimsCallback` is what the run loop calls for a deferred write, so the session waits in
// line for the file. Both run on the session's own task; each delivers the facts the table answers
// (a holder to tell that a peer waits, a file that became the session's own) through the session's
// notice sink after the table's lock is released. A holder hears that a peer waits through the
// session's contention notifier, on a job of its own, so the deferred write never waits for that.
#pragma once

#include "zerudur_core/run/agent_session.h"
#include "zerudur_runtime/claims/claim_notice_sink.h"
#include "zerudur_runtime/claims/claim_release.h"
#include "zerudur_runtime/claims/claim_table.h"

#include "zerudur_automode/action_gate/automode_action_gate.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_core/model/session_model.h"
#include "zerudur_events/ids.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_router::router {
class Router;
}

namespace zerudur_runtime::factory {

// The key a session's own model uses its handle for.
inline constexpr std::string_view kClassifierModelKey = "auto-mode-classifier";

// The classifier values every session gate is built with.
inline constexpr std::chrono::seconds kClassifierStage1Timeout {60};
inline constexpr std::chrono::seconds kClassifierStage2Timeout {120};
inline constexpr std::uint32_t kClassifierStage1Limit = 64;
inline constexpr std::uint32_t kClassifierStage2Limit = 8192;
inline constexpr std::uint32_t kClassifierAttemptBudget = 4;

// What the builder hands to `build_automode_gate`; every component replaces the default gate's.
struct AutomodeGateParts {
    // The role record's system prompt before any placeholder is filled.
    std::string agent_instructions {};
    std::shared_ptr<zerudur_core::model::ModelCalls> classifier {};
    // The operator's permission rules and standing mode.
    std::shared_ptr<const zerudur_automode::gate::RuleSource> rule_source {};
    // Per-call permission-mode overrides.
    std::shared_ptr<const zerudur_automode::gate::ModeOverrides> mode_override_source {};
    // The coordinator's live-session table.
    std::shared_ptr<const zerudur_automode::gate::RegistrySource> live_sessions {};
    // The session's claim table as the gate queries it.
    std::shared_ptr<const zerudur_automode::gate::ClaimCheck> claim_view {};
    // The gate's further service: the workflow artifact stores.
    std::shared_ptr<const zerudur_automode::gate::ArtifactStores> gate_service {};
    std::shared_ptr<const zerudur_automode::gate::WorkflowMembership> workflow_lookup {};
};

// The session's claim table and where its facts go, shared by the session's gate view and its
// claims callback.
struct SessionClaims {
    std::shared_ptr<claims::ClaimTable> table {};
    // The registry's notices, with the session's project; none: the facts are dropped.
    std::shared_ptr<claims::ClaimNoticeSink> notices {};
    std::optional<zerudur_events::ProjectId> project {};
    // Whose claims still count; none: nobody's but the session's own.
    std::shared_ptr<const zerudur_automode::gate::RegistrySource> live_sessions {};
    // Tells a holder that this session waits without making the deferred write wait for it; none:
    // the holder is told through `notices` on the session's own task.
    std::shared_ptr<const claims::ClaimContentionNotifier> contention {};
};

// The gate's view of the session's claim table: claiming for the gate takes the targets for the
// writer, all or nothing, as the tools' claim does. A write another live session holds a target of
// is deferred naming that holder, and the holder hears (once) that a peer waits.
class ClaimTableCheck final : public zerudur_automode::gate::ClaimCheck {
public:
    explicit ClaimTableCheck(SessionClaims claims)
        : m_claims(std::move(claims))
    {
    }
    [[nodiscard]] zerudur_automode::gate::GateVerdict check_claims(const std::vector<std::string>& targets, std::string_view handle,
                                                                   const std::vector<zerudur_automode::gate::RegistryMember>& registry) const override;

private:
    SessionClaims m_claims;
};

// The run loop's callback for a write the gate deferred because `holder` holds `path`: the session
// is put in line for the file in its claim table, so the file is handed to it and it is told (and
// woken) when the claim frees. When the file freed meanwhile, the session takes it now and is told
// at once.
class SessionClaimsCallback final : public zerudur_core::run::ClaimsCallback {
public:
    SessionClaimsCallback(SessionClaims claims, std::string session_handle)
        : m_claims(std::move(claims))
        , m_handle(std::move(session_handle))
    {
    }
    void wait_for_file(std::string_view holder, std::string_view path) override;

private:
    SessionClaims m_claims;
    std::string m_handle;
};

// The classifier's model: the router's model for `auto_mode_safety` under "auto-mode-classifier",
// with the project when there is one and no run id.
[[nodiscard]] std::shared_ptr<zerudur_core::model::ModelCalls> automode_classifier_binding(
    std::shared_ptr<zerudur_router::router::Router> router, std::optional<zerudur_events::ProjectId> project);

// The classification settings installed with the given instructions.
[[nodiscard]] zerudur_automode::gate::Classification session_classification(std::string agent_instructions);

// The default gate (empty rules, mode `auto`) with the parts' six components installed in order
// (rule source, mode overrides, live sessions, claim view, gate service, workflow lookup) and the
// classification above over the parts' classifier.
[[nodiscard]] std::shared_ptr<zerudur_automode::action_gate::AutomodeActionGate> build_automode_gate(AutomodeGateParts parts);

} // namespace zerudur_runtime::factory
