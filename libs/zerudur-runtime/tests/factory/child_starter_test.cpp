// Background subagents: the registry's two spawn calls over a real data folder and real task logs
// (children assembled by the test builders and run by the real session runner), and one spawn end
// to end, where a project Orchestrator assembled by the real builders calls `Agent` against a fake
// model provider and the child's answer comes back into the Orchestrator's conversation.
#include "session_fixture.h"

#include "zerudur_automode/deny_match/rule_set.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_runtime/factory/child_starter.h"
#include "zerudur_runtime/factory/engine_assembly.h"
#include "zerudur_runtime/factory/agent_factory.h"
#include "zerudur_runtime/factory/entry_points.h"
#include "zerudur_runtime/factory/ingress_items.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"

#include <nlohmann/json.hpp>

#include <future>

namespace zerudur_runtime::factory::test {
namespace {

using zerudur_events::ProjectId;
using zerudur_events::TaskId;

// Receives a child's final answer once.
class RecordingRoute final : public run::AnswerRoute {
public:
    void rehome_child_output(std::optional<std::string> final_answer, std::optional<std::string>,
                             std::optional<std::vector<std::string>>) override
    {
        m_answer.set_value(std::move(final_answer));
    }
    std::future<std::optional<std::string>> answer() { return m_answer.get_future(); }

private:
    std::promise<std::optional<std::string>> m_answer;
};

// A registry whose launcher runs children through the test builders, and parents that are nothing
// but live roster entries whose queues stay open for as long as the harness lives.
struct SpawnHarness {
    platform_test::TempDir dir;
    ProjectId project {zerudur_events::new_v7_uuid()};
    std::shared_ptr<TestBuilders> builders = std::make_shared<TestBuilders>();
    reg::OwnedRegistry registry;
    std::vector<core::ingress::SessionIngress> parent_queues;

    SpawnHarness()
    {
        auto launcher = std::make_shared<FactorySessionLauncher>(FactorySessionLauncher::Parts {
            .builders = builders,
            .services = std::make_shared<const SessionRunServices>(SessionRunServices {.blocking_pool = builders->pool}),
        });
        registry = reg::StandardCoordinatorRegistry::create(reg::RegistryInputs {
            .project_authority = std::make_shared<OneProject>(reg::ProjectEntry {.id = project, .name = "demo", .root = dir.path() / "project"}),
            .data_dir = dir.path(),
            .launcher = launcher,
        });
    }

    reg::SessionHandle add_parent(std::optional<ProjectId> parent_project, bool closed = false, std::uint8_t frozen = 0)
    {
        const TaskId task {zerudur_events::new_v7_uuid()};
        auto handle = make_session_handle("leader", task.value);
        auto [inbound, ingress] = core::ingress::SessionIngress::create();
        parent_queues.push_back(std::move(ingress));
        reg::SessionSummary summary;
        summary.name = "parent";
        summary.handle = handle;
        summary.project = parent_project;
        summary.frozen = frozen;
        summary.role = schema::AgentRole::Leader;
        registry->with_roster([&](reg::Roster& roster) {
            roster.live.emplace(handle, reg::LiveEntry {.working_folder = "/work/parent", .summary = summary, .inbound = std::move(inbound),
                                                        .inbound_closed = closed});
        });
        return handle;
    }

    std::expected<SubagentStandUp, SpawnError> assemble_child(const reg::SessionHandle& parent, std::optional<ProjectId> child_project,
                                                              std::string mission)
    {
        return assemble_child_session(ChildSessionRequest {
            .builders = builders,
            .data_dir = dir.path(),
            .parent_handle = parent,
            .parent_depth = 1,
            .role = AgentRole::Explorer,
            .mission = std::move(mission),
            .provenance = schema::PromptSource {schema::PromptSource::Agent {.handle = parent}},
            .project = child_project,
        });
    }

