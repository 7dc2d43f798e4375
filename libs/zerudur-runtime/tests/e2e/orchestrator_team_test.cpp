// A project's team end to end, through the production assembly. The registry stands the project's
// Orchestrator up with the standard builders, a real router against a fake OpenRouter over TLS and
// real task logs; the operator's message makes it spawn a background explorer with the `Agent` tool;
// the explorer's report comes back to it; it answers with a bus message the explorer receives (the
// explorer is dormant by then, so the bus wakes it); the explorer is despawned; then the registry is
// dropped and a new one is booted over the same data folder, and the dormant Orchestrator resumes
// from its log for the operator's next message, its earlier conversation intact.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace zerudur_runtime::e2e {
namespace {

namespace core = zerudur_core;
namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
namespace factory = zerudur_runtime::factory;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

constexpr std::string_view kOrchestratorModel = "vendor/orchestrator";
constexpr std::string_view kExplorerModel = "vendor/explorer";

// The Orchestrator's side of the conversation, decided from what it has seen so far.
std::pair<std::string, std::string> orchestrator_turn(const nlohmann::json& messages, const std::string& text)
{
    if (text.find("OP-2") != std::string::npos)
        return {"orchestrator resumed", text_reply("ORCH-RESUMED")};
    if (text.find("BUS-PING") != std::string::npos)
        return {"orchestrator read the mail", text_reply("ORCH-GOT-PING")};
    if (has_tool_result(messages, "call_agent"))
        return {"orchestrator waits", text_reply("WAITING")};
    return {"orchestrator spawns",
            tool_call_reply("call_agent", "Agent", {{"agent_type", "explorer"}, {"prompt", "CHILD-MISSION: look around the project"}})};
}

// The explorer writes to its Orchestrator first; its next call is held until the test lets it go.
std::pair<std::string, std::string> explorer_turn(const nlohmann::json& messages)
{
    if (has_tool_result(messages, "call_ping"))
        return {"explorer holds", text_reply("CHILD-DONE: nothing to report")};
    return {"explorer writes",
            tool_call_reply("call_ping", "SendMessage",
                            {{"audience", {{{"kind", "role"}, {"value", "orchestrator"}}}},
                             {"body", "BUS-PING: the project has one folder"},
                             {"expected", {{"kind", "none"}}}})};
}

struct Team {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root = dir.path() / "demo";
    zerudur_router::test::FakeOpenRouter fake;
    Milestones milestones;
    std::mutex requests_mutex;
    std::vector<std::string> explorer_requests;
    std::vector<std::string> orchestrator_requests;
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
            {
                std::lock_guard lock(requests_mutex);
                (explorer ? explorer_requests : orchestrator_requests).push_back(request.body);
            }
            auto [milestone, reply] = explorer ? explorer_turn(messages) : orchestrator_turn(messages, request.body);
            milestones.reach(milestone);
            if (milestone == "explorer holds" && !milestones.wait_for("explorer released", 60s))
                return platform_test::Reply {.status = 500, .headers = {}, .body = "never released", .content_type = "text/plain"};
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

