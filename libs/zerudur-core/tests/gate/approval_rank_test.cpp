#include "zerudur_core/gate/approval_rank.h"

#include <gtest/gtest.h>

namespace {

using zerudur_core::gate::ApprovalRank;
using zerudur_events::schema::EscalationFloor;
using zerudur_events::schema::SenderRole;
namespace gate = zerudur_core::gate;

// Every rank travels to its stored floor and back, and is shown by its one word.
TEST(ApprovalRankTest, EveryRankMapsToItsFloorAndWordAndBack)
{
    struct Case {
        ApprovalRank rank;
        EscalationFloor floor;
        std::string_view word;
    };
    const Case cases[] = {
        {ApprovalRank::Leader, EscalationFloor::Leader, "leader"},
        {ApprovalRank::Orchestrator, EscalationFloor::Orchestrator, "orchestrator"},
        {ApprovalRank::Operator, EscalationFloor::Operator, "operator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(gate::escalation_floor_of(c.rank), c.floor);
        EXPECT_EQ(gate::escalation_floor_of(std::optional<ApprovalRank>(c.rank)), c.floor);
        EXPECT_EQ(gate::rank_of_floor(c.floor), c.rank);
        EXPECT_EQ(gate::rank_word(c.rank), c.word);
        // The word is the same one the operator's permission rules store.
        EXPECT_EQ(gate::rank_word(c.rank), redozuv_ivadidad::ask_approver_name(c.rank));
    }
    EXPECT_EQ(gate::escalation_floor_of(std::optional<ApprovalRank>()), std::nullopt);
}

// Only an orchestrator's and a leader's own role carry a rank; the operator rules as the operator,
// never through an agent's role.
TEST(ApprovalRankTest, OnlySupervisingRolesCarryARank)
{
    struct Case {
        std::string_view name;
        SenderRole role;
        std::optional<ApprovalRank> rank;
    };
    const Case cases[] = {
        {"orchestrator", SenderRole::Orchestrator, ApprovalRank::Orchestrator},
        {"leader", SenderRole::Leader, ApprovalRank::Leader},
        {"planner", SenderRole::Planner, std::nullopt},
        {"worker", SenderRole::Worker, std::nullopt},
        {"operator", SenderRole::Operator, std::nullopt},
        {"tav", SenderRole::Tav, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gate::rank_of_role(c.role), c.rank);
    }
}

} // namespace