    std::size_t live_count()
    {
        return registry->with_roster([](const reg::Roster& roster) { return roster.live.size(); });
    }
};

// Single-threaded: each refusal is decided under the lock from the parent's state alone, and leaves
// the roster as it was. Only a parent that ended is refused by the second call too.
TEST(SubagentStandUp, AParentThatMayNotTakeWorkIsRefusedWithItsText)
{
    using Arrange = void (*)(reg::Roster&, const reg::SessionHandle&, const ProjectId&);
    struct Case {
        std::string_view name;
        bool in_project;
        bool closed;
        std::uint8_t frozen;
        Arrange arrange;
        std::optional<std::string_view> check_refusal;
        std::optional<std::string_view> spawn_refusal; // none: the second call is not exercised
    };
    const Arrange nothing = [](reg::Roster&, const reg::SessionHandle&, const ProjectId&) {};
    const Case cases[] = {
        {"queue closed", true, true, 0, nothing, reg::kSpawnParentNotLive, reg::kSpawnParentEnded},
        {"root parent with its queue closed", false, true, 0, nothing, reg::kSpawnParentNotLive, reg::kSpawnParentEnded},
        {"operator pause of the project", true, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle&, const ProjectId& project) {
             reg::record_pause(roster, reg::PauseScope::of_project(project));
         },
         reg::kSpawnScopePaused, std::nullopt},
        {"budget cap of the project", true, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle&, const ProjectId& project) {
             roster.holds[reg::PauseScope::of_project(project)] = reg::HoldRecord {.kind = reg::HoldKind::budget(reg::BudgetCap::Project)};
         },
         reg::kSpawnScopePaused, std::nullopt},
        {"maintenance of the project", true, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle&, const ProjectId& project) {
             roster.maintenance_holds[reg::PauseScope::of_project(project)]
                 = reg::HoldRecord {.kind = reg::HoldKind::maintenance(reg::MaintenanceOperation::BoxUpdate)};
         },
         reg::kSpawnScopePaused, std::nullopt},
        {"archived parent", true, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle& parent, const ProjectId&) { roster.archived.insert(parent); },
         reg::kSpawnScopePaused, std::nullopt},
        {"faulted project", true, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle&, const ProjectId& project) { roster.project_faults[project] = "disk full"; },
         reg::kSpawnProjectFaulted, std::nullopt},
        {"parent awaiting a ruling", true, false, 1, nothing, reg::kSpawnParentFrozen, std::nullopt},
        {"admitted project parent", true, false, 0, nothing, std::nullopt, std::nullopt},
        {"root parent with its own session paused", false, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle& parent, const ProjectId&) {
             reg::record_pause(roster, reg::PauseScope::of_session(parent));
         },
         reg::kSpawnScopePaused, std::nullopt},
        {"root parent under a global pause", false, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle&, const ProjectId&) { reg::record_pause(roster, reg::PauseScope::global()); },
         reg::kSpawnScopePaused, std::nullopt},
        {"root parent beside a paused project", false, false, 0,
         [](reg::Roster& roster, const reg::SessionHandle&, const ProjectId& project) {
             reg::record_pause(roster, reg::PauseScope::of_project(project));
         },
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnHarness harness;
        const auto parent_project = c.in_project ? std::optional {harness.project} : std::nullopt;
        const auto parent = harness.add_parent(parent_project, c.closed, c.frozen);
        harness.registry->with_roster([&](reg::Roster& roster) { c.arrange(roster, parent, harness.project); });

        auto checked = harness.registry->check_live_parent(parent);
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string> {checked.error()},
                  c.check_refusal ? std::optional<std::string> {*c.check_refusal} : std::nullopt);

        if (c.spawn_refusal) {
            auto child = harness.assemble_child(parent, parent_project, "Map the module.");
            ASSERT_TRUE(child.has_value()) << child.error().to_string();
            const auto child_handle = child->child_handle;
            auto spawned = harness.registry->spawn_background_subagent(std::move(child).value(), std::make_shared<RecordingRoute>());
            ASSERT_FALSE(spawned.has_value());
            EXPECT_EQ(spawned.error(), *c.spawn_refusal);
            EXPECT_EQ(harness.live_count(), 1u);
            EXPECT_FALSE(harness.registry->session_by_handle(child_handle).has_value());
        }
    }
}

