// The embedded prompts end to end, through the production assembly: a project's Orchestrator,
// stood up with the production `EmbeddedRolePrompts`, calls the fake OpenRouter with its assembled
// system prompt (core section, persistent lifecycle, its role section, every placeholder filled
// with the project's facts); the background explorer it spawns calls with the one-shot lifecycle.
// Threads: the registry's session tasks and the fake's handler threads; the test waits on
// milestones with limits.
#include "zerudur_runtime/factory/embedded_role_prompts.h"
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
constexpr std::string_view kOpening = "You are an agent in Kestrovin — a multi-agent system that designs, builds, and\n"
                                      "verifies software under a human operator's direction.";

// The system message of a chat-completions request body.
std::string system_prompt_of(const nlohmann::json& messages)
{
    for (const auto& message : messages) {
        if (message.value("role", "") != "system")
            continue;
        const auto& content = message["content"];
        if (content.is_string())
            return content.get<std::string>();
        std::string text;
        for (const auto& part : content)
            text += part.value("text", "");
        return text;
    }
    return {};
}

TEST(EmbeddedPrompts, SessionsCallTheModelWithTheirAssembledPromptsFilledIn)
{
    platform_test::TempDir dir;
    const zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    const auto root = dir.path() / "demo";
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(root);

    zerudur_router::test::FakeOpenRouter fake;
    Milestones milestones;
    std::mutex prompts_mutex;
    std::string orchestrator_prompt;
    std::string explorer_prompt;
    fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
        const bool explorer = body.is_object() && body.value("model", "") == kExplorerModel;
        {
            std::lock_guard lock(prompts_mutex);
            (explorer ? explorer_prompt : orchestrator_prompt) = system_prompt_of(messages);
        }
        std::string reply;
        if (explorer) {
            milestones.reach("explorer called");
            reply = text_reply("CHILD-DONE");
        } else if (has_tool_result(messages, "call_agent")) {
            reply = text_reply("WAITING");
        } else {
            reply = tool_call_reply("call_agent", "Agent", {{"agent_type", "explorer"}, {"prompt", "Map the project's folders."}});
        }
        return platform_test::Reply {.status = 200, .headers = {}, .body = reply, .content_type = "text/event-stream"};
    });
    answer_generation_lookups(fake);

    auto journal = open_router_journal(dir.path());
    ASSERT_TRUE(journal);
    const auto settings = accept_all_settings({
        {ModelRole::Orchestrator, zerudur_router::test::openrouter_binding(std::string(kOrchestratorModel))},
        {ModelRole::Explorer, zerudur_router::test::openrouter_binding(std::string(kExplorerModel))},
    });
    auto router = router_against(fake, settings, journal->writer);
    ASSERT_TRUE(router);

    auto inputs = boot_inputs(dir.path(), settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
    auto prompts = factory::EmbeddedRolePrompts::create();
    ASSERT_TRUE(prompts.has_value()) << prompts.error().to_string();
    inputs.prompts = *prompts;
    inputs.home_directory = home.string();
    auto assembly = factory::assemble_production(std::move(inputs));
    auto& registry = assembly.factory.registry;

    auto orchestrator = registry->stand_up_orchestrator(project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    EXPECT_EQ(ask(*registry, *orchestrator, "Survey the project with a helper."), "WAITING");
    ASSERT_TRUE(milestones.wait_for("explorer called", 60s));

    std::lock_guard lock(prompts_mutex);
    const auto scratch = (root / ".kestrovin" / "scratch").string();
    struct Case {
        std::string_view name;
        const std::string& prompt;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"persistent orchestrator",
         orchestrator_prompt,
         {"- Workspace: Your working directory is the project at " + root.string() + ".", "- Operating system: linux\n",
          "- Home directory: " + home.string() + "\n", "## Your session\n\nYou are a persistent agent.", "\n\n# Your role: Orchestrator\n"},
         {"RecordMemorySummary", "There is no project path boundary"}},
        {"one-shot explorer",
         explorer_prompt,
         {"- Workspace: Your working directory is the project at " + root.string() + ".",
          "Before your final response, make one successful `RecordMemorySummary` call", "\n\n# Your role: Explorer\n"},
         {"You are a persistent agent."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.prompt.starts_with(kOpening)) << c.prompt.substr(0, 200);
        for (const auto& text : c.present)
            EXPECT_NE(c.prompt.find(text), std::string::npos) << text;
        for (const auto& text : c.absent)
            EXPECT_EQ(c.prompt.find(text), std::string::npos) << text;
        for (const auto* placeholder : {"{workspace}", "{os}", "{scratch}", "{home-context}", "{workspace-context}"})
            EXPECT_EQ(c.prompt.find(placeholder), std::string::npos) << placeholder;
    }
    // The orchestrator's scratch folder is the project's own.
    EXPECT_NE(orchestrator_prompt.find("`" + scratch), std::string::npos) << scratch;
}

} // namespace
} // namespace zerudur_runtime::e2e
