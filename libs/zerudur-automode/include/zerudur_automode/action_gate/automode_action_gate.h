// The automatic-mode action gate of one agent session: the implementation of the run loop's
// `ActionGate`.
//
// For each unattended tool call it combines, in a fixed order, the operator's permission rules under
// the session's effective permission mode, the two-stage model classifier for described actions
// (shell and MCP calls) that the rules leave open in mode `auto`, and the structural checks of the
// paths native file tools touch. Every verdict except a classifier verdict is ready at once; a
// classifier verdict is worked out on the thread that waits for it.
//
// The agent factory builds one gate per session from the host's shared components (`AutomodeGate`)
// and the classifier model bound to "auto-mode-classifier"; the gate never changes afterwards, and
// `bind_session` builds a new one. The rule set is taken fresh from the rule source at every call,
// so a change of the operator's rules or of a session's mode override applies from the next call.
// A gate holds no lock of its own and is read from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zerudur_automode/classifier/safety_classifier.h"
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_core/gate/action_gate.h"

namespace zerudur_automode::action_gate {

using deny_match::RuleSet;

// The rule set a call of `session_handle` is judged by: the source's current set, carrying the
// session's overriding mode when it has one that differs.
[[nodiscard]] std::shared_ptr<const RuleSet> resolve_effective_rules(
    const gate::RuleSource& rule_source, const gate::ModeOverrides& mode_overrides, std::string_view session_handle);

// Stored nowhere; numbered as the interface expects.
enum class PathVisibility : std::uint8_t { Denied = 0, Ask = 1, Allowed = 2 };

// Which listed paths a file listing may show, under the operator's read rules.
class ReadPathFilter {
public:
    ReadPathFilter(std::string tool_name, std::optional<std::filesystem::path> canonical_root, std::shared_ptr<const RuleSet> rules)
        : m_tool_name(std::move(tool_name))
        , m_canonical_root(std::move(canonical_root))
        , m_rules(std::move(rules))
    {
    }
    // Touches the file system to canonicalise the path.
    [[nodiscard]] PathVisibility classify(const std::filesystem::path& path) const;

private:
    std::string m_tool_name;
    std::optional<std::filesystem::path> m_canonical_root;
    std::shared_ptr<const RuleSet> m_rules;
};

// The gate's rule sources, for use outside a tool call.
class RuleSnapshot {
public:
    explicit RuleSnapshot(gate::AutomodeGate components)
        : m_components(std::move(components))
    {
    }
    // Nothing when the effective mode is `accept_all` or no deny or ask rule targets file reads.
    [[nodiscard]] std::optional<ReadPathFilter> read_filter_for(
        std::string_view tool_name, std::string_view session_handle, const std::optional<std::filesystem::path>& workspace_root) const;

private:
    gate::AutomodeGate m_components; // only its rule source and mode overrides are read
};

class AutomodeActionGate final : public zerudur_core::gate::ActionGate {
public:
    // A gate classifies only with both the `classification` of its components and a model; a gate
    // made without either (a plain gate) sends described actions in mode `auto` to the structural
    // checks, which ask for approval.
    explicit AutomodeActionGate(gate::AutomodeGate components, std::shared_ptr<classifier::ClassifierModel> classifier_model = nullptr,
        classifier::ClassifierTiming timing = classifier::default_classifier_timing());

    [[nodiscard]] zerudur_core::gate::PendingGateDecision judge_call(const zerudur_core::gate::GateCall& call) const override;
    [[nodiscard]] zerudur_core::gate::PendingGateDecision judge_ruled_call(
        const zerudur_core::gate::GateCall& call, const zerudur_core::gate::GateApproval& approval) const override;

    // A gate carrying one session's own instructions, sharing every component; nothing for a gate
    // that does not classify.
    [[nodiscard]] std::shared_ptr<AutomodeActionGate> bind_session(std::string instructions,
        std::shared_ptr<const gate::SupplementaryInstructions> supplementary_instructions,
        std::shared_ptr<const gate::PhaseInstructions> phase_instructions) const;

    [[nodiscard]] std::shared_ptr<const RuleSnapshot> rule_snapshot() const;

    [[nodiscard]] bool classifies() const;
    [[nodiscard]] const gate::AutomodeGate& components() const { return m_components; }

private:
    [[nodiscard]] zerudur_core::gate::PendingGateDecision judge(
        const zerudur_core::gate::GateCall& call, const std::optional<zerudur_core::gate::GateApproval>& approval) const;

    gate::AutomodeGate m_components;
    std::shared_ptr<classifier::ClassifierModel> m_classifier_model;
    classifier::ClassifierTiming m_timing;
    // A bound session's own additions; absent: the components' defaults.
    std::shared_ptr<const gate::SupplementaryInstructions> m_supplementary_instructions;
    std::shared_ptr<const gate::PhaseInstructions> m_phase_instructions;
};

} // namespace zerudur_automode::action_gate
