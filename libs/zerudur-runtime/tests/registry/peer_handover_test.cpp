// Peer handovers and the registry-backed tool services over a roster filled by hand: who may drive
// whom, the words of every refusal, and what a service answers once the registry is gone. Sessions
// here are table entries with real inbound queues; nothing runs. Single-threaded.
#include "roster_fixture.h"

#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/registry/registry_handle.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::registry {
namespace {

using namespace roster_fixture;
using zerudur_events::schema::AgentRole;
namespace schema = zerudur_events::schema;

IngressItem message(std::string text = "go")
{
    return factory::make_ingress_message(schema::PromptSource {schema::PromptSource::Agent {.handle = "leader"}}, text);
}

// A Leader with an implementer (whose own child is a grandchild), an inspector, a tester, an
// observer; an Orchestrator above it with an all-rounder; a frozen planner; a dormant auditor.
// The fixture's entries drop their queue's receiving side; the team's keep theirs open, as a
// running session's would.
std::vector<zerudur_core::ingress::SessionIngress>& open_queues()
{
    static std::vector<zerudur_core::ingress::SessionIngress> queues;
    return queues;
}

void add_open(Fixture& f, SessionSummary s)
{
    auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
    LiveEntry entry {.inbound = sender};
    entry.summary = std::move(s);
    entry.ingress_shared = std::make_shared<zerudur_core::ingress::IngressShared>();
    entry.ingress_shared->mark_idle();
    open_queues().push_back(std::move(ingress));
    const auto handle = entry.summary.handle;
    f.registry->with_roster([&](Roster& r) { r.live.insert_or_assign(handle, std::move(entry)); });
}

void fill_team(Fixture& f)
{
    add_open(f, summary("orch", std::nullopt, kP, AgentRole::Orchestrator));
    add_open(f, summary("leader", "orch", kP, AgentRole::Leader));
    add_open(f, summary("all-rounder-1", "orch", kP, AgentRole::AllRounder));
    add_open(f, summary("impl", "leader", kP, AgentRole::Implementer));
    add_open(f, summary("impl-child", "impl", kP, AgentRole::Implementer));
    add_open(f, summary("inspector-a", "leader", kP, AgentRole::Inspector));
    add_open(f, summary("inspector-b", "leader", kP, AgentRole::Inspector));
    f.add_dormant(summary("inspector-z", "leader", kP, AgentRole::Inspector));
    add_open(f, summary("tester", "leader", kP, AgentRole::Tester));
    add_open(f, summary("observer", "leader", kP, AgentRole::Observer));
    auto frozen = summary("planner", "leader", kP, AgentRole::Planner);
    frozen.frozen = 1;
    add_open(f, frozen);
    f.add_dormant(summary("auditor", "leader", kP, AgentRole::Auditor));
}

void busy(Fixture& f, const std::string& handle)
{
    f.registry->with_roster([&](Roster& roster) { static_cast<void>(roster.live.at(handle).ingress_shared->clear_idle()); });
}

TEST(PeerHandover, WhoMayDriveWhomAndTheWordsOfEachRefusal)
{
    const std::string observer_text = "observer is the group's task observer \u2014 it is zerudur-driven and cannot be prompted or interrupted";
    enum class Op : std::uint8_t { Prompt, Interrupt, Rule };
    struct Case {
        std::string_view name;
        Op op;
        std::string caller;
        std::string target;
        DriveMode mode;
        std::optional<RegistryErrorKind> kind; // none: handed over
        std::string text;                      // a prefix of the error's text, when it matters
    };
    const Case cases[] = {
        {"leader prompts its implementer", Op::Prompt, "leader", "impl", DriveMode::Leader, std::nullopt, ""},
        {"leader prompts a grandchild", Op::Prompt, "leader", "impl-child", DriveMode::Leader, RegistryErrorKind::NoSuchSession, ""},
        {"leader prompts its inspector", Op::Prompt, "leader", "inspector-a", DriveMode::Leader, RegistryErrorKind::NoSuchSession, ""},
        {"leader prompts an unknown handle", Op::Prompt, "leader", "nobody", DriveMode::Leader, RegistryErrorKind::NoSuchSession, ""},
        {"leader prompts its observer", Op::Prompt, "leader", "observer", DriveMode::Leader, RegistryErrorKind::Refused, observer_text},
        {"orchestrator prompts someone else's observer", Op::Prompt, "orch", "observer", DriveMode::Orchestrator, RegistryErrorKind::NoSuchSession, ""},
        {"orchestrator prompts its Leader", Op::Prompt, "orch", "leader", DriveMode::Orchestrator, RegistryErrorKind::NoSuchSession, ""},
        {"orchestrator prompts its all-rounder", Op::Prompt, "orch", "all-rounder-1", DriveMode::Orchestrator, std::nullopt, ""},
        {"interrupt an idle peer", Op::Interrupt, "leader", "impl", DriveMode::Leader, RegistryErrorKind::Refused,
         "`impl` has no turn in flight to interrupt"},
        {"interrupt a dormant peer", Op::Interrupt, "leader", "auditor", DriveMode::Leader, RegistryErrorKind::Refused,
         "`auditor` is parked dormant with no turn in flight"},
        {"interrupt a frozen peer", Op::Interrupt, "leader", "planner", DriveMode::Leader, RegistryErrorKind::Frozen, ""},
        {"interrupt the observer", Op::Interrupt, "leader", "observer", DriveMode::Leader, RegistryErrorKind::Refused, observer_text},
        {"interrupt a grandchild", Op::Interrupt, "leader", "impl-child", DriveMode::Leader, RegistryErrorKind::NoSuchSession, ""},
        {"rule a grandchild", Op::Rule, "leader", "impl-child", DriveMode::Leader, std::nullopt, ""},
        {"orchestrator rules two levels down", Op::Rule, "orch", "impl-child", DriveMode::Leader, std::nullopt, ""},
        {"rule outside the subtree", Op::Rule, "impl", "tester", DriveMode::Leader, RegistryErrorKind::NoSuchSession, ""},
        {"rule the observer from anywhere", Op::Rule, "impl", "observer", DriveMode::Leader, RegistryErrorKind::Refused,
         "observer is the group's task observer \u2014 it is zerudur-driven and cannot be ruled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        fill_team(f);
        std::expected<void, RegistryError> answer;
        switch (c.op) {
        case Op::Prompt:
            answer = f.registry->prompt_peer(c.caller, c.target, message(), c.mode);
            break;
        case Op::Interrupt:
            answer = f.registry->interrupt_peer(c.caller, c.target, message(), c.mode);
            break;
        case Op::Rule:
            answer = f.registry->rule_descendant(c.caller, c.target, message());
            break;
        }
        if (!c.kind) {
            EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
            continue;
        }
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, *c.kind);
        if (*c.kind != RegistryErrorKind::Refused) {
            EXPECT_EQ(answer.error().handle, c.target);
        }
        EXPECT_EQ(answer.error().to_string().substr(0, c.text.size()), c.text);
    }
}

TEST(PeerHandover, AnInterruptReachesATurnInFlightUnlessItsProjectIsFaultedOrItsQueueClosed)
{
    Fixture f;
    fill_team(f);
    busy(f, "impl");
    ASSERT_TRUE(f.registry->interrupt_peer("leader", "impl", message("steer"), DriveMode::Leader).has_value());

    f.registry->with_roster([](Roster& roster) { roster.live.at("impl").inbound_closed = true; });
    auto closed = f.registry->interrupt_peer("leader", "impl", message(), DriveMode::Leader);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, RegistryErrorKind::Closed);

