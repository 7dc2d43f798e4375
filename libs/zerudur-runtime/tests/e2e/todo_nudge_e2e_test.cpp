// The todo nudge through a real loop: an Orchestrator, through the production assembly with the real
// router against the fake OpenRouter over TLS, can write its todo list (its tool provider lends it a
// `TodoWrite`), and the sessions read the time from a clock the test moves. Nothing is said during
// the first ten minutes; then the agent is told it has no list, writes one, and eleven minutes later
// is told its list is stale.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/todo_nudge.h"
#include "zerudur_runtime/registry/registry.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace zerudur_runtime::e2e {
namespace {

namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
using redozuv_ivadidad::ModelRole;

constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kStart = 1'800'000'000'000'000;

// Writes the list it is given, as the todo tool will.
class ListTool final : public vaziror_ururu::Tool {
public:
    ListTool()
        : m_schema(nlohmann::json {{"type", "object"}})
    {
    }
    std::string_view name() const override { return factory::kTodoWriteToolName; }
    std::string_view description() const override { return "Write your todo list."; }
    const nlohmann::json& input_schema() const override { return m_schema; }
    vaziror_ururu::ToolResult execute(const nlohmann::json& arguments, const vaziror_ururu::ToolContext&, const platform::CancellationToken&) const override
    {
        std::vector<vaziror_ururu::TodoItem> items;
        for (const auto& item : arguments.value("todos", nlohmann::json::array()))
            items.push_back(vaziror_ururu::TodoItem {.content = item.value("content", ""), .status = item.value("status", "pending"), .active_form = ""});
        return vaziror_ururu::ToolOutput::plain("list saved").with_todos(std::move(items));
    }

private:
    nlohmann::json m_schema;
};

class ListTools final : public factory::OrchestratorToolProvider {
public:
    factory::OrchestratorExtras build(const std::filesystem::path&, const zerudur_events::writer::EventWriterHandle&,
                                      const std::shared_ptr<factory::SubagentHost>&) override
    {
        return factory::OrchestratorExtras {.tools = {std::make_shared<const ListTool>()},
                                            .readiness = [](const platform::CancellationToken&) { return std::expected<void, factory::StandupError> {}; }};
    }
};

TEST(TodoNudge, RemindsThroughARealLoopOnTheSessionsClock)
{
    platform_test::TempDir dir;
    const zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    const auto root = dir.path() / "demo";
    std::filesystem::create_directories(root);
    git(root, {"init", "-q"});
    auto now = std::make_shared<std::atomic<std::int64_t>>(kStart);

    zerudur_router::test::FakeOpenRouter fake;
    fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
        std::string reply;
        if (mentions(messages, "OP-3"))
            reply = text_reply(mentions(messages, "[todo] You haven't updated your todos in 11 minutes.") ? "STALE-SEEN" : "NO-NUDGE");
        else if (mentions(messages, "OP-2") && !has_tool_call(messages, "call_todo"))
            reply = mentions(messages, "[todo] You have no todo list.")
                ? tool_call_reply("call_todo", "TodoWrite", {{"todos", {{{"content", "tidy the notes"}, {"status", "in_progress"}}}}})
                : text_reply("NO-NUDGE");
        else
            reply = text_reply(mentions(messages, "[todo]") && !mentions(messages, "OP-2") ? "NUDGED-EARLY" : "OK");
        return platform_test::Reply {.status = 200, .headers = {}, .body = reply, .content_type = "text/event-stream"};
    });
    answer_generation_lookups(fake);
    auto journal = open_router_journal(dir.path());
    ASSERT_TRUE(journal.has_value());
    auto settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding("vendor/orchestrator")}});
    auto router = router_against(fake, settings, journal->writer);

    auto inputs = boot_inputs(dir.path(), settings, router, {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
    inputs.orchestrator_tools = std::make_shared<ListTools>();
    inputs.wall_clock = platform::WallClock([now] { return now->load(); });
    auto assembly = factory::assemble_production(std::move(inputs));
    auto& registry = assembly.factory.registry;
    auto orchestrator = registry->stand_up_orchestrator(project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();

    now->store(kStart + kMinute);
    EXPECT_EQ(ask(*registry, *orchestrator, "OP-1: look around"), "OK") << "nothing in the first ten minutes";
    now->store(kStart + 11 * kMinute);
    EXPECT_EQ(ask(*registry, *orchestrator, "OP-2: plan the work"), "OK") << "told of the missing list, it wrote one";
    now->store(kStart + 22 * kMinute);
    EXPECT_EQ(ask(*registry, *orchestrator, "OP-3: carry on"), "STALE-SEEN");

    auto reader = zerudur_events::reader::EventReader::open(
        zerudur_events::store::task_events_db_path(dir.path(), *factory::session_uuid_from_handle(*orchestrator)));
    ASSERT_TRUE(reader.has_value());
    const auto written = reader->latest_of_kind("todo.written");
    ASSERT_TRUE(written.has_value() && written->has_value());
    const auto& list = std::get<schema::TodoWritten>((*written)->payload.value);
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0].content, "tidy the notes");
}

} // namespace
} // namespace zerudur_runtime::e2e
