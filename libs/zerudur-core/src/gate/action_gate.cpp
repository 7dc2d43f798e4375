#include "zerudur_core/gate/action_gate.h"

namespace zerudur_core::gate {

PendingGateDecision PendingGateDecision::ready(GateDecision decision)
{
    return PendingGateDecision(std::variant<GateDecision, Work>(std::in_place_index<0>, std::move(decision)));
}

PendingGateDecision PendingGateDecision::deferred(Work work)
{
    return PendingGateDecision(std::variant<GateDecision, Work>(std::in_place_index<1>, std::move(work)));
}

std::optional<GateDecision> PendingGateDecision::wait(std::stop_token stop) &&
{
    if (stop.stop_requested())
        return std::nullopt;
    if (auto* decision = std::get_if<GateDecision>(&m_state))
        return std::move(*decision);
    auto& work = std::get<Work>(m_state);
    if (!work)
        return std::nullopt;
    return work(std::move(stop));
}

} // namespace zerudur_core::gate
