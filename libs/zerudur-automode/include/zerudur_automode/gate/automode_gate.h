// The state of one session's safety gate: where it reads the operator's rules, per-session posture
// overrides, file claims, the live registry, workflow artifact stores and workflow membership.
//
// The agent factory builds one `AutomodeGate` per session from the host's shared services; the gate
// never changes afterwards (deriving a session gate builds a new one sharing every component). Each
// component is a small interface behind a shared pointer and synchronises itself; the gate holds no
// lock of its own and is read concurrently. `AutomodeGate::create` installs defaults that keep one
// fixed rule set, override nothing, claim nothing and place no path in any artifact store.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_automode/gate/verdict.h"
#include "zerudur_events/schema/prompt_source.h"

namespace zerudur_automode::gate {

using deny_match::RuleSet;
using redozuv_ivadidad::PermissionMode;

class RuleSource {
public:
    virtual ~RuleSource() = default;
    [[nodiscard]] virtual std::shared_ptr<const RuleSet> current_rules() const = 0;
};

class ModeOverrides {
public:
    virtual ~ModeOverrides() = default;
    [[nodiscard]] virtual std::optional<PermissionMode> mode_for(std::string_view session_handle) const = 0;
};

struct RegistryMember {
    std::string handle;
    std::optional<zerudur_events::schema::AgentRole> role; // the agent type; none for agents without a built-in role
    zerudur_events::schema::SenderRole structural_role = zerudur_events::schema::SenderRole::Worker;
    bool operator==(const RegistryMember&) const = default;
};

class RegistrySource {
public:
    virtual ~RegistrySource() = default;
    // Live members sorted by handle.
    [[nodiscard]] virtual std::vector<RegistryMember> snapshot() const = 0;
};

class ClaimCheck {
public:
    virtual ~ClaimCheck() = default;
    // Allow when the agent may write every target now; Defer {path, holder} when another agent holds one.
    [[nodiscard]] virtual GateVerdict check_claims(const std::vector<std::string>& targets,
        std::string_view handle, const std::vector<RegistryMember>& registry) const = 0;
};

struct ArtifactStoreRef {
    std::string workflow; // the workflow id
    std::string kind;     // the artifact kind
    bool operator==(const ArtifactStoreRef&) const = default;
};

class ArtifactStores {
public:
    virtual ~ArtifactStores() = default;
    // The store holding a path given relative to the workspace root, if any.
    [[nodiscard]] virtual std::optional<ArtifactStoreRef> store_of(std::string_view relative_path) const = 0;
    // The agent types responsible for writing a kind; empty when the kind is unrestricted.
    [[nodiscard]] virtual std::vector<zerudur_events::schema::AgentRole> writer_roles(std::string_view kind) const = 0;
};

class WorkflowMembership {
public:
    virtual ~WorkflowMembership() = default;
    [[nodiscard]] virtual std::optional<std::string> workflow_of(std::string_view handle) const = 0;
};

class SupplementaryInstructions {
public:
    virtual ~SupplementaryInstructions() = default;
    [[nodiscard]] virtual std::string text() const = 0;
};

using PhaseInstructions = std::map<std::string, std::string, std::less<>>;

// The classifier's settings, fixed when a session's gate is built.
struct ClassifierConfig {
    std::chrono::seconds stage1_time_budget {60};
    std::chrono::seconds stage2_time_budget {120};
    std::uint32_t stage1_max_output_tokens = 64;
    std::uint32_t stage2_max_output_tokens = 8192;
    std::uint32_t attempt_budget = 4;
};

struct Classification {
    std::string instructions; // the acting agent's base instructions
    ClassifierConfig config;
};

class AutomodeGate {
public:
    // A plain gate over one fixed rule set, with every other component at its default.
    [[nodiscard]] static AutomodeGate create(RuleSet rules);

    [[nodiscard]] AutomodeGate with_rule_source(std::shared_ptr<const RuleSource> source) &&;
    [[nodiscard]] AutomodeGate with_mode_overrides(std::shared_ptr<const ModeOverrides> overrides) &&;
    [[nodiscard]] AutomodeGate with_claim_check(std::shared_ptr<const ClaimCheck> check) &&;
    [[nodiscard]] AutomodeGate with_registry_source(std::shared_ptr<const RegistrySource> source) &&;
    [[nodiscard]] AutomodeGate with_artifact_stores(std::shared_ptr<const ArtifactStores> stores) &&;
    [[nodiscard]] AutomodeGate with_workflow_membership(std::shared_ptr<const WorkflowMembership> membership) &&;
    [[nodiscard]] AutomodeGate with_classification(Classification classification) &&;

    [[nodiscard]] const std::optional<Classification>& classification() const { return m_classification; }
    [[nodiscard]] const RuleSource& rule_source() const { return *m_rule_source; }
    [[nodiscard]] const ModeOverrides& mode_overrides() const { return *m_mode_overrides; }
    [[nodiscard]] const ClaimCheck& claim_check() const { return *m_claim_check; }
    [[nodiscard]] const RegistrySource& registry_source() const { return *m_registry_source; }
    [[nodiscard]] const ArtifactStores& artifact_stores() const { return *m_artifact_stores; }
    [[nodiscard]] const WorkflowMembership& workflow_membership() const { return *m_workflow_membership; }
    [[nodiscard]] const PhaseInstructions& phase_instructions() const { return *m_phase_instructions; }
    [[nodiscard]] const std::shared_ptr<const SupplementaryInstructions>& supplementary_instructions() const
    {
        return m_supplementary_instructions;
    }

    AutomodeGate(const AutomodeGate&) = default;
    AutomodeGate& operator=(const AutomodeGate&) = default;
    AutomodeGate(AutomodeGate&&) = default;
    AutomodeGate& operator=(AutomodeGate&&) = default;

private:
    AutomodeGate() = default;

    std::optional<Classification> m_classification;
    std::shared_ptr<const RuleSource> m_rule_source;
    std::shared_ptr<const ModeOverrides> m_mode_overrides;
    std::shared_ptr<const ClaimCheck> m_claim_check;
    std::shared_ptr<const RegistrySource> m_registry_source;
    std::shared_ptr<const ArtifactStores> m_artifact_stores;
    std::shared_ptr<const WorkflowMembership> m_workflow_membership;
    std::shared_ptr<const PhaseInstructions> m_phase_instructions;
    std::shared_ptr<const SupplementaryInstructions> m_supplementary_instructions;
};

} // namespace zerudur_automode::gate
