// Peers under a project's Orchestrator end to end, through the production assembly: the registry
// stands the Orchestrator up, then two all-rounder peers beneath it (assembled with the common
// builder sequence through the assembly's members launcher), with a real router against the fake
// OpenRouter over TLS and real task logs. The Orchestrator's capabilities drive them: a prompt runs
// a turn and answers, an interrupt reaches a turn in flight (and is refused in words for an idle
// peer), a ruling is handed over, and every handle the Orchestrator may not reach answers as one that
// does not exist.
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "common_members.h"
#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace zerudur_runtime::e2e {
namespace {

namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
namespace factory = zerudur_runtime::factory;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

struct Team {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root = dir.path() / "demo";
    zerudur_router::test::FakeOpenRouter fake;
    Milestones milestones;
    std::mutex requests_mutex;
    std::vector<std::string> requests;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<const redozuv_ivadidad::Settings> settings;
    std::shared_ptr<zerudur_router::router::Router> router;
    std::shared_ptr<CommonMembers> members = std::make_shared<CommonMembers>();

    Team()
    {
        std::filesystem::create_directories(root);
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            {
                std::lock_guard lock(requests_mutex);
                requests.push_back(request.body);
            }
            const auto& body = request.body;
            std::string reply = "IDLE";
            if (body.find("STEER-NOW") != std::string::npos) {
                reply = "P2-STEERED";
            } else if (body.find("P2-WORK") != std::string::npos) {
                milestones.reach("p2 holds");
                if (!milestones.wait_for("p2 released", 60s))
                    return platform_test::Reply {.status = 500, .headers = {}, .body = "never released", .content_type = "text/plain"};
                reply = "P2-WORKED";
            } else if (body.find("P1-TASK") != std::string::npos) {
                reply = "P1-DONE";
            }
            return platform_test::Reply {.status = 200, .headers = {}, .body = text_reply(reply), .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);
        journal = open_router_journal(dir.path());
        settings = accept_all_settings({
            {ModelRole::Orchestrator, zerudur_router::test::openrouter_binding("vendor/orchestrator")},
            {ModelRole::AllRounder, zerudur_router::test::openrouter_binding("vendor/all-rounder")},
        });
        router = router_against(fake, settings, journal->writer);
    }

