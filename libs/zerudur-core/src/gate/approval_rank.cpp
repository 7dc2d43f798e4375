#include "zerudur_core/gate/approval_rank.h"

#include <algorithm>
#include <array>

namespace zerudur_core::gate {

namespace {

using zerudur_events::schema::EscalationFloor;
using zerudur_events::schema::SenderRole;

struct RankRow {
    ApprovalRank rank;
    EscalationFloor floor;
    std::string_view word;
    std::optional<SenderRole> role; // the structural role whose own authority is this rank
};

constexpr std::array<RankRow, 3> kRanks {{
    {ApprovalRank::Leader, EscalationFloor::Leader, "leader", SenderRole::Leader},
    {ApprovalRank::Orchestrator, EscalationFloor::Orchestrator, "orchestrator", SenderRole::Orchestrator},
    {ApprovalRank::Operator, EscalationFloor::Operator, "operator", std::nullopt},
}};

const RankRow& row_of(ApprovalRank rank)
{
    const auto* row = std::ranges::find(kRanks, rank, &RankRow::rank);
    // The table covers every enumerator; the operator's row is the safe answer should one be added.
    return row != kRanks.end() ? *row : kRanks.back();
}

} // namespace

EscalationFloor escalation_floor_of(ApprovalRank rank) { return row_of(rank).floor; }

std::optional<EscalationFloor> escalation_floor_of(std::optional<ApprovalRank> rank)
{
    if (!rank.has_value())
        return std::nullopt;
    return escalation_floor_of(*rank);
}

ApprovalRank rank_of_floor(EscalationFloor floor)
{
    const auto* row = std::ranges::find(kRanks, floor, &RankRow::floor);
    return row != kRanks.end() ? row->rank : ApprovalRank::Operator;
}

std::string_view rank_word(ApprovalRank rank) { return row_of(rank).word; }

std::optional<ApprovalRank> rank_of_role(SenderRole role)
{
    const auto* row = std::ranges::find(kRanks, std::optional<SenderRole>(role), &RankRow::role);
    if (row == kRanks.end())
        return std::nullopt;
    return row->rank;
}

} // namespace zerudur_core::gate
