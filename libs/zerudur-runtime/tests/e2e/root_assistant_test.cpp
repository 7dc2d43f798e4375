// The root assistant's session end to end, through the production assembly: a Tav session is
// assembled over a conversation log in a temporary data folder (the real embedded `tav.md`, the real
// gate over the root assistant's policy, the real router against the fake OpenRouter over TLS), run
// by the runtime's session runner, registered with the registry as the canonical conversation,
// answers the operator, and is stopped mid-answer by the operator's stop. A second boot over a log a
// crash left between the operator's message and the answer answers that message once.
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/embedded_role_prompts.h"
#include "zerudur_runtime/factory/session_handle.h"

#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zerudur_runtime::e2e {
namespace {

namespace core = zerudur_core;
namespace schema = zerudur_events::schema;
using redozuv_ivadidad::ModelRole;

// One of Tav's own tools, as the conversation run hands them in.
class ListProjectsStandIn final : public vaziror_ururu::Tool {
public:
    std::string_view name() const override { return "ListProjects"; }
    std::string_view description() const override { return "Lists the operator's projects."; }
    const nlohmann::json& input_schema() const override { return m_schema; }
    vaziror_ururu::ToolResult execute(const nlohmann::json&, const vaziror_ururu::ToolContext&, const platform::CancellationToken&) const override
    {
        return vaziror_ururu::ToolOutput::plain("no projects");
    }

private:
    nlohmann::json m_schema = {{"type", "object"}};
};

struct Boot {
    factory::ProductionAssembly assembly;
};

// The host's boot over `data_dir`, with the real prompt tree and Tav bound to the fake's model.
Boot boot(const std::filesystem::path& data_dir, const std::filesystem::path& home, const zerudur_router::test::FakeOpenRouter& fake,
          zerudur_events::writer::EventWriterHandle journal)
{
    const auto settings = accept_all_settings({{ModelRole::Tav, zerudur_router::test::openrouter_binding("vendor/tav")}},
                                              redozuv_ivadidad::PermissionMode::RulesOnly);
    auto inputs = boot_inputs(data_dir, settings, router_against(fake, settings, std::move(journal)), {});
    auto prompts = factory::EmbeddedRolePrompts::create();
    EXPECT_TRUE(prompts.has_value());
    if (prompts)
        inputs.prompts = *prompts;
    inputs.home_directory = home.string();
    return Boot {factory::assemble_production(std::move(inputs))};
}

// The conversation run's part for one Tav session: its queue, its task over the runtime's session
// runner, and its registration as the canonical conversation.
factory::SessionHandle start_tav(Boot& boot, factory::ReadySession ready, const zerudur_events::TaskId& task, core::run::RunStart start)
{
    auto& registry = boot.assembly.factory.registry;
    const auto handle = ready.session.components.session_handle;
    auto [inbound, ingress] = core::ingress::SessionIngress::create();
    auto shared = ingress.shared();
    auto ingress_token = ingress.clone_token_a();
    auto park_token = ingress.clone_token_b();
    auto stop_switch = ingress.stop();
    platform::CancellationToken session_token;
    auto run_task = factory::run_session_task(factory::SessionRunInput {
        .session = std::move(ready.session),
        .jobs = std::move(ready.jobs),
        .run_start = std::move(start),
        .ingress = std::move(ingress),
        .task_id = task,
        .services = std::make_shared<const factory::SessionRunServices>(factory::SessionRunServices {.blocking_pool = boot.assembly.blocking_pool}),
        .label = "Tav",
        .registry = registry.ref(),
        .handle = handle,
        .session_token = session_token,
    });
    registry->register_live_session(registry::RootSessionRegistration {
        .handle = handle,
        .inbound = std::move(inbound),
        .session_token = std::move(session_token),
        .ingress_token = std::move(ingress_token),
        .park_token = std::move(park_token),
        .stop_switch = std::move(stop_switch),
        .ingress_shared = std::move(shared),
        .conversation = registry::RootConversation::Canonical,
        .run_task = std::move(run_task),
    });
    return handle;
}

core::ingress::IngressItem operator_message(std::string text, std::optional<platform::OneshotSender<core::ingress::IngressReply>> reply)
{
    auto item = core::ingress::make_item(core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                         std::move(text));
    if (reply)
        item.reply = std::move(*reply);
    return item;
}

std::vector<std::string> kinds_of(const std::filesystem::path& log_path)
{
    std::vector<std::string> kinds;
    auto reader = zerudur_events::reader::EventReader::open(log_path);
    if (!reader)
        return kinds;
    auto events = reader->all_events();
    if (events)
        for (const auto& event : *events)
            kinds.push_back(event.kind);
    return kinds;
}

std::size_t count_of(const std::vector<std::string>& kinds, std::string_view kind) { return std::ranges::count(kinds, kind); }

TEST(RootAssistant, ATavSessionIsRegisteredAnswersTheOperatorAndStopsOnTheOperatorsStop)
{
    platform_test::TempDir dir;
    const auto data_dir = dir.path() / "data";
    std::filesystem::create_directories(data_dir);
    auto journal = open_router_journal(dir.path());
    ASSERT_TRUE(journal);

    // The first request is answered at once; the second blocks until the test lets it go.
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::size_t served = 0;
    std::vector<nlohmann::json> bodies;
    fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest& request) {
        std::unique_lock lock(mutex);
        bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
        if (served++ == 0)
            return platform_test::Reply {.status = 200, .headers = {}, .body = text_reply("Hello from Tav."), .content_type = "text/event-stream"};
        released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        return platform_test::Reply {.status = 200, .headers = {}, .body = text_reply("too late"), .content_type = "text/event-stream"};
    });
    answer_generation_lookups(fake);

    auto tav = boot(data_dir, dir.path(), fake, journal->writer);
    auto& registry = tav.assembly.factory.registry;
    const zerudur_events::TaskId conversation {zerudur_events::new_v7_uuid()};
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> own_tools {std::make_shared<ListProjectsStandIn>()};
    auto ready = tav.assembly.factory.builders->assemble_root_assistant(
        factory::RootAssistantOrder {.task = conversation, .start_mode = registry::StartMode::NewSession, .own_tools = std::move(own_tools)});
    ASSERT_TRUE(ready.has_value()) << ready.error().to_string();
    const auto log_path = zerudur_events::store::task_events_db_path(data_dir, conversation);
    EXPECT_EQ(ready->session.components.session_handle, factory::tav_session_handle(conversation));
    EXPECT_EQ(kinds_of(log_path), (std::vector<std::string> {"run.started", "session.scope"}));

    const auto handle = start_tav(tav, std::move(*ready), conversation, core::run::RunStart {core::run::RunStart::Standup {}});
    EXPECT_EQ(registry->root_session_handle(), handle);
    EXPECT_EQ(registry->session_state(handle), registry::SessionState::Live);
    EXPECT_EQ(registry->session_by_handle(handle)->name, "Tav");

    // The operator's message is answered.
    {
        auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
        auto delivered = registry->deliver_operator_message(handle, operator_message("Hello, Tav.", std::move(reply))).get();
        ASSERT_TRUE(delivered.has_value()) << delivered.error().to_string();
        auto answer = answered.recv_until(platform::Deadline::after(std::chrono::seconds(60)), {});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, core::ingress::IngressReply("Hello from Tav."));
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(bodies.size(), 1u);
        const auto& body = bodies.front();
        ASSERT_TRUE(body.is_object());
        const std::string system_text = body["messages"][0]["content"].is_string() ? body["messages"][0]["content"].get<std::string>() : body["messages"][0]["content"].dump();
        auto prompts = factory::EmbeddedRolePrompts::create();
        ASSERT_TRUE(prompts.has_value());
        const auto tav_text = (*prompts)->tav_system_prompt();
        const auto opening = tav_text.substr(0, tav_text.find('\n'));
        EXPECT_NE(system_text.find(opening), std::string::npos) << "the request carries tav.md";
        EXPECT_EQ(system_text.find("{home-context}"), std::string::npos) << "placeholders are filled";
        std::vector<std::string> offered;
        for (const auto& tool : body["tools"])
            offered.push_back(tool["function"]["name"].get<std::string>());
        for (const auto* expected : {"Read", "Write", "Edit", "Bash", "AskUserQuestion", "ListProjects"})
            EXPECT_NE(std::ranges::find(offered, expected), offered.end()) << expected;
    }

    // The operator's stop ends the turn in progress: its waiter hears so and the session stays live.
    auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
    auto delivered = registry->deliver_operator_message(handle, operator_message("Write me a long essay.", std::move(reply))).get();
    ASSERT_TRUE(delivered.has_value()) << delivered.error().to_string();
    const auto until = platform::Deadline::after(std::chrono::seconds(30));
    while (fake.requests_to("/api/v1/chat/completions") < 2u) {
        if (until.has_passed())
            FAIL() << "the second model call never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(registry->stop_session(handle).has_value());
    auto answer = answered.recv_until(platform::Deadline::after(std::chrono::seconds(30)), {});
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, core::ingress::IngressReply(std::unexpected(std::string("stopped by the operator"))));
    EXPECT_EQ(registry->session_state(handle), registry::SessionState::Live);

    // A stop for a session that is not live changes nothing.
    const auto unknown = factory::tav_session_handle(zerudur_events::TaskId {zerudur_events::new_v7_uuid()});
    auto refused = registry->stop_session(unknown);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, registry::RegistryErrorKind::NoSuchSession);
    EXPECT_EQ(registry->session_state(unknown), registry::SessionState::Unknown);
}