// The parent's own queue thread plays no part; the child runs on its own session task, answers on
// its route, and leaves the roster when its run ends.
TEST(SubagentStandUp, TheChildRunsBeneathItsParentWithItsMissionAsItsOnlyInput)
{
    struct Case {
        std::string_view name;
        bool in_project;
    };
    const Case cases[] = {{"project parent", true}, {"root-assistant parent", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnHarness harness;
        const auto parent_project = c.in_project ? std::optional {harness.project} : std::nullopt;
        const auto parent = harness.add_parent(parent_project);
        ASSERT_TRUE(harness.registry->check_live_parent(parent).has_value());
        auto child = harness.assemble_child(parent, parent_project, "Map the module.");
        ASSERT_TRUE(child.has_value()) << child.error().to_string();
        const auto child_handle = child->child_handle;
        const auto child_task = child->task_id;
        auto changes = harness.registry->subscribe_changes();
        auto route = std::make_shared<RecordingRoute>();
        auto answer = route->answer();

        ASSERT_TRUE(harness.registry->spawn_background_subagent(std::move(child).value(), route).has_value());

        auto spawned = await_change(changes, [&](const auto& change) {
            const auto* added = std::get_if<reg::roster_change::Spawned>(&change);
            return added != nullptr && added->summary.handle == child_handle;
        });
        ASSERT_TRUE(spawned.has_value());
        const auto& summary = std::get<reg::roster_change::Spawned>(*spawned).summary;
        EXPECT_EQ(summary.name, schema::derive_agent_handle(child_handle));
        EXPECT_EQ(summary.parent, parent);
        EXPECT_EQ(summary.project, parent_project);
        EXPECT_EQ(summary.subagent, 1);
        EXPECT_EQ(summary.role, schema::AgentRole::Explorer);

        ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(answer.get(), std::optional<std::string> {"Ready when you are."});
        ASSERT_TRUE(await_change(changes, [&](const auto& change) {
                        const auto* ended = std::get_if<reg::roster_change::Ended>(&change);
                        const auto* dormant = std::get_if<reg::roster_change::WentDormant>(&change);
                        return (ended != nullptr && ended->handle == child_handle) || (dormant != nullptr && dormant->handle == child_handle);
                    }).has_value());

        // The mission is the one prompt the child received, right after its genesis.
        auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(harness.dir.path(), child_task));
        ASSERT_TRUE(reader.has_value());
        auto events = reader->all_events();
        ASSERT_TRUE(events.has_value());
        std::vector<std::string> prompts;
        for (const auto& event : *events) {
            if (const auto* prompt = std::get_if<schema::PromptReceived>(&event.payload.value))
                prompts.push_back(prompt->body);
        }
        EXPECT_EQ(prompts, std::vector<std::string> {"Map the module."});
        const auto kinds = log_kinds(harness.dir.path(), child_task);
        ASSERT_GE(kinds.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
                  (std::vector<std::string> {"run.started", "session.scope", "prompt.received"}));
    }
}

// A registry stand-in whose two answers are scripted.
class ScriptedSpawner final : public reg::SubagentSpawner {
public:
    std::expected<void, std::string> check = {};
    std::expected<void, std::string> spawn = {};
    std::expected<void, std::string> check_live_parent(std::string_view) override { return check; }
    // The session token of the last child registered.
    std::optional<platform::CancellationToken> child_token {};
    std::expected<void, std::string> spawn_background_subagent(SubagentStandUp standup, std::shared_ptr<run::AnswerRoute>) override
    {
        child_token = standup.session_token;
        return spawn;
    }
};

std::size_t task_folders(const std::filesystem::path& base)
{
    std::size_t folders = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base))
        folders += entry.is_directory() && entry.path().filename().string().starts_with("task-") ? 1 : 0;
    return folders;
}

