// The oversight cadences through the production assembly, over a real git project, the process's
// snapshot engine and the fake OpenRouter over TLS, on a clock the test moves: churn past the
// Orchestrator's thresholds stands one inspector and one tester beneath it, each handed its scheduled
// directive as mail on its own log and woken by it; churn past the threshold again reaches the same
// inspector.
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/oversight/cadence.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_snapshot/engine.h"

#include "conversation_checks.h"
#include "production_boot.h"
#include "streamed_replies.h"

#include "platform_test/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>

namespace zerudur_runtime::e2e {
namespace {

namespace schema = zerudur_events::schema;
namespace reg = zerudur_runtime::registry;
using redozuv_ivadidad::ModelRole;
using namespace std::chrono_literals;

// Time moves only when the test says so; every sleeper wakes to look at it.
class ManualOversightClock final : public oversight::OversightClock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    bool sleep(std::chrono::seconds interval, const platform::CancellationToken& cancel) const override
    {
        std::unique_lock lock(m_mutex);
        const auto until = m_now + interval;
        const auto mark = m_sleepers.insert(until);
        m_changed.notify_all();
        const bool elapsed = m_changed.wait(lock, cancel.stop_token(), [&] { return m_now >= until; });
        m_sleepers.erase(mark);
        return elapsed && !cancel.is_cancelled();
    }
    void advance(std::chrono::seconds by)
    {
        std::lock_guard lock(m_mutex);
        m_now += by;
        m_changed.notify_all();
    }
    // Waits until `count` cadences sleep towards a time still ahead: each has finished its poll.
    bool wait_for_sleepers(std::size_t count) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] {
            return static_cast<std::size_t>(std::ranges::count_if(m_sleepers, [&](const auto& until) { return until > m_now; })) >= count;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    mutable std::multiset<std::chrono::steady_clock::time_point> m_sleepers;
    std::chrono::steady_clock::time_point m_now {};
};

void write_lines(const std::filesystem::path& file, int count, std::string_view word)
{
    std::ofstream out(file, std::ios::binary);
    for (int line = 0; line < count; ++line)
        out << word << ' ' << line << '\n';
}

std::vector<std::string> directives_on(const std::filesystem::path& log)
{
    auto reader = zerudur_events::reader::EventReader::open(log);
    if (!reader)
        return {};
    std::vector<std::string> bodies;
    for (const auto& event : reader->of_kind_up_to("bus.agent_message", INT64_MAX, 100).value_or(std::vector<zerudur_events::reader::StoredEvent> {}))
        bodies.push_back(std::get<schema::AgentMessage>(event.payload.value).message.body);
    std::reverse(bodies.begin(), bodies.end());
    return bodies;
}

struct Project {
    platform_test::TempDir dir;
    zerudur_events::ProjectId project {zerudur_events::new_v7_uuid()};
    std::filesystem::path root = dir.path() / "demo";
    zerudur_router::test::FakeOpenRouter fake;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<ManualOversightClock> clock = std::make_shared<ManualOversightClock>();
    std::mutex mutex;
    std::vector<std::string> models;

    Project()
    {
        std::filesystem::create_directories(root);
        git(root, {"init", "-q"});
        std::ofstream(root / "readme.md", std::ios::binary) << "# demo\n";
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            std::lock_guard lock(mutex);
            models.push_back(body.is_object() ? body.value("model", "") : "");
            return platform_test::Reply {.status = 200, .headers = {}, .body = text_reply("nothing new"), .content_type = "text/event-stream"};
        });
        answer_generation_lookups(fake);
        journal = open_router_journal(dir.path());
    }

    factory::ProductionAssembly boot()
    {
        auto settings = accept_all_settings({{ModelRole::Orchestrator, zerudur_router::test::openrouter_binding("vendor/orchestrator")},
                                             {ModelRole::Inspector, zerudur_router::test::openrouter_binding("vendor/inspector")},
                                             {ModelRole::Tester, zerudur_router::test::openrouter_binding("vendor/tester")}});
        auto inputs = boot_inputs(dir.path(), settings, router_against(fake, settings, journal->writer),
                                  {reg::ProjectEntry {.id = project, .name = "demo", .root = root}});
        inputs.snapshot_engine = std::make_shared<zerudur_snapshot::SnapshotEngine>(dir.path());
        inputs.oversight = std::make_shared<const oversight::StandardOversightLoop>(clock);
        return factory::assemble_production(std::move(inputs));
    }

    std::filesystem::path log_of(const std::string& handle) const
    {
        return zerudur_events::store::task_events_db_path(dir.path(), *factory::session_uuid_from_handle(handle));
    }
    std::size_t calls_of(std::string_view model)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(models, model));
    }
};

TEST(OversightCadenceEndToEnd, ChurnPastTheThresholdHandsTheCadenceSessionsTheirDirectives)
{
    Project p;
    std::optional<factory::ProductionAssembly> assembly = p.boot();
    auto& registry = assembly->factory.registry;
    auto orchestrator = registry->stand_up_orchestrator(p.project);
    ASSERT_TRUE(orchestrator.has_value()) << orchestrator.error().to_string();
    // Both cadences have taken their baseline and sleep until the first poll.
    ASSERT_TRUE(p.clock->wait_for_sleepers(2));

    // Below the inspection threshold (3000 lines) but at the check run's (1000): only the tester comes.
    write_lines(p.root / "first.txt", 1500, "alpha");
    p.clock->advance(60s);
    std::optional<std::string> tester;
    ASSERT_TRUE(eventually([&] { return (tester = registry->cadence_child(*orchestrator, reg::CadenceRole::Tester)).has_value(); }));
    ASSERT_TRUE(eventually([&] { return directives_on(p.log_of(*tester)).size() == 1; }));
    EXPECT_EQ(directives_on(p.log_of(*tester)).front(), oversight::kCheckRunDirective);
    ASSERT_TRUE(eventually([&] { return p.calls_of("vendor/tester") == 1; })) << "the directive wakes the tester";
    EXPECT_FALSE(registry->cadence_child(*orchestrator, reg::CadenceRole::Inspector).has_value());

    // Past the inspection threshold: one inspector, its directive, its turn.
    ASSERT_TRUE(p.clock->wait_for_sleepers(2));
    write_lines(p.root / "second.txt", 3200, "beta");
    p.clock->advance(60s);
    std::optional<std::string> inspector;
    ASSERT_TRUE(eventually([&] { return (inspector = registry->cadence_child(*orchestrator, reg::CadenceRole::Inspector)).has_value(); }));
    ASSERT_TRUE(eventually([&] { return directives_on(p.log_of(*inspector)).size() == 1; }));
    EXPECT_EQ(directives_on(p.log_of(*inspector)).front(), oversight::kInspectionDirective);
    ASSERT_TRUE(eventually([&] { return p.calls_of("vendor/inspector") == 1; }));

    // The next fire past the threshold reuses the standing inspector: a second directive, no second
    // inspector.
    ASSERT_TRUE(p.clock->wait_for_sleepers(2));
    write_lines(p.root / "third.txt", 3200, "gamma");
    p.clock->advance(60s);
    ASSERT_TRUE(eventually([&] { return directives_on(p.log_of(*inspector)).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return p.calls_of("vendor/inspector") == 2; }));
    EXPECT_EQ(registry->cadence_child(*orchestrator, reg::CadenceRole::Inspector), inspector);
}

} // namespace
} // namespace zerudur_runtime::e2e
