#include "vudivir_iduz/tav_policy/tav_policy_cell.h"

#include "platform/try.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_runtime/factory/production_assembly.h"

namespace vudivir_iduz::tav_policy {

TavToolPolicy build_tav_tool_policy(const std::vector<redozuv_ivadidad::PermissionRule>& rules, redozuv_ivadidad::PermissionMode mode)
{
    // The runtime's cell is the one compiler of both policies; a throwaway cell over these rules
    // keeps this pair identical to what a refresh swaps in.
    redozuv_ivadidad::Settings settings;
    settings.permission_rules = rules;
    settings.permission_mode = mode;
    const zerudur_runtime::factory::SettingsRuleSource cell(settings);
    return TavToolPolicy {.plain = cell.current_rules(), .root_assistant = cell.current_root_assistant_rules()};
}

TavPolicyCell::TavPolicyCell(std::shared_ptr<zerudur_runtime::factory::SettingsRuleSource> rules)
    : m_rules(std::move(rules))
{
    if (!m_rules)
        platform::panic("the root assistant's policy cell was given no rule source");
    m_tav_source = zerudur_runtime::factory::root_assistant_rule_source(m_rules);
}

std::shared_ptr<const zerudur_automode::gate::RuleSource> TavPolicyCell::plain_source() const { return m_rules; }

std::shared_ptr<const zerudur_automode::gate::RuleSource> TavPolicyCell::tav_source() const { return m_tav_source; }

std::shared_ptr<const zerudur_automode::deny_match::RuleSet> TavPolicyCell::plain() const { return m_rules->current_rules(); }

std::shared_ptr<const zerudur_automode::deny_match::RuleSet> TavPolicyCell::tav() const { return m_rules->current_root_assistant_rules(); }

void TavPolicyCell::refresh(const redozuv_ivadidad::Settings& saved) { m_rules->update(saved); }

} // namespace vudivir_iduz::tav_policy
