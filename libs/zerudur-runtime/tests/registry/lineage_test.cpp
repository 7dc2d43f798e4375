// Session lineage, the relation check between two sessions and the dormant workspace rebinding,
// over roster tables and lineage maps built by hand.
#include "roster_fixture.h"

#include "zerudur_runtime/registry/lineage.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::registry {
namespace {

namespace schema = zerudur_events::schema;
using roster_fixture::kP;
using roster_fixture::kQ;
using roster_fixture::summary;

TEST(Lineage, TiersFollowTheRoleAndTopLevelConversationsStandApart)
{
    struct Case {
        std::string_view name;
        LineageSource source;
        std::optional<std::uint8_t> tier;
    };
    const Case cases[] = {
        {"orchestrator", {.handle = "o", .project = kP, .role = 0}, 0},
        {"leader", {.handle = "l", .parent = "o", .role = 1}, 1},
        {"planner", {.handle = "p", .parent = "l", .role = 3}, 2},
        {"designer", {.handle = "d", .parent = "l", .role = 2}, 3},
        {"all-rounder", {.handle = "a", .parent = "l", .role = 30}, 3},
        {"top-level conversation", {.handle = "tav", .role = kOtherRoleIndex}, 5},
        {"custom agent in a project", {.handle = "c", .project = kP, .role = kOtherRoleIndex}, 3},
        {"custom agent under a parent", {.handle = "c", .parent = "tav", .role = kOtherRoleIndex}, 3},
        {"no lineage", {.handle = "n", .parent = "o", .role = 4, .flag = kNoLineageFlag}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lineage = lineage_of_entry(c.source);
        ASSERT_EQ(lineage.has_value(), c.tier.has_value());
        if (lineage) {
            EXPECT_EQ(lineage->tier, *c.tier);
            EXPECT_EQ(lineage->handle, c.source.handle);
            EXPECT_EQ(lineage->parent, c.source.parent);
        }
    }
}

TEST(Lineage, ByHandleReadsLiveFirstThenDormant)
{
    roster_fixture::Fixture fixture;
    fixture.add_live(summary("a", "o"));
    auto dormant = summary("b", "o", kP, schema::AgentRole::Planner);
    fixture.add_dormant(dormant);
    auto sub = summary("s", "a");
    sub.subagent = 1;
    fixture.add_live(sub);
    fixture.registry->with_roster([](const Roster& roster) {
        EXPECT_EQ(lineage_by_handle(roster, "a")->tier, 3);
        EXPECT_EQ(lineage_by_handle(roster, "b")->tier, 2);
        EXPECT_EQ(lineage_by_handle(roster, "s")->flag, 1);
        EXPECT_FALSE(lineage_by_handle(roster, "nobody").has_value());
    });
}

TEST(SessionRelation, EveryRuleOverATeam)
{
    // o (Orchestrator) → l (Leader) → w (implementer) → s (flagged subagent); p (planner) under l
    // with its own child q; x stands alone; a chain of 40 parents ends at deep.
    std::map<SessionHandle, SessionLineage> lineages;
    auto add = [&](std::string handle, std::optional<std::string> parent, std::uint8_t role, std::uint8_t tier, std::uint8_t flag = 0) {
        lineages[handle] = SessionLineage {std::move(parent), handle, role, tier, flag};
    };
    add("o", std::nullopt, 0, 0);
    add("l", "o", 1, 1);
    add("w", "l", 4, 3);
    add("s", "w", 15, 3, 1);
    add("p", "l", 3, 2);
    add("q", "p", 4, 3);
    add("x", std::nullopt, 4, 3);
    add("chain-0", std::nullopt, 4, 3);
    for (int i = 1; i <= 40; ++i)
        add("chain-" + std::to_string(i), "chain-" + std::to_string(i - 1), 4, 3);

    struct Case {
        std::string_view acting, other;
        SessionRelation relation;
    };
    const Case cases[] = {
        {"o", "l", SessionRelation::DirectReport},
        {"l", "w", SessionRelation::DirectReport},
        {"o", "w", SessionRelation::LeaderTeamMember},
        {"w", "s", SessionRelation::FlaggedChild},
        {"s", "w", SessionRelation::FlaggedParent},
        {"s", "l", SessionRelation::Unrelated},  // a flagged session never climbs
        {"w", "l", SessionRelation::Supervisor},
        {"w", "o", SessionRelation::Ancestor},
        {"p", "q", SessionRelation::Unrelated},  // a planner governs nobody directly
        {"q", "p", SessionRelation::Supervisor},
        {"x", "o", SessionRelation::Unrelated},
        {"w", "w", SessionRelation::Unrelated},
        {"chain-40", "chain-9", SessionRelation::Ancestor},
        {"chain-40", "chain-7", SessionRelation::Unrelated},  // beyond the climb limit
        {"q", "o", SessionRelation::Ancestor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.acting) + " -> " + std::string(c.other));
        EXPECT_EQ(classify_session_relation(lineages.at(SessionHandle(c.acting)), lineages.at(SessionHandle(c.other)), lineages),
                  c.relation);
    }

    // A chain broken by a handle without lineage ends the climb.
    lineages.erase("l");
    EXPECT_EQ(classify_session_relation(lineages.at("w"), lineages.at("o"), lineages), SessionRelation::Unrelated);
}

TEST(SessionRelation, RosterFormClimbsThroughDormantSessions)
{
    roster_fixture::Fixture fixture;
    fixture.add_live(summary("o", std::nullopt, kP, schema::AgentRole::Orchestrator));
    fixture.add_dormant(summary("l", "o", kP, schema::AgentRole::Leader));
    fixture.add_live(summary("w", "l"));
    fixture.registry->with_roster([](const Roster& roster) {
        auto o = *lineage_by_handle(roster, "o");
        auto w = *lineage_by_handle(roster, "w");
        EXPECT_EQ(classify_session_relation(o, w, roster), SessionRelation::LeaderTeamMember);
        EXPECT_EQ(classify_session_relation(w, o, roster), SessionRelation::Ancestor);
    });
}

TEST(DormantWorkspace, FollowsDormantParentsOnly)
{
    roster_fixture::Fixture fixture;
    fixture.add_dormant(summary("lead", "o"));
    fixture.add_dormant(summary("a", "lead"));
    fixture.add_dormant(summary("b", "a"));
    fixture.add_live(summary("live", "lead"));
    fixture.add_dormant(summary("under-live", "live"));
    fixture.add_dormant(summary("other", "elsewhere", kQ));
    fixture.registry->with_roster([](Roster& roster) {
        rebind_dormant_subtree_workspace(roster, "lead", "/workspaces/w1");
        EXPECT_EQ(roster.dormant.at("a").working_folder, "/workspaces/w1");
        EXPECT_EQ(roster.dormant.at("b").working_folder, "/workspaces/w1");
        EXPECT_EQ(roster.dormant.at("lead").working_folder, "/w");
        EXPECT_EQ(roster.dormant.at("under-live").working_folder, "/w");
        EXPECT_EQ(roster.dormant.at("other").working_folder, "/w");
        EXPECT_EQ(roster.live.at("live").working_folder, "");
    });
}

} // namespace
} // namespace zerudur_runtime::registry
