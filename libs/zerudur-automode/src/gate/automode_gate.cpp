#include "zerudur_automode/gate/automode_gate.h"

namespace zerudur_automode::gate {

namespace {

class FixedRuleSource final : public RuleSource {
public:
    explicit FixedRuleSource(RuleSet rules)
        : m_rules(std::make_shared<const RuleSet>(std::move(rules)))
    {
    }
    std::shared_ptr<const RuleSet> current_rules() const override { return m_rules; }

private:
    std::shared_ptr<const RuleSet> m_rules;
};

class NoModeOverrides final : public ModeOverrides {
public:
    std::optional<PermissionMode> mode_for(std::string_view) const override { return std::nullopt; }
};

class NoClaims final : public ClaimCheck {
public:
    GateVerdict check_claims(const std::vector<std::string>&, std::string_view, const std::vector<RegistryMember>&) const override
    {
        return GateVerdict::allow();
    }
};

class FixedRegistry final : public RegistrySource {
public:
    std::vector<RegistryMember> snapshot() const override { return {}; }
};

class NoArtifactStores final : public ArtifactStores {
public:
    std::optional<ArtifactStoreRef> store_of(std::string_view) const override { return std::nullopt; }
    std::vector<zerudur_events::schema::AgentRole> writer_roles(std::string_view) const override { return {}; }
};

class NoWorkflowMembership final : public WorkflowMembership {
public:
    std::optional<std::string> workflow_of(std::string_view) const override { return std::nullopt; }
};

template <typename T>
void replace_component(std::shared_ptr<const T>& slot, std::shared_ptr<const T> component)
{
    // A null component would leave the gate unable to answer; keep the one already installed.
    if (component)
        slot = std::move(component);
}

} // namespace

AutomodeGate AutomodeGate::create(RuleSet rules)
{
    AutomodeGate gate;
    gate.m_rule_source = std::make_shared<const FixedRuleSource>(std::move(rules));
    gate.m_mode_overrides = std::make_shared<const NoModeOverrides>();
    gate.m_claim_check = std::make_shared<const NoClaims>();
    gate.m_registry_source = std::make_shared<const FixedRegistry>();
    gate.m_artifact_stores = std::make_shared<const NoArtifactStores>();
    gate.m_workflow_membership = std::make_shared<const NoWorkflowMembership>();
    gate.m_phase_instructions = std::make_shared<const PhaseInstructions>();
    return gate;
}

AutomodeGate AutomodeGate::with_rule_source(std::shared_ptr<const RuleSource> source) &&
{
    replace_component(m_rule_source, std::move(source));
    return std::move(*this);
}

AutomodeGate AutomodeGate::with_mode_overrides(std::shared_ptr<const ModeOverrides> overrides) &&
{
    replace_component(m_mode_overrides, std::move(overrides));
    return std::move(*this);
}

AutomodeGate AutomodeGate::with_claim_check(std::shared_ptr<const ClaimCheck> check) &&
{
    replace_component(m_claim_check, std::move(check));
    return std::move(*this);
}

AutomodeGate AutomodeGate::with_registry_source(std::shared_ptr<const RegistrySource> source) &&
{
    replace_component(m_registry_source, std::move(source));
    return std::move(*this);
}

AutomodeGate AutomodeGate::with_artifact_stores(std::shared_ptr<const ArtifactStores> stores) &&
{
    replace_component(m_artifact_stores, std::move(stores));
    return std::move(*this);
}

AutomodeGate AutomodeGate::with_workflow_membership(std::shared_ptr<const WorkflowMembership> membership) &&
{
    replace_component(m_workflow_membership, std::move(membership));
    return std::move(*this);
}

AutomodeGate AutomodeGate::with_classification(Classification classification) &&
{
    m_classification = std::move(classification);
    return std::move(*this);
}

} // namespace zerudur_automode::gate
