// The stale wake-directive sweep against a real registry (live and dormant sessions), a real
// conversation index, real settings files and a real router; and its hourly loop on a scripted clock.
#include "vudivir_iduz/wake_bindings/wake_binding_sweep.h"

#include "vudivir_iduz/settings_access/settings_access.h"
#include "vudivir_iduz/state/conversation_registry.h"

#include "support/live_registry.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/router/router.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

namespace vudivir_iduz::wake_bindings {
namespace {

using namespace std::chrono_literals;
using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::Settings;
using redozuv_ivadidad::WakePin;

const zerudur_events::TaskId kConversation {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-0000000000e1").value()};

WakePin pin() { return WakePin {ModelBinding {.model = "a/m", .upstream = "u"}}; }

struct Host {
    test_support::LiveRegistry registry;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<settings_access::SettingsAccess> settings;
    std::shared_ptr<zerudur_router::router::Router> router;
    std::shared_ptr<state::ConversationRegistry> conversations;

    Host()
    {
        const auto& dir = registry.dir.path();
        registry.add_live("tester-1");
        registry.add_dormant("auditor-2");
        conversations = state::ConversationRegistry::open(dir);
        conversations->create_blank_clone(kConversation, 1);

        Settings initial = Settings::defaults();
        initial.data_dir = dir;
        initial.pending_wake_bindings = {{"tester-1", pin()},
                                         {"auditor-2", pin()},
                                         {zerudur_runtime::factory::tav_session_handle(kConversation), pin()},
                                         {"gone-3", pin()}};
        EXPECT_TRUE(initial.save().has_value());
        const auto journal_path = zerudur_events::store::global_log_path(dir);
        std::filesystem::create_directories(journal_path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(journal_path, zerudur_events::store::LogScope::global());
        EXPECT_TRUE(log.has_value());
        journal.emplace(std::move(*log));
        router = std::move(zerudur_router::router::Router::create(zerudur_router::router::RouterConfig {
                                                                      .settings = std::make_shared<const Settings>(initial), .journal_writer = journal->writer})
                               .value());
        settings = std::make_shared<settings_access::SettingsAccess>(initial);
    }
    WakeSweepInputs inputs() const { return {settings, router, registry.owned.ref(), conversations}; }
    std::filesystem::path file() const { return registry.dir.path() / "settings.json"; }
    std::set<std::string> pending_on_disk() const
    {
        std::set<std::string> sessions;
        const auto loaded = Settings::load(registry.dir.path());
        EXPECT_TRUE(loaded.has_value());
        if (loaded) {
            for (const auto& [session, directive] : loaded->settings.pending_wake_bindings)
                sessions.insert(session);
        }
        return sessions;
    }
};

TEST(WakeBindingSweep, RemovesOnlyDirectivesOfSessionsThatExistNowhere)
{
    Host host;
    EXPECT_EQ(sweep_stale_wake_directives(host.inputs()), SweepOutcome::Removed);
    const std::set<std::string> kept {"tester-1", "auditor-2", zerudur_runtime::factory::tav_session_handle(kConversation)};
    EXPECT_EQ(host.pending_on_disk(), kept);
    EXPECT_EQ(host.settings->read_settings().pending_wake_bindings.size(), 3u);
    EXPECT_EQ(host.router->settings()->pending_wake_bindings.size(), 3u);

    std::filesystem::remove(host.file());
    EXPECT_EQ(sweep_stale_wake_directives(host.inputs()), SweepOutcome::NothingStale);
    EXPECT_FALSE(std::filesystem::exists(host.file())) << "a sweep that removes nothing writes no file";
}

TEST(WakeBindingSweep, DoesNothingWithoutTheRegistry)
{
    Host host;
    auto inputs = host.inputs();
    inputs.registry = {};
    EXPECT_EQ(sweep_stale_wake_directives(inputs), SweepOutcome::HostGone);
    EXPECT_EQ(host.pending_on_disk().size(), 4u) << "without the registry's list every agent's directive would look stale";
}

TEST(WakeBindingSweep, EmptyKnownSetRemovesEverything)
{
    Settings settings;
    settings.pending_wake_bindings = {{"a", pin()}, {"b", pin()}};
    EXPECT_EQ(remove_stale_wake_directives(settings, {}), 2u);
    EXPECT_TRUE(settings.pending_wake_bindings.empty());
}

// The loop sweeps right after its start and then every hour of the scripted clock.
TEST(WakeBindingSweep, TheLoopSweepsAtOnceAndThenHourly)
{
    Host host;
    std::mutex mutex;
    std::condition_variable_any advanced;
    auto now = std::chrono::steady_clock::time_point {} + 100h;
    const SweepClock clock {
        .now = [&] {
            std::lock_guard lock(mutex);
            return now;
        },
        .sleep_until = [&](std::chrono::steady_clock::time_point until, std::stop_token stop) {
            std::unique_lock lock(mutex);
            return advanced.wait(lock, stop, [&] { return now >= until; });
        },
    };
    const auto wait_for = [&](const std::function<bool()>& done) {
        // Only bounds a hang: a sweep saves the settings file, which can take seconds on a busy disk.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        return done();
    };

    std::jthread loop([&](std::stop_token stop) { run_wake_binding_sweep(host.inputs(), clock, stop); });
    ASSERT_TRUE(wait_for([&] { return host.settings->read_settings().pending_wake_bindings.size() == 3; })) << "the first sweep runs at once";

    {
        auto guard = host.settings->settings_write_lock();
        auto s = host.settings->read_settings();
        s.pending_wake_bindings.emplace("gone-4", pin());
        host.settings->replace_settings(guard, s);
    }
    {
        std::lock_guard lock(mutex);
        now += 59min;
    }
    advanced.notify_all();
    EXPECT_EQ(host.settings->read_settings().pending_wake_bindings.count("gone-4"), 1u);
    {
        std::lock_guard lock(mutex);
        now += 1min;
    }
    advanced.notify_all();
    ASSERT_TRUE(wait_for([&] { return host.settings->read_settings().pending_wake_bindings.count("gone-4") == 0; }));
    loop.request_stop();
}

} // namespace
} // namespace vudivir_iduz::wake_bindings