    // The fault wins over the freeze.
    f.registry->with_roster([](Roster& roster) { roster.project_faults[kP] = "it broke"; });
    auto faulted = f.registry->interrupt_peer("leader", "planner", message(), DriveMode::Leader);
    ASSERT_FALSE(faulted.has_value());
    EXPECT_EQ(faulted.error().to_string(), "project " + kP.to_string() + " is faulted and parked: it broke");
}

TEST(PeerHandover, CadenceChildAndInboundSenderLookups)
{
    Fixture f;
    fill_team(f);
    EXPECT_EQ(f.registry->cadence_child("leader", CadenceRole::Inspector), "inspector-b");
    EXPECT_EQ(f.registry->cadence_child("leader", CadenceRole::Tester), "tester");
    EXPECT_EQ(f.registry->cadence_child("orch", CadenceRole::Inspector), std::nullopt);
    f.registry->with_roster([](Roster& roster) {
        roster.live.erase("inspector-a");
        roster.live.erase("inspector-b");
    });
    EXPECT_EQ(f.registry->cadence_child("leader", CadenceRole::Inspector), "inspector-z");

    EXPECT_TRUE(f.registry->live_inbound_sender("impl").has_value());
    EXPECT_FALSE(f.registry->live_inbound_sender("auditor").has_value());
    EXPECT_FALSE(f.registry->live_inbound_sender("nobody").has_value());
}