    // The host's boot through the production assembly, with the Orchestrators found in the task logs.
    [[nodiscard]] factory::ProductionAssembly boot(std::vector<reg::FoundOrchestrator> found = {})
    {
        auto inputs = boot_inputs(dir.path(), settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
        inputs.orchestrators = std::move(found);
        return factory::assemble_production(std::move(inputs));
    }

    [[nodiscard]] std::vector<std::string> requests(bool explorer)
    {
        std::lock_guard lock(requests_mutex);
        return explorer ? explorer_requests : orchestrator_requests;
    }
};

// Waits until the session has left the live table (dormant or gone); fails rather than hang.
bool await_not_live(platform::BroadcastReceiver<reg::RosterChange>& changes, reg::StandardCoordinatorRegistry& registry,
                    const std::string& handle)
{
    const auto deadline = platform::Deadline::after(30s);
    while (registry.with_roster([&](const reg::Roster& roster) { return roster.live.contains(handle); })) {
        auto change = changes.recv_until(deadline, {});
        if (!change && change.error().kind != platform::WaitErrorKind::Lagged)
            return false;
    }
    return true;
}

std::vector<schema::EventPayload> payloads_of(const std::filesystem::path& base, const zerudur_events::TaskId& task, std::string_view kind)
{
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(base, task));
    std::vector<schema::EventPayload> found;
    if (!reader)
        return found;
    auto events = reader->all_events();
    if (events) {
        for (const auto& event : *events) {
            if (event.kind == kind)
                found.push_back(event.payload);
        }
    }
    return found;
}

TEST(OrchestratorTeam, SpawnsAnExplorerTalksOverTheBusDespawnsItAndResumesAfterARestart)
{
    Team team;
    ASSERT_TRUE(team.router);
    auto assembly = team.boot();
    auto& registry = assembly.factory.registry;
    auto changes = registry->subscribe_changes();

    // Stand-up and the operator's first message: the Orchestrator spawns the explorer and waits.
    auto orchestrator = registry->stand_up_orchestrator(team.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    const auto orchestrator_task = factory::session_uuid_from_handle(*orchestrator);
    ASSERT_TRUE(orchestrator_task.has_value());
    EXPECT_EQ(ask(*registry, *orchestrator, "OP-1: survey the project with a helper"), "WAITING");

    // The explorer writes to the Orchestrator over the bus; the mail wakes the idle Orchestrator,
    // which reads it in its next turn. The explorer's next call is held, so it is still at work.
    ASSERT_TRUE(team.milestones.wait_for("explorer writes"));
    ASSERT_TRUE(team.milestones.wait_for("orchestrator read the mail"));
    ASSERT_TRUE(team.milestones.wait_for("explorer holds"));

    const auto explorers = registry->with_roster([&](const reg::Roster& roster) {
        std::vector<reg::SessionSummary> found;
        for (const auto& [handle, entry] : roster.live)
            if (entry.summary.parent == *orchestrator)
                found.push_back(entry.summary);
        return found;
    });
    ASSERT_EQ(explorers.size(), 1u);
    const auto explorer = explorers[0].handle;
    EXPECT_EQ(explorers[0].project, team.project);
    EXPECT_EQ(explorers[0].subagent, 1);
    const auto explorer_task = factory::session_uuid_from_handle(explorer);
    ASSERT_TRUE(explorer_task.has_value());

    // The mission was the explorer's first input; the mail is on both logs, the recipient's copy
    // marked with how the Orchestrator stands to the explorer.
    EXPECT_NE(team.requests(true).front().find("CHILD-MISSION"), std::string::npos);
    const auto sent = payloads_of(team.dir.path(), *explorer_task, "bus.agent_message");
    const auto received = payloads_of(team.dir.path(), *orchestrator_task, "bus.agent_message");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(received.size(), 1u);
    const auto& mail = std::get<schema::AgentMessage>(received[0].value).message;
    EXPECT_EQ(mail.body, "BUS-PING: the project has one folder");
    EXPECT_EQ(mail.relation, schema::BusRelation::DirectSupervisor);

    // Despawn: the registry forgets the explorer (its run is cancelled), its log stays.
    ASSERT_TRUE(registry->despawn_subtree(explorer).has_value());
    EXPECT_FALSE(registry->session_by_handle(explorer).has_value());
    EXPECT_FALSE(registry->despawn_subtree(explorer).has_value());
    EXPECT_TRUE(std::filesystem::exists(zerudur_events::store::task_events_db_path(team.dir.path(), *explorer_task)));
    team.milestones.reach("explorer released");

    // Park the Orchestrator, shut the registry down, boot a new one over the same folder.
    registry->with_roster([&](const reg::Roster& roster) { roster.live.at(*orchestrator).park_token.cancel(); });
    ASSERT_TRUE(await_not_live(changes, *registry, *orchestrator));
    auto finished = registry->with_roster([](reg::Roster& roster) { return std::exchange(roster.tasks, {}); });
    registry.reset();
    for (auto& task : finished)
        static_cast<void>(task.join());

    auto reassembly = team.boot({reg::FoundOrchestrator {.project = team.project, .task = *orchestrator_task}});
    auto& rebooted = reassembly.factory.registry;
    EXPECT_EQ(ask(*rebooted, *orchestrator, "OP-2: anything new?"), "ORCH-RESUMED");

    // The resumed call carried the conversation from before the restart.
    const auto last = team.requests(false).back();
    for (const auto* earlier : {"OP-1: survey the project", "CHILD-MISSION", "BUS-PING", "ORCH-GOT-PING", "OP-2"})
        EXPECT_NE(last.find(earlier), std::string::npos) << earlier;
}

} // namespace
} // namespace zerudur_runtime::e2e
