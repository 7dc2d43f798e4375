// The group observer through the production assembly, with the registry's own observer driver and
// the fake OpenRouter over TLS: a fresh Orchestrator births its observer beneath it; what the
// Orchestrator streams reaches its group's hub and, on the feeder's clock, becomes a trajectory
// window the driver hands the observer as an observation turn. The observer nudges the Orchestrator
// (its verdict on its own log), a second nudge in the same window is refused, the Orchestrator reads
// the nudge at its next boundary, and every fifth observation opens with the context-reset notice.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/observer_driver.h"
#include "zerudur_runtime/registry/registry.h"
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

constexpr std::string_view kOrchestratorModel = "vendor/orchestrator";
constexpr std::string_view kObserverModel = "vendor/observer";
constexpr std::string_view kResetOpening = "Your working context was just cleared";

std::size_t tool_results(const nlohmann::json& messages)
{
    return static_cast<std::size_t>(std::ranges::count_if(messages, [](const nlohmann::json& message) { return message.value("role", "") == "tool"; }));
}

bool mentions(const nlohmann::json& messages, std::string_view text)
{
    return std::ranges::any_of(messages, [&](const nlohmann::json& message) { return message.dump().find(text) != std::string::npos; });
}

struct Group {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex mutex;
    std::vector<nlohmann::json> observer_bodies;
    std::vector<nlohmann::json> orchestrator_bodies;
    std::string anchor;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<obs::test::ManualFeederClock> clock = std::make_shared<obs::test::ManualFeederClock>();

    Group()
    {
        std::filesystem::create_directories(dir.path() / "alpha");
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            const auto messages = body.is_object() ? body.value("messages", nlohmann::json::array()) : nlohmann::json::array();
            std::lock_guard lock(mutex);
            std::string reply;
            if (body.value("model", "") == kObserverModel) {
                observer_bodies.push_back(body);
                // The first observation nudges the anchor twice; every other turn just reports.
                const bool first = observer_bodies.size() <= 3 && !mentions(messages, "observed, nothing to add");
                const auto results = tool_results(messages);
                if (first && results < 2) {
                    reply = tool_call_reply("nudge-" + std::to_string(results), "Nudge",
                                            {{"target", anchor},
                                             {"kind", "approach_churn"},
                                             {"diagnosis", "it restated the plan three times"},
                                             {"nudge", "you have reported three times; act on the plan"}});
                } else {
                    reply = text_reply("observed, nothing to add");
                }
            } else {
                orchestrator_bodies.push_back(body);
                reply = text_reply("ACK " + std::to_string(orchestrator_bodies.size()) + ": planning, planning, planning");
            }
            return platform_test::Reply {.status = 200, .headers = {}, .body = reply, .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);
        journal = open_router_journal(dir.path());
    }

    factory::ProductionAssembly boot()
    {
        auto settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding(std::string(kOrchestratorModel))},
                                             {ModelRole::Observer, zerudur_router::test::openrouter_binding(std::string(kObserverModel))}});
        auto inputs = boot_inputs(dir.path(), settings, router_against(fake, settings, journal->writer),
                                  {reg::ProjectEntry {.id = project, .name = "alpha", .root = dir.path() / "alpha"}});
        inputs.observer_feeder_clock = clock;
        inputs.group_observers = true;
        return factory::assemble_production(std::move(inputs));
    }

    std::filesystem::path log_of(const std::string& handle) const
    {
        return zerudur_events::store::task_events_db_path(dir.path(), *factory::session_uuid_from_handle(handle));
    }
    std::size_t observer_calls()
    {
        std::lock_guard lock(mutex);
        return observer_bodies.size();
    }
    std::vector<nlohmann::json> observer_sent()
    {
        std::lock_guard lock(mutex);
        return observer_bodies;
    }
    std::vector<nlohmann::json> orchestrator_sent()
    {
        std::lock_guard lock(mutex);
        return orchestrator_bodies;
    }
};