TEST(PeerHandover, AncestryEndsOnACycleAboveTheTarget)
{
    Fixture f;
    f.add_dormant(summary("a", "b"));
    f.add_dormant(summary("b", "a"));
    f.add_dormant(summary("target", "a"));
    f.add_live(summary("top", std::nullopt));
    f.registry->with_roster([](const Roster& roster) {
        EXPECT_FALSE(descends_from(roster, "top", "target"));
        EXPECT_TRUE(descends_from(roster, "a", "target"));
        EXPECT_TRUE(descends_from(roster, "b", "target"));
        EXPECT_FALSE(descends_from(roster, "target", "target"));
    });
}

TEST(RegistryToolServices, TheyWordTheRegistrysAnswersAndFailCleanlyOnceItIsGone)
{
    Fixture f;
    fill_team(f);
    auto leader = make_registry_tool_services("leader", f.registry.ref(), RulerKind::Leader);
    auto orchestrator = make_registry_tool_services("orch", f.registry.ref(), RulerKind::Orchestrator);
    EXPECT_FALSE(leader.peer_driver->drives_all_rounders());
    EXPECT_EQ(leader.leader_despawner, nullptr);
    EXPECT_TRUE(orchestrator.peer_driver->drives_all_rounders());

    EXPECT_EQ(leader.peer_driver->prompt("impl", "next").value(),
              "Delivered your prompt to peer `impl`; it is working on it (woken if it was dormant). Inspect its log or wait for it to reach "
              "you \u2014 this does not block on its turn.");
    EXPECT_EQ(leader.peer_driver->prompt("tester", "next").error(),
              "DrivePeer: no peer answers to `tester` \u2014 it is not one of your peers, or it has already ended");
    EXPECT_EQ(leader.peer_driver->interrupt("observer", "stop").error(),
              "DrivePeer: observer is the group's task observer \u2014 it is zerudur-driven and cannot be prompted or interrupted");
    EXPECT_EQ(leader.peer_driver->spawn(AgentRole::Inspector, "watch").error(),
              "DrivePeer could not stand up `inspector`: a inspector is outside this supervisor's peer roster");
    EXPECT_EQ(orchestrator.peer_driver->spawn(AgentRole::Planner, "plan").error(),
              "DrivePeer could not stand up `planner`: a planner is outside this supervisor's peer roster");
    EXPECT_EQ(orchestrator.ruling->rule("elsewhere", false, 3, "fine").error(),
              "RuleAgent: no agent answers to `elsewhere` in your project subtree \u2014 it is not one of your Leaders or their peers, or it has "
              "already ended");
    EXPECT_TRUE(orchestrator.ruling->rule("impl-child", true, 3, "stop").has_value());
    EXPECT_EQ(orchestrator.leader_despawner->despawn_leader("all-rounder-1", "done").error(),
              "DespawnLeader: all-rounder-1 is not a Leader \u2014 its agent type is all-rounder; this teardown despawns a Leader and its whole "
              "subtree");
    EXPECT_EQ(orchestrator.ruling_relay->notify_inspector("ruled").value(), std::nullopt);
    EXPECT_EQ(leader.ruling_relay->notify_inspector("ruled").value(), "inspector-b");

    f.registry.reset();
    EXPECT_EQ(leader.peer_driver->prompt("impl", "next").error(), "DrivePeer: peer `impl` is shutting down and cannot take input");
    EXPECT_EQ(leader.peer_driver->spawn(AgentRole::Planner, "plan").error(),
              "DrivePeer could not stand up `planner`: the coordinator registry has shut down");
    EXPECT_EQ(orchestrator.leader_despawner->despawn_leader("leader", "done").error(),
              "DespawnLeader: `leader` could not be torn down: the coordinator registry has shut down");
    EXPECT_EQ(leader.ruling_relay->notify_supervisor("ruled").error().kind, RegistryErrorKind::Closed);
}

} // namespace
} // namespace zerudur_runtime::registry