// Every way the starter refuses reaches the `Agent` tool as the spawn error's text, and no refusal
// leaves a child's folder behind, not even one refused after its log was made.
TEST(ChildStarter, RefusalsBecomeSpawnFailuresAndLeaveNoChildFolder)
{
    enum class Wiring : std::uint8_t { None, Bound };
    struct Case {
        std::string_view name;
        Wiring wiring;
        std::expected<void, std::string> check;
        std::expected<void, std::string> spawn;
        std::uint8_t parent_depth;
        std::string failure;
        std::size_t builds;
    };
    const Case cases[] = {
        {"no registry wired", Wiring::None, {}, {}, 1, SpawnError::mechanism(std::string(kNoSubagentHostWired)).to_string(), 0},
        {"parent refused before assembly", Wiring::Bound, std::unexpected(std::string(reg::kSpawnScopePaused)), {}, 1,
         "spawn mechanism failed: " + std::string(reg::kSpawnScopePaused), 0},
        {"parent at the depth limit", Wiring::Bound, {}, {}, 3, SpawnError::depth_limit(3).to_string(), 0},
        {"parent gone before registration", Wiring::Bound, {}, std::unexpected(std::string(reg::kSpawnParentEnded)), 1,
         "spawn mechanism failed: " + std::string(reg::kSpawnParentEnded), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        auto builders = std::make_shared<TestBuilders>();
        auto spawner = std::make_shared<ScriptedSpawner>();
        spawner->check = c.check;
        spawner->spawn = c.spawn;
        auto starter = std::make_shared<StandardChildStarter>(
            std::make_shared<const SessionRunServices>(SessionRunServices {.blocking_pool = builders->pool}));
        if (c.wiring == Wiring::Bound) {
            starter->bind_builders(builders);
            starter->bind_spawner(spawner);
        }

        const TaskId parent_task {zerudur_events::new_v7_uuid()};
        const auto parent_dir = zerudur_events::store::task_log_dir(dir.path(), parent_task);
        std::filesystem::create_directories(parent_dir);
        auto parent_log = zerudur_events::writer::EventLog::open(zerudur_events::store::task_events_db_path(dir.path(), parent_task),
                                                                 zerudur_events::store::LogScope::task(parent_task));
        ASSERT_TRUE(parent_log.has_value()) << parent_log.error().to_string();
        const auto parent_handle = make_session_handle("leader", parent_task.value);
        const SubagentHost parent(parent_dir.string(), parent_handle, parent_log->writer, AgentFactory::create(AgentFactoryRequest {.base_dir = dir.path()}),
                                  SenderRole::Leader, c.parent_depth, starter);
        auto completion = std::make_shared<SubagentNoticePath>(std::make_shared<const BackgroundSubagentNotifier>(parent_handle, NoticeRoute {}));

        auto started = starter->start_child(parent, vaziror_ururu::collab::SpawnRequest {.role = AgentRole::Explorer, .mission = "Map it."}, std::nullopt,
                                            completion, platform::CancellationToken {});
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().text, c.failure);
        EXPECT_EQ(builders->builds().size(), c.builds);
        EXPECT_EQ(task_folders(dir.path()), 1u) << "only the parent's folder remains";
    }
}

// The child obeys the `Agent` call's token: cancelling the call stops the child's run, and a call
// already cancelled starts no child at all.
TEST(ChildStarter, TheAgentCallsCancellationStopsItsChild)
{
    platform_test::TempDir dir;
    auto builders = std::make_shared<TestBuilders>();
    auto spawner = std::make_shared<ScriptedSpawner>();
    auto starter = std::make_shared<StandardChildStarter>(std::make_shared<const SessionRunServices>(SessionRunServices {.blocking_pool = builders->pool}));
    starter->bind_builders(builders);
    starter->bind_spawner(spawner);

    const TaskId parent_task {zerudur_events::new_v7_uuid()};
    const auto parent_dir = zerudur_events::store::task_log_dir(dir.path(), parent_task);
    std::filesystem::create_directories(parent_dir);
    auto parent_log = zerudur_events::writer::EventLog::open(zerudur_events::store::task_events_db_path(dir.path(), parent_task),
                                                             zerudur_events::store::LogScope::task(parent_task));
    ASSERT_TRUE(parent_log.has_value()) << parent_log.error().to_string();
    const auto parent_handle = make_session_handle("leader", parent_task.value);
    const SubagentHost parent(parent_dir.string(), parent_handle, parent_log->writer, AgentFactory::create(AgentFactoryRequest {.base_dir = dir.path()}),
                              SenderRole::Leader, 1, starter);
    auto completion = std::make_shared<SubagentNoticePath>(std::make_shared<const BackgroundSubagentNotifier>(parent_handle, NoticeRoute {}));

    const platform::CancellationToken call;
    auto started = starter->start_child(parent, vaziror_ururu::collab::SpawnRequest {.role = AgentRole::Explorer, .mission = "Map it."},
                                        std::string("surveyor"), completion, call);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    ASSERT_TRUE(spawner->child_token.has_value());
    EXPECT_FALSE(spawner->child_token->is_cancelled());
    call.cancel();
    EXPECT_TRUE(spawner->child_token->is_cancelled());

    spawner->child_token.reset();
    auto refused = starter->start_child(parent, vaziror_ururu::collab::SpawnRequest {.role = AgentRole::Explorer, .mission = "Map it."},
                                        std::nullopt, completion, call);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "spawn mechanism failed: the Agent call was cancelled before its subagent could start");
    EXPECT_FALSE(spawner->child_token.has_value());
    EXPECT_EQ(builders->builds().size(), 1u);
}