    [[nodiscard]] factory::ProductionAssembly boot()
    {
        auto inputs = boot_inputs(dir.path(), settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
        inputs.members = members;
        auto assembly = factory::assemble_production(std::move(inputs));
        members->attach(assembly.factory.builders, assembly.blocking_pool);
        return assembly;
    }

    [[nodiscard]] bool any_request_has(std::string_view text)
    {
        std::lock_guard lock(requests_mutex);
        return std::ranges::any_of(requests, [&](const auto& body) { return body.find(text) != std::string::npos; });
    }
};

schema::PromptSource from(const std::string& handle)
{
    return schema::PromptSource {schema::PromptSource::Agent {.handle = handle, .role = schema::SenderRole::Orchestrator}};
}

std::optional<zerudur_core::ingress::IngressReply> await_reply(zerudur_core::ingress::ReplyReceiver& reply)
{
    auto answered = reply.recv_until(platform::Deadline::after(30s), {});
    if (!answered)
        return std::nullopt;
    return *answered;
}

TEST(PeerHandovers, PeersUnderAnOrchestratorTakePromptsInterruptsAndRulings)
{
    Team team;
    ASSERT_TRUE(team.router);
    auto assembly = team.boot();
    auto& registry = assembly.factory.registry;

    auto orchestrator = registry->stand_up_orchestrator(team.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    auto first = registry->stand_up_peer(team.project, *orchestrator, schema::AgentRole::AllRounder, {},
                                         zerudur_events::TaskId {zerudur_events::new_v7_uuid()});
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    auto second = registry->stand_up_peer(team.project, *orchestrator, schema::AgentRole::AllRounder, {},
                                          zerudur_events::TaskId {zerudur_events::new_v7_uuid()});
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    const auto peers = registry->with_roster([&](const reg::Roster& roster) {
        return std::vector {roster.live.at(*first).summary, roster.live.at(*second).summary};
    });
    for (const auto& peer : peers) {
        EXPECT_EQ(peer.parent, *orchestrator);
        EXPECT_EQ(peer.project, team.project);
        EXPECT_EQ(peer.role, schema::AgentRole::AllRounder);
    }

    // A prompt runs the first peer's turn; its answer comes back on the item's reply.
    {
        auto [item, reply] = factory::make_ingress_with_reply(from(*orchestrator), "P1-TASK: count the files");
        ASSERT_TRUE(registry->prompt_peer(*orchestrator, *first, std::move(item), reg::DriveMode::Orchestrator).has_value());
        auto answer = await_reply(reply);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, zerudur_core::ingress::IngressReply {"P1-DONE"});
    }

    // An idle peer has no turn to interrupt: refused in words, nothing queued.
    ASSERT_TRUE(eventually([&] {
        auto idle = registry->interrupt_peer(*orchestrator, *first, factory::make_steer_item(from(*orchestrator), "STEER-IDLE"),
                                             reg::DriveMode::Orchestrator);
        return !idle && idle.error().kind == reg::RegistryErrorKind::Refused
               && idle.error().to_string().find("has no turn in flight to interrupt") != std::string::npos;
    }));

    // The second peer's turn is held in its model call; the interrupt reaches it there.
    auto [work, worked] = factory::make_ingress_with_reply(from(*orchestrator), "P2-WORK: refactor the module");
    ASSERT_TRUE(registry->prompt_peer(*orchestrator, *second, std::move(work), reg::DriveMode::Orchestrator).has_value());
    ASSERT_TRUE(team.milestones.wait_for("p2 holds"));
    auto steered = registry->interrupt_peer(*orchestrator, *second, factory::make_steer_item(from(*orchestrator), "STEER-NOW: stop and test"),
                                            reg::DriveMode::Orchestrator);
    ASSERT_TRUE(steered.has_value()) << steered.error().to_string();
    team.milestones.reach("p2 released");
    ASSERT_TRUE(await_reply(worked).has_value());
    EXPECT_TRUE(eventually([&] { return team.any_request_has("STEER-NOW"); }));

    // A ruling reaches the peer through the Orchestrator's subtree and is answered by its run.
    {
        auto [ruling, ruled] = factory::new_ruling_envelope(from(*orchestrator), schema::AdjudicationVerdict::Proceed, 1, {},
                                                            "RULING-TEXT: go ahead");
        auto handed = registry->rule_descendant(*orchestrator, *first, std::move(ruling));
        ASSERT_TRUE(handed.has_value()) << handed.error().to_string();
        EXPECT_TRUE(await_reply(ruled).has_value());
    }

    // Handles the Orchestrator may not reach answer as unknown ones: a made-up handle, a peer driving
    // its sibling, a ruling outside the caller's subtree.
    const auto unknown = factory::make_session_handle("all-rounder", zerudur_events::new_v7_uuid());
    auto expect_no_such_session = [](const std::expected<void, reg::RegistryError>& answer, const std::string& handle) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, reg::RegistryErrorKind::NoSuchSession);
        EXPECT_EQ(answer.error().handle, handle);
    };
    expect_no_such_session(registry->prompt_peer(*orchestrator, unknown, factory::make_ingress_message(from(*orchestrator), "x"),
                                                  reg::DriveMode::Orchestrator),
                           unknown);
    expect_no_such_session(
        registry->prompt_peer(*first, *second, factory::make_ingress_message(from(*first), "x"), reg::DriveMode::Orchestrator), *second);
    expect_no_such_session(registry->interrupt_peer(*first, *second, factory::make_steer_item(from(*first), "x"), reg::DriveMode::Orchestrator),
                           *second);
    expect_no_such_session(registry->rule_descendant(*first, *second, factory::make_ingress_message(from(*first), "x")), *second);
    // A Leader's capability does not drive all-rounders.
    expect_no_such_session(registry->prompt_peer(*orchestrator, *first, factory::make_ingress_message(from(*orchestrator), "x"),
                                                 reg::DriveMode::Leader),
                           *first);
    EXPECT_FALSE(team.any_request_has("STEER-IDLE"));
}

} // namespace
} // namespace zerudur_runtime::e2e