std::vector<zerudur_events::reader::StoredEvent> events_of(const std::filesystem::path& path, std::string_view kind)
{
    auto reader = zerudur_events::reader::EventReader::open(path);
    if (!reader)
        return {};
    return reader->of_kind_up_to(kind, INT64_MAX, 100).value_or(std::vector<zerudur_events::reader::StoredEvent> {});
}

TEST(GroupObserverEndToEnd, TheBornObserverWatchesNudgesOnceAWindowAndIsToldOfItsResetEveryFifthObservation)
{
    Group group;
    std::optional<factory::ProductionAssembly> assembly = group.boot();
    auto& registry = assembly->factory.registry;

    auto alpha = registry->stand_up_orchestrator(group.project);
    ASSERT_TRUE(alpha.has_value()) << alpha.error().to_string();
    {
        std::lock_guard lock(group.mutex);
        group.anchor = *alpha;
    }
    // The observer is born beneath the anchor during the anchor's assembly.
    std::optional<std::string> observer;
    ASSERT_TRUE(eventually([&] {
        observer = registry->with_roster([&](const reg::Roster& roster) { return reg::group_observer_of(roster, *alpha); });
        return observer.has_value();
    }));
    EXPECT_TRUE(observer->starts_with("observer-"));
    EXPECT_EQ(registry->session_role(*observer), schema::AgentRole::Observer);

    // One observation: the feeder's 30 seconds pass, the observer's turn runs, and the feeder (after
    // a tick that finds nothing new) parks again, so the next output waits for the next advance.
    const auto observe_once = [&](std::size_t calls) {
        const auto parks = group.clock->parks();
        const auto before = group.observer_calls();
        group.clock->advance(30s);
        return eventually([&] { return group.observer_calls() >= before + calls && group.clock->parks() > parks; });
    };

    // Output, then one observation turn, which nudges the anchor twice.
    ASSERT_TRUE(eventually([&] { return group.clock->parks() > 0; }));
    ASSERT_TRUE(ask(*registry, *alpha, "report one").has_value());
    ASSERT_TRUE(observe_once(3));
    ASSERT_TRUE(eventually([&] { return events_of(group.log_of(*observer), "observer.verdict").size() == 2; }));
    const auto first_window = group.observer_sent().front().value("messages", nlohmann::json::array());
    EXPECT_TRUE(mentions(first_window, "Live trajectory window — ")) << first_window.dump();
    EXPECT_TRUE(mentions(first_window, "planning, planning, planning"));
    // The refusal of the second nudge reaches the observer as its tool result.
    const auto third = group.observer_sent()[2].value("messages", nlohmann::json::array());
    EXPECT_TRUE(mentions(third, "you already nudged")) << third.dump();

    // The anchor reads the nudge with its next input, once.
    ASSERT_TRUE(ask(*registry, *alpha, "report two").has_value());
    const std::string delivered = "[observer · approach-churn] you have reported three times; act on the plan\n\n" + std::string(obs::kNudgeDisclaimer);
    EXPECT_TRUE(std::ranges::any_of(group.orchestrator_sent().back().value("messages", nlohmann::json::array()), [&](const nlohmann::json& message) {
        return message.value("role", "") == "user" && message.value("content", nlohmann::json()) == delivered;
    }));
    EXPECT_EQ(events_of(group.log_of(*alpha), "observer.nudge.delivered").size(), 1U);

    // Four more observations, each over new output; the fifth opens with the reset notice, the
    // ones before it do not.
    for (int observation = 2; observation <= 5; ++observation) {
        SCOPED_TRACE(observation);
        if (observation > 2) {
            ASSERT_TRUE(ask(*registry, *alpha, "report " + std::to_string(observation + 1)).has_value());
        }
        ASSERT_TRUE(observe_once(1));
        const auto messages = group.observer_sent().back().value("messages", nlohmann::json::array());
        EXPECT_EQ(mentions(messages, kResetOpening), observation == 5) << messages.dump();
    }
}

} // namespace
} // namespace zerudur_runtime::e2e