// ---- End to end through the real builders and a fake provider.

std::string sse(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::string tool_call_reply(std::string_view id, std::string_view name, const nlohmann::json& arguments)
{
    std::string body;
    body += sse({{"id", "gen-" + std::string(id)},
                 {"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}}}}}}}}}});
    body += sse({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}},
                 {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}}}});
    body += "data: [DONE]\n\n";
    return body;
}

std::string text_reply(std::string_view text)
{
    std::string body;
    body += sse({{"id", "gen-text"}, {"choices", {{{"delta", {{"content", text}}}}}}});
    body += sse({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
                 {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}}}});
    body += "data: [DONE]\n\n";
    return body;
}

std::string content_text(const nlohmann::json& message)
{
    if (!message.contains("content"))
        return {};
    const auto& content = message["content"];
    if (content.is_string())
        return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
        for (const auto& part : content) {
            if (part.contains("text") && part["text"].is_string())
                text += part["text"].get<std::string>();
        }
    }
    return text;
}

constexpr std::string_view kMission = "MISSION: count the source files under src/ and report the number.";
constexpr std::string_view kChildAnswer = "There are 42 source files under src/.";

// The Orchestrator's model asks for one `Agent` call, then waits; the explorer's model answers the
// mission; the Orchestrator's next request must carry the child's completion notice.
TEST(ChildStarter, AnAgentCallStartsAChildWhoseAnswerReachesTheParentsConversation)
{
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex seen_mutex;
    std::promise<std::string> acknowledgement;
    std::promise<std::string> notice;
    bool acknowledged = false;
    bool noticed = false;
    fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body);
        std::optional<std::string> mission, completion, tool_result;
        for (const auto& message : body["messages"]) {
            const auto text = content_text(message);
            if (message["role"] == "user" && text.find(kMission) != std::string::npos)
                mission = text;
            if (message["role"] == "user" && text.find("Background subagent `") != std::string::npos)
                completion = text;
            if (message["role"] == "tool")
                tool_result = text;
        }
        auto reply = [](std::string body_text) {
            return platform_test::Reply {.status = 200, .headers = {}, .body = std::move(body_text), .content_type = "text/event-stream"};
        };
        std::lock_guard lock(seen_mutex);
        if (mission)
            return reply(text_reply(kChildAnswer));
        if (completion) {
            if (!std::exchange(noticed, true))
                notice.set_value(*completion);
            return reply(text_reply("Noted the explorer's count."));
        }
        if (tool_result) {
            if (!std::exchange(acknowledged, true))
                acknowledgement.set_value(*tool_result);
            return reply(text_reply("Waiting for the explorer."));
        }
        return reply(tool_call_reply("call_agent", "Agent", {{"agent_type", "explorer"}, {"prompt", kMission}}));
    });
    fake.server.answer("GET", "/api/v1/generation",
                       platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})", .content_type = "application/json"});

    platform_test::TempDir dir;
    const auto data = dir.path() / "data";
    const auto root = dir.path() / "project";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(zerudur_events::store::global_log_path(data).parent_path());
    auto journal = zerudur_events::writer::EventLog::open(zerudur_events::store::global_log_path(data), zerudur_events::store::LogScope::global());
    ASSERT_TRUE(journal.has_value()) << journal.error().to_string();
    auto router_config = zerudur_router::router::RouterConfig {
        .settings = zerudur_router::test::settings_with({{redozuv_ivadidad::ModelRole::Orchestrator, zerudur_router::test::openrouter_binding("vendor/lead")},
                                                          {redozuv_ivadidad::ModelRole::Explorer, zerudur_router::test::openrouter_binding("vendor/scout")}}),
        .journal_writer = journal->writer,
    };
    router_config.api_base_url = fake.server.url("");
    router_config.openrouter_key = redozuv_ivadidad::SecretString::copy_of("sk-test-key");
    router_config.client_options.ca_bundle_path = fake.server.ca_bundle_path();
    auto router = zerudur_router::test::make_router(std::move(router_config));
    ASSERT_TRUE(router);

    auto rules = zerudur_automode::deny_match::RuleSet {};
    rules.mode = redozuv_ivadidad::PermissionMode::AcceptAll;
    const ProjectId project {zerudur_events::new_v7_uuid()};
    auto pool = std::make_shared<platform::BlockingPool>("child-starter-test", 2);
    StandardBuilderParts parts;
    parts.shared.base_dir = data;
    parts.shared.home_directory = "/home/op";
    parts.router = router;
    parts.rule_source = std::make_shared<const RuleSourceOf>(std::move(rules));
    parts.prompts = std::make_shared<const TestPrompts>();
    auto wired = wire_session_factory(
        reg::RegistryInputs {
            .project_authority = std::make_shared<OneProject>(reg::ProjectEntry {.id = project, .name = "demo", .root = root}),
            .data_dir = data,
        },
        std::move(parts),
        FactorySessionLauncher::Parts {
            .services = std::make_shared<const SessionRunServices>(SessionRunServices {.blocking_pool = pool}),
            .orchestrator_tools = std::make_shared<ReadyTools>(),
        });
    auto changes = wired.registry->subscribe_changes();

    auto parent = wired.registry->stand_up_orchestrator(project);
    ASSERT_TRUE(parent.has_value()) << parent.error().to_string();
    auto delivered = wired.registry
                         ->deliver_operator_message(*parent, make_ingress_message(schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                                                                  "How many source files are there?"))
                         .get();
    ASSERT_TRUE(delivered.has_value());

    auto acknowledged_text = acknowledgement.get_future();
    ASSERT_EQ(acknowledged_text.wait_for(60s), std::future_status::ready) << "the Orchestrator never got the Agent call's result";
    const auto ack = acknowledged_text.get();
    const auto started = ack.find("Subagent `explorer` started (task ");
    ASSERT_NE(started, std::string::npos) << ack;
    const auto child_task = ack.substr(started + std::string_view("Subagent `explorer` started (task ").size(), 36);

    auto completion = notice.get_future();
    ASSERT_EQ(completion.wait_for(60s), std::future_status::ready) << "the child's answer never reached the Orchestrator";
    const auto text = completion.get();
    EXPECT_NE(text.find(child_task), std::string::npos) << text;
    EXPECT_NE(text.find("completed"), std::string::npos) << text;

    // The answer itself lives in the parent's offload store, under the reference the notice names.
    const auto ref_at = text.find("blake3-");
    ASSERT_NE(ref_at, std::string::npos) << text;
    const auto parent_task = session_uuid_from_handle(*parent);
    ASSERT_TRUE(parent_task.has_value());
    auto stored = zerudur_events::offload::read_offload_blob(zerudur_events::store::task_log_dir(data, *parent_task), text.substr(ref_at, 71));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored->data()), stored->size()), kChildAnswer);

    // The child stood up beneath the Orchestrator, in its project.
    auto spawned = await_change(changes, [&](const auto& change) {
        const auto* added = std::get_if<reg::roster_change::Spawned>(&change);
        return added != nullptr && added->summary.subagent == 1;
    });
    ASSERT_TRUE(spawned.has_value());
    const auto& summary = std::get<reg::roster_change::Spawned>(*spawned).summary;
    EXPECT_EQ(summary.parent, *parent);
    EXPECT_EQ(summary.project, project);
    EXPECT_NE(summary.handle.find(child_task), std::string::npos);
}

// A resumed child gets the route a fresh child gets, rebuilt from its handle: its answer lands in the
// parent's offload store. A handle that names no task gets no route.
TEST(RegistryCompletionRoutes, ARouteIsRebuiltFromTheChildsHandle)
{
    platform_test::TempDir dir;
    const auto parent_dir = dir.path() / "parent";
    std::filesystem::create_directories(parent_dir);
    RegistryCompletionRoutes routes {reg::RegistryRef {}};

    EXPECT_EQ(routes.route_to_parent("not-a-session", "orchestrator-parent", parent_dir), nullptr);

    const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    auto route = routes.route_to_parent("explorer-" + task.to_string(), "orchestrator-parent", parent_dir);
    ASSERT_NE(route, nullptr);
    // With the registry gone the notice has nowhere to go; the answer is still kept for the parent.
    route->rehome_child_output(std::string(kChildAnswer), std::nullopt, std::nullopt);
    std::size_t blobs = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(parent_dir))
        blobs += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(blobs, 1u);
}

} // namespace
} // namespace zerudur_runtime::factory::test
