// The root assistant's permission policy cell: the two policies the host judges tool calls by.
//
// Every session's gate reads the plain policy (the operator's permission rules and the standing
// permission mode); the root assistant Tav reads its own, the plain one plus three standing
// allowances for `Write`, `Edit` and `Delete`, because Tav acts for the operator and its file writes
// are autonomous. Both live in the runtime's `SettingsRuleSource`, one swap cell each, compiled from
// one settings snapshot: this class is the host's handle on that one cell, not a second policy. A
// refresh swaps the plain policy in, then Tav's (a reader between the two swaps may see the new plain
// policy with the old Tav policy); a gate that already read the old set finishes its check with it,
// and its next check reads the new one. Nothing is restarted.
//
// Tav's stand-up hands `tav_source()` to the session's gate (`RootAssistantOrder::policy`). Reads
// take no lock; `refresh` is called with the settings as they were saved, by the permission-rule
// commands and by the standing-posture change, after the save. Any thread.
#pragma once

#include "redozuv_ivadidad/permission_rules.h"
#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_automode/gate/automode_gate.h"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad {
struct Settings;
}
namespace zerudur_runtime::factory {
class SettingsRuleSource;
}

namespace vudivir_iduz::tav_policy {

// The reason every one of Tav's standing allowances carries.
inline constexpr std::string_view kTavWriteAllowanceReason = "Tav is the operator-proxy; its writes are autonomous";

// A tool the root assistant's policy lets through without a prompt, and why.
struct Exemption {
    std::string_view tool;
    std::string_view reason;
    bool operator==(const Exemption&) const = default;
};

// Exactly three, in this order: `Write`, `Edit`, `Delete`.
inline constexpr std::array<Exemption, 3> kTavExemptions {
    Exemption {"Write", kTavWriteAllowanceReason},
    Exemption {"Edit", kTavWriteAllowanceReason},
    Exemption {"Delete", kTavWriteAllowanceReason},
};

// The pair of rule sets over one list of operator rules and one standing mode: the first without
// exemptions, the second with `kTavExemptions`.
struct TavToolPolicy {
    std::shared_ptr<const zerudur_automode::deny_match::RuleSet> plain;
    std::shared_ptr<const zerudur_automode::deny_match::RuleSet> root_assistant;
};

// Compiles the pair the way the runtime's cell does (the same compiler, the same allowances). Pure;
// never fails (a rule that does not compile never matches).
[[nodiscard]] TavToolPolicy build_tav_tool_policy(const std::vector<redozuv_ivadidad::PermissionRule>& rules,
                                                  redozuv_ivadidad::PermissionMode mode);

class TavPolicyCell {
public:
    // Over the runtime's rule source (`ProductionAssembly::rules`); never null.
    explicit TavPolicyCell(std::shared_ptr<zerudur_runtime::factory::SettingsRuleSource> rules);

    // What every other session's gate reads.
    [[nodiscard]] std::shared_ptr<const zerudur_automode::gate::RuleSource> plain_source() const;
    // What a Tav session's gate reads: the cell's current Tav policy at every check.
    [[nodiscard]] std::shared_ptr<const zerudur_automode::gate::RuleSource> tav_source() const;

    // The current sets.
    [[nodiscard]] std::shared_ptr<const zerudur_automode::deny_match::RuleSet> plain() const;
    [[nodiscard]] std::shared_ptr<const zerudur_automode::deny_match::RuleSet> tav() const;

    // Rebuilds both from the saved settings' permission rules and standing mode.
    void refresh(const redozuv_ivadidad::Settings& saved);

private:
    std::shared_ptr<zerudur_runtime::factory::SettingsRuleSource> m_rules;
    std::shared_ptr<const zerudur_automode::gate::RuleSource> m_tav_source;
};

} // namespace vudivir_iduz::tav_policy
