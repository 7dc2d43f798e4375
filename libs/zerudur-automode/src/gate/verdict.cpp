#include "zerudur_automode/gate/verdict.h"

namespace zerudur_automode::gate {

using zerudur_events::schema::SenderRole;

bool own_authority_satisfies(SenderRole role, AskApprover required)
{
    switch (role) {
    case SenderRole::Orchestrator:
        return required <= AskApprover::Orchestrator;
    case SenderRole::Leader:
        return required == AskApprover::Leader;
    case SenderRole::Planner:
    case SenderRole::Worker:
    case SenderRole::Operator:
    case SenderRole::Tav:
        return false;
    }
    return false;
}

bool ask_satisfied(SenderRole role, AskApprover required, std::optional<AskApprover> prior_approver)
{
    return own_authority_satisfies(role, required) || (prior_approver && *prior_approver >= required);
}

} // namespace zerudur_automode::gate
