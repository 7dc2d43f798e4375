#include "zerudur_automode/gate/verdict.h"

#include "zerudur_core/gate/approval_rank.h"

namespace zerudur_automode::gate {

using zerudur_events::schema::SenderRole;

bool own_authority_satisfies(SenderRole role, AskApprover required)
{
    const auto own = zerudur_core::gate::rank_of_role(role);
    return own.has_value() && *own >= required;
}

bool ask_satisfied(SenderRole role, AskApprover required, std::optional<AskApprover> prior_approver)
{
    return own_authority_satisfies(role, required) || (prior_approver && *prior_approver >= required);
}

} // namespace zerudur_automode::gate
