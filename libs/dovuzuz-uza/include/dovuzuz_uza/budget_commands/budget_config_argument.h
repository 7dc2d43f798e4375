// The `config` argument of budget_save: the whole BudgetConfig, decoded from the parsed value by
// the rules of budget.json. The caps take the full unsigned 64-bit range (no 2^53 bound here);
// `null` means no global cap but is refused inside the two maps; map keys are UUIDs in any standard
// text form, and two spellings of one id keep the value of the later key in byte order. Keys the
// record does not name are kept with their values. One bad member refuses the whole argument.
#pragma once

#include "dovuzuz_uza/args/command_arguments.h"

#include <vudivir_iduz/state/budget_config.h>

namespace dovuzuz_uza::budget_commands {

struct BudgetConfigCodec {
    using Value = vudivir_iduz::state::BudgetConfig;
    [[nodiscard]] platform::codec::Status read_value(const platform::codec::JsonValue& value, vudivir_iduz::state::BudgetConfig& out) const;
};

// `config`: required; anything but an object expects "struct BudgetConfig".
[[nodiscard]] std::expected<vudivir_iduz::state::BudgetConfig, args::ArgumentError> read_budget_config(const args::CommandArguments& arguments);

} // namespace dovuzuz_uza::budget_commands