TEST(RootAssistant, ARestartAfterACrashBetweenTheMessageAndItsAnswerAnswersTheMessageOnce)
{
    platform_test::TempDir dir;
    const auto data_dir = dir.path() / "data";
    std::filesystem::create_directories(data_dir);
    auto journal = open_router_journal(dir.path());
    ASSERT_TRUE(journal);
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex mutex;
    std::vector<nlohmann::json> bodies;
    fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
        return platform_test::Reply {.status = 200, .headers = {}, .body = text_reply("Here is your answer."), .content_type = "text/event-stream"};
    });
    answer_generation_lookups(fake);
    const zerudur_events::TaskId conversation {zerudur_events::new_v7_uuid()};
    const auto log_path = zerudur_events::store::task_events_db_path(data_dir, conversation);

    // The first boot: the conversation's log with its genesis, the operator's message, and the model
    // call the crash cut short. Nothing answers it before the process goes.
    {
        auto first = boot(data_dir, dir.path(), fake, journal->writer);
        auto ready = first.assembly.factory.builders->assemble_root_assistant(
            factory::RootAssistantOrder {.task = conversation, .start_mode = registry::StartMode::NewSession});
        ASSERT_TRUE(ready.has_value()) << ready.error().to_string();
        auto& writer = ready->session.components.writer;
        ASSERT_TRUE(writer.append(schema::PromptReceived {.source = schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                                          .body = "What changed overnight?",
                                                          .client_refs = {},
                                                          .sent_at_epoch_micros = std::nullopt},
                                  "operator:desktop")
                        .has_value());
        schema::LlmCallStarted started;
        started.call_id = "interrupted";
        started.model = "vendor/tav";
        ASSERT_TRUE(writer.append(std::move(started), ready->session.components.actor_id).has_value());
    }

    // The next boot resumes the conversation and answers the message, once.
    auto second = boot(data_dir, dir.path(), fake, journal->writer);
    auto ready = second.assembly.factory.builders->assemble_root_assistant(factory::RootAssistantOrder {.task = conversation});
    ASSERT_TRUE(ready.has_value()) << ready.error().to_string();
    start_tav(second, std::move(*ready), conversation, core::run::RunStart {core::run::RunStart::Resume {}});
    const auto until = platform::Deadline::after(std::chrono::seconds(60));
    while (count_of(kinds_of(log_path), "assistant.text.appended") == 0) {
        if (until.has_passed())
            FAIL() << "the interrupted message was never answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Give a second, wrong answer the time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto kinds = kinds_of(log_path);
    EXPECT_EQ(count_of(kinds, "run.started"), 1u);
    EXPECT_EQ(count_of(kinds, "session.scope"), 1u);
    EXPECT_EQ(count_of(kinds, "prompt.received"), 1u);
    EXPECT_EQ(count_of(kinds, "assistant.text.appended"), 1u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies.front()["messages"].back()["content"].dump().find("What changed overnight?") != std::string::npos, true);
}

} // namespace
} // namespace zerudur_runtime::e2e
