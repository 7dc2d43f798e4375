// Root-assistant registration, the operator's stop and the single-session queries, on the roster of
// a registry over a temporary folder. One thread throughout, except where a registered run task
// runs beside the test.
#include "roster_fixture.h"

#include <gtest/gtest.h>

#include <variant>

namespace zerudur_runtime::registry {
namespace {

using namespace roster_fixture;

struct Registered {
    RootSessionRegistration registration;
    zerudur_core::ingress::SessionIngress ingress;
};

Registered root_session(std::string handle, RootConversation conversation)
{
    auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
    RootSessionRegistration registration {
        .handle = std::move(handle),
        .inbound = std::move(sender),
        .ingress_token = ingress.clone_token_a(),
        .park_token = ingress.clone_token_b(),
        .stop_switch = ingress.stop(),
        .ingress_shared = ingress.shared(),
        .conversation = conversation,
    };
    return Registered {std::move(registration), std::move(ingress)};
}

std::vector<RosterChange> drain(platform::BroadcastReceiver<RosterChange>& changes)
{
    std::vector<RosterChange> seen;
    while (auto change = changes.try_recv())
        seen.push_back(std::move(*change));
    return seen;
}

TEST(RootSession, RegistrationMakesTheConversationLiveAndOnlyTheCanonicalOneTheRoot)
{
    Fixture f;
    f.registry->with_roster([](Roster& r) {
        r.dormant.insert_or_assign("tav-1", DormantEntry {.summary = summary("tav-1", std::nullopt, std::nullopt, std::nullopt)});
    });
    auto changes = f.registry->subscribe_changes();

    auto first = root_session("tav-1", RootConversation::Canonical);
    f.registry->register_live_session(std::move(first.registration));
    EXPECT_EQ(f.registry->root_session_handle(), "tav-1");
    EXPECT_EQ(f.registry->session_state("tav-1"), SessionState::Live);
    const auto registered = f.registry->session_by_handle("tav-1");
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(*registered, (SessionSummary {.name = "Tav", .handle = "tav-1"}));
    f.registry->with_roster([](const Roster& r) { EXPECT_FALSE(r.dormant.contains("tav-1")) << "a conversation that is live again is not parked"; });

    auto secondary = root_session("tav-2", RootConversation::Secondary);
    f.registry->register_live_session(std::move(secondary.registration));
    EXPECT_EQ(f.registry->root_session_handle(), "tav-1") << "a secondary conversation leaves the root as it is";

    // Registering the same conversation again replaces its entry and tells the old session to stop.
    const auto old_stop = first.ingress.arm_stop();
    auto again = root_session("tav-1", RootConversation::Canonical);
    f.registry->register_live_session(std::move(again.registration));
    EXPECT_TRUE(old_stop.is_cancelled());
    EXPECT_EQ(f.registry->session_state("tav-1"), SessionState::Live);

    const auto seen = drain(changes);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& change : seen)
        EXPECT_TRUE(std::holds_alternative<roster_change::Spawned>(change));
}

TEST(RootSession, TheStopFiresOnlyALiveSessionsArmedStop)
{
    Fixture f;
    auto tav = root_session("tav-1", RootConversation::Canonical);
    const auto armed = tav.ingress.arm_stop();
    f.registry->register_live_session(std::move(tav.registration));
    f.registry->with_roster([](Roster& r) { r.dormant.insert_or_assign("implementer-9", DormantEntry {.summary = summary("implementer-9")}); });

    for (const std::string_view refused : {"implementer-9", "nobody-0"}) {
        SCOPED_TRACE(refused);
        auto stopped = f.registry->stop_session(refused);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().kind, RegistryErrorKind::NoSuchSession);
        EXPECT_FALSE(armed.is_cancelled());
    }
    ASSERT_TRUE(f.registry->stop_session("tav-1").has_value());
    EXPECT_TRUE(armed.is_cancelled());
    EXPECT_EQ(f.registry->session_state("tav-1"), SessionState::Live) << "a stop ends the run in progress, not the session";
}

TEST(RootSession, SessionStateAndRebindOwnerReadTheRoster)
{
    Fixture f;
    const auto orchestrator = summary("orchestrator-1", std::nullopt, kP, zerudur_events::schema::AgentRole::Orchestrator);
    f.registry->with_roster([&](Roster& r) {
        r.dormant.insert_or_assign("orchestrator-1", DormantEntry {.summary = orchestrator});
        r.live.insert_or_assign("orchestrator-2", live_entry(summary("orchestrator-2", std::nullopt, kQ, zerudur_events::schema::AgentRole::Orchestrator)));
        r.rebind_owners.insert_or_assign("implementer-3", RebindOwner {.leader = "leader-1", .workflow = "wf", .project = kP});
    });
    EXPECT_EQ(f.registry->session_state("orchestrator-1"), SessionState::Dormant);
    EXPECT_EQ(f.registry->session_state("missing-0"), SessionState::Unknown);
    f.registry->with_roster([](Roster& r) {
        r.project_faults.insert_or_assign(kP, "faulted");
        r.project_faults.insert_or_assign(kQ, "faulted");
    });
    EXPECT_EQ(f.registry->session_state("orchestrator-1"), SessionState::FaultedOrchestrator);
    EXPECT_EQ(f.registry->session_state("orchestrator-2"), SessionState::Live) << "a live Orchestrator of a faulted project";

    EXPECT_EQ(f.registry->rebind_owner_of("implementer-3"), (RebindOwner {.leader = "leader-1", .workflow = "wf", .project = kP}));
    EXPECT_EQ(f.registry->rebind_owner_of("orchestrator-1"), std::nullopt);
}

} // namespace
} // namespace zerudur_runtime::registry
