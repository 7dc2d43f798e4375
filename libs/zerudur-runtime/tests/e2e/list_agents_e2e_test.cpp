// `ListAgents` end to end, through the production assembly: a project's Orchestrator spawns a
// background explorer with the `Agent` tool and, while the explorer is still at work, lists the
// sessions it can see. The listing comes from the factory's directory over the live registry and the
// real task logs, and reaches the model as the tool's result.
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/registry/registry.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace zerudur_runtime::e2e {
namespace {

namespace reg = zerudur_runtime::registry;
namespace factory = zerudur_runtime::factory;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

constexpr std::string_view kOrchestratorModel = "vendor/orchestrator";
constexpr std::string_view kExplorerModel = "vendor/explorer";

struct Team {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root = dir.path() / "demo";
    zerudur_router::test::FakeOpenRouter fake;
    Milestones milestones;
    std::mutex mutex;
    std::string listing; // the ListAgents result as the Orchestrator's model received it
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<const redozuv_ivadidad::Settings> settings;
    std::shared_ptr<zerudur_router::router::Router> router;

    Team()
    {
        std::filesystem::create_directories(root);
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
            const bool explorer = body.is_object() && body.value("model", "") == kExplorerModel;
            std::string reply;
            if (explorer) {
                // The explorer stays at work until the test has seen the listing.
                milestones.reach("explorer at work");
                if (!milestones.wait_for("explorer released", 60s))
                    return platform_test::Reply {.status = 500, .headers = {}, .body = "never released", .content_type = "text/plain"};
                reply = text_reply("CHILD-DONE");
            } else if (has_tool_result(messages, "call_list")) {
                for (const auto& message : messages)
                    if (message.value("tool_call_id", "") == "call_list") {
                        std::lock_guard lock(mutex);
                        listing = message.value("content", "");
                    }
                reply = text_reply("LISTED");
            } else if (has_tool_result(messages, "call_agent")) {
                if (!milestones.wait_for("explorer at work", 30s))
                    return platform_test::Reply {.status = 500, .headers = {}, .body = "no explorer", .content_type = "text/plain"};
                reply = tool_call_reply("call_list", "ListAgents", {{"state", "standing"}});
            } else {
                reply = tool_call_reply("call_agent", "Agent", {{"agent_type", "explorer"}, {"prompt", "look around"}});
            }
            return platform_test::Reply {.status = 200, .headers = {}, .body = reply, .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);
        journal = open_router_journal(dir.path());
        settings = accept_all_settings({
            {ModelRole::Orchestrator, zerudur_router::test::openrouter_binding(std::string(kOrchestratorModel))},
            {ModelRole::Explorer, zerudur_router::test::openrouter_binding(std::string(kExplorerModel))},
        });
        router = router_against(fake, settings, journal->writer);
    }
};

TEST(ListAgentsEndToEnd, AnOrchestratorListsItsLiveExplorerThroughTheProductionAssembly)
{
    Team team;
    ASSERT_TRUE(team.router);
    auto assembly = factory::assemble_production(
        boot_inputs(team.dir.path(), team.settings, team.router, {reg::ProjectEntry {.id = team.project, .name = "demo", .root = team.root}}));
    auto& registry = assembly.factory.registry;

    auto orchestrator = registry->stand_up_orchestrator(team.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    const auto answer = ask(*registry, *orchestrator, "OP-1: who is on the team?");
    team.milestones.reach("explorer released");
    EXPECT_EQ(answer, "LISTED");

    const auto explorer = registry->with_roster([&](const reg::Roster& roster) {
        for (const auto& [handle, entry] : roster.live)
            if (entry.summary.parent == *orchestrator)
                return handle;
        for (const auto& [handle, entry] : roster.dormant)
            if (entry.summary.parent == *orchestrator)
                return handle;
        return std::string {};
    });
    std::string listing;
    {
        std::lock_guard lock(team.mutex);
        listing = team.listing;
    }
    ASSERT_FALSE(explorer.empty()) << listing;
    EXPECT_NE(listing.find("2 agent sessions:\n"), std::string::npos) << listing;
    const auto project_piece = " · project " + team.project.to_string().substr(0, 8);
    EXPECT_NE(listing.find(zerudur_events::schema::derive_agent_handle(explorer) + " · " + explorer + " · explorer · active" + project_piece),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find(*orchestrator + " · orchestrator · active" + project_piece), std::string::npos) << listing;
    // The Orchestrator can message its explorer, not itself; nothing more remains beyond this page.
    EXPECT_NE(listing.find(explorer + " · explorer · active" + project_piece + " · workflow " + *orchestrator), std::string::npos) << listing;
    const auto line_of = [&](const std::string& handle) {
        const auto at = listing.find(" · " + handle + " · ");
        if (at == std::string::npos)
            return std::string {};
        const auto start = listing.rfind('\n', at) + 1;
        return listing.substr(start, listing.find('\n', at) - start);
    };
    EXPECT_TRUE(line_of(explorer).ends_with("messageable: yes")) << listing;
    EXPECT_TRUE(line_of(*orchestrator).ends_with("messageable: no")) << listing;
    EXPECT_EQ(listing.find("more sessions remain"), std::string::npos) << listing;
}

} // namespace
} // namespace zerudur_runtime::e2e
