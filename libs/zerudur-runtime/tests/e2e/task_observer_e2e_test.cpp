// Two projects' Orchestrators, through the production assembly, against the fake OpenRouter over TLS:
// what each streams reaches its group's observer hub (made with its project's services) and, on the
// feeder's clock, a trajectory window the coordinator's observer driver is handed. An observer's nudge
// is recorded as a verdict, held in the hub and read by its target at its next turn boundary, with the
// fixed prefix and disclaimer; a second nudge in the same window, and a nudge to a session outside the
// group, are refused. The feeder's clock is the test's: nothing here sleeps for time to pass.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_runtime/task_observer/hub.h"
#include "zerudur_runtime/task_observer/nudger.h"

#include "../task_observer/observer_fixture.h"
#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace zerudur_runtime::e2e {
namespace {

namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
namespace obs = zerudur_runtime::task_observer;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

constexpr std::string_view kModel = "vendor/orchestrator";

// A reply streamed in several content chunks, so the hub sees them one by one.
std::string chunked_reply(const std::vector<std::string>& chunks)
{
    std::string body;
    for (const auto& chunk : chunks)
        body += sse({{"id", "gen-chunked"}, {"choices", {{{"delta", {{"content", chunk}}}}}}});
    body += sse({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
                 {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 10}}}});
    body += "data: [DONE]\n\n";
    return body;
}

struct Projects {
    platform_test::TempDir dir;
    zerudur_events::ProjectId alpha {zerudur_events::new_v7_uuid()};
    zerudur_events::ProjectId beta {zerudur_events::new_v7_uuid()};
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex mutex;
    std::vector<nlohmann::json> bodies;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<obs::test::ManualFeederClock> clock = std::make_shared<obs::test::ManualFeederClock>();
    std::shared_ptr<obs::test::RecordingDriver> driver = std::make_shared<obs::test::RecordingDriver>();

    Projects()
    {
        std::filesystem::create_directories(dir.path() / "alpha");
        std::filesystem::create_directories(dir.path() / "beta");
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
            std::lock_guard lock(mutex);
            bodies.push_back(body);
            std::string reply;
            if (mentions(messages, "ALPHA-2"))
                reply = text_reply("ACK-2");
            else if (mentions(messages, "ALPHA-1"))
                reply = chunked_reply({"alpha one, ", "alpha two, ", "alpha three"});
            else
                reply = chunked_reply({"beta one, ", "beta two"});
            return platform_test::Reply {.status = 200, .headers = {}, .body = reply, .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);
        journal = open_router_journal(dir.path());
    }

    factory::ProductionAssembly boot()
    {
        auto settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding(std::string(kModel))}});
        auto inputs = boot_inputs(dir.path(), settings, router_against(fake, settings, journal->writer),
                                  {reg::ProjectEntry {.id = alpha, .name = "alpha", .root = dir.path() / "alpha"},
                                   reg::ProjectEntry {.id = beta, .name = "beta", .root = dir.path() / "beta"}});
        inputs.observer_driver = driver;
        inputs.observer_feeder_clock = clock;
        return factory::assemble_production(std::move(inputs));
    }

    std::filesystem::path log_of(const std::string& handle) const
    {
        return zerudur_events::store::task_events_db_path(dir.path(), *factory::session_uuid_from_handle(handle));
    }
    std::vector<nlohmann::json> sent()
    {
        std::lock_guard lock(mutex);
        return bodies;
    }
};

std::shared_ptr<obs::ObserverHubRegistry> hubs_of(reg::StandardCoordinatorRegistry& registry, const zerudur_events::ProjectId& project)
{
    return registry.with_roster([&](reg::Roster& roster) { return registry.services_for_project(roster, project)->observer_hubs; });
}

TEST(TaskObserverEndToEnd, StreamedTextReachesWindowsAndANudgeIsReadAtTheNextBoundary)
{
    Projects projects;
    std::optional<factory::ProductionAssembly> assembly = projects.boot();
    auto& registry = assembly->factory.registry;

    auto alpha = registry->stand_up_orchestrator(projects.alpha);
    ASSERT_TRUE(alpha.has_value()) << alpha.error().to_string();
    auto beta = registry->stand_up_orchestrator(projects.beta);
    ASSERT_TRUE(beta.has_value()) << beta.error().to_string();
    ASSERT_EQ(ask(*registry, *alpha, "ALPHA-1: report"), "alpha one, alpha two, alpha three");
    ASSERT_EQ(ask(*registry, *beta, "BETA-1: report"), "beta one, beta two");

    // Each project's hubs hold its Orchestrator's group; the feeder's 30 seconds pass on its clock and
    // each window carries its session's text in the order it streamed.
    auto alpha_hubs = hubs_of(*registry, projects.alpha);
    ASSERT_NE(alpha_hubs, nullptr);
    ASSERT_NE(alpha_hubs->live_hub(*alpha), nullptr);
    EXPECT_EQ(hubs_of(*registry, projects.beta)->live_hub(*alpha), nullptr) << "a group lives in its own project's hubs";
    projects.clock->advance(30s);
    ASSERT_TRUE(eventually([&] { return projects.driver->seen().size() == 2; }));
    for (const auto& [anchor, window] : projects.driver->seen()) {
        SCOPED_TRACE(anchor);
        ASSERT_TRUE(anchor == *alpha || anchor == *beta);
        EXPECT_TRUE(window.starts_with("Live trajectory window — in-progress output from watched sessions since your last observation"));
        EXPECT_NE(window.find("=== " + obs::session_display_name(anchor) + " — GROUP ANCHOR ===\nhandle: " + anchor), std::string::npos);
        const std::string text = anchor == *alpha ? "\ntext:\nalpha one, alpha two, alpha three\n" : "\ntext:\nbeta one, beta two\n";
        EXPECT_NE(window.find(text), std::string::npos) << window;
    }

    // The observer's nudge: its verdict on its own log, held for the target; a second one in the window
    // and one to a session of another group are refused.
    const zerudur_events::TaskId observer_task {zerudur_events::new_v7_uuid()};
    const auto observer_log_path = zerudur_events::store::task_events_db_path(projects.dir.path(), observer_task);
    std::filesystem::create_directories(observer_log_path.parent_path());
    auto observer_log = zerudur_events::writer::EventLog::open(observer_log_path, zerudur_events::store::LogScope::task(observer_task));
    ASSERT_TRUE(observer_log.has_value());
    const obs::ObserverContext context {.collaboration = *alpha, .actor_id = "agent:observer:worker", .hubs = alpha_hubs, .writer = observer_log->writer};
    const auto nudge = [&](std::string target) {
        return obs::deliver_observer_nudge(obs::NudgeRequest {.reason = "it keeps restating the plan",
                                                              .body = "you have reported three times; act on the plan",
                                                              .target = std::move(target),
                                                              .interrupt = false,
                                                              .kind = schema::ObserverVerdictKind::ApproachChurn},
                                           context);
    };
    ASSERT_EQ(nudge(*alpha), obs::NudgeAnswer {obs::nudge_answer::Queued {}});
    EXPECT_TRUE(std::get<obs::nudge_answer::NotQueued>(nudge(*alpha)).text.starts_with("you already nudged `" + *alpha + "`"));
    EXPECT_TRUE(std::get<obs::nudge_answer::NotQueued>(nudge(*beta)).text.starts_with("`" + *beta + "` is not a watched session"));

    // Alpha's next turn reads the nudge with its input: the prefix, the body, the disclaimer; its log
    // records the delivery against the verdict.
    ASSERT_EQ(ask(*registry, *alpha, "ALPHA-2: next"), "ACK-2");
    const auto bodies = projects.sent();
    const std::string delivered = "[observer · approach-churn] you have reported three times; act on the plan\n\n" + std::string(obs::kNudgeDisclaimer);
    ASSERT_FALSE(bodies.empty());
    const auto messages = bodies.back().value("messages", nlohmann::json::array());
    EXPECT_TRUE(std::ranges::any_of(messages, [&](const nlohmann::json& message) {
        return message.value("role", "") == "user" && message.value("content", nlohmann::json()) == delivered;
    })) << messages.dump();
    auto alpha_log = zerudur_events::reader::EventReader::open(projects.log_of(*alpha));
    ASSERT_TRUE(alpha_log.has_value());
    auto observer_reader = zerudur_events::reader::EventReader::open(observer_log_path);
    const auto verdicts = observer_reader->of_kind_up_to("observer.verdict", INT64_MAX, 10).value();
    ASSERT_EQ(verdicts.size(), 3u) << "every nudge is recorded, refused or not";
    const auto deliveries = alpha_log->of_kind_up_to("observer.nudge.delivered", INT64_MAX, 10).value();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(std::get<schema::ObserverNudgeDelivered>(deliveries[0].payload.value),
              (schema::ObserverNudgeDelivered {.target = *alpha, .origin_seqs = {verdicts.back().seq}}));
    EXPECT_FALSE(alpha_hubs->live_hub(*alpha)->take_nudge(*alpha).has_value()) << "delivered once";
}

} // namespace
} // namespace zerudur_runtime::e2e
