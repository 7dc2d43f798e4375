// Retiring applied wake directives: which reports remove what, and the queue with its drain task
// against real settings files, a real settings access and a real router reporting through the
// listener it was given.
#include "vudivir_iduz/wake_bindings/wake_directive_queue.h"

#include "vudivir_iduz/settings_access/settings_access.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/router/hooks.h"
#include "zerudur_router/router/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace vudivir_iduz::wake_bindings {
namespace {

using namespace std::chrono_literals;
using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::Settings;
using redozuv_ivadidad::WakeClear;
using redozuv_ivadidad::WakePin;
using redozuv_ivadidad::WakeSet;
using zerudur_router::router::WakeBindingStatus;

ModelBinding binding(std::string model, std::optional<std::string> effort = std::nullopt)
{
    return ModelBinding {.model = std::move(model), .upstream = "u", .effort = std::move(effort)};
}

TEST(CompletedWakeDirectives, OnlyAnEqualStoredDirectiveIsRemoved)
{
    struct Case {
        const char* name;
        std::vector<CompletedWakeDirective> reports;
        std::size_t removed;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"equal in every field", {{"s1", WakePin {binding("a/m")}}}, 1, {"s2"}},
        {"another effort is a newer change", {{"s1", WakePin {binding("a/m", "high")}}}, 0, {"s1", "s2"}},
        {"another variant with the same binding", {{"s1", WakeClear {binding("a/m")}}}, 0, {"s1", "s2"}},
        {"a handle without a directive", {{"s9", WakePin {binding("a/m")}}}, 0, {"s1", "s2"}},
        {"two reports, both current", {{"s2", WakeSet {binding("b/m"), binding("c/m")}}, {"s1", WakePin {binding("a/m")}}}, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.pending_wake_bindings = {{"s1", WakePin {binding("a/m")}}, {"s2", WakeSet {binding("b/m"), binding("c/m")}}};
        EXPECT_EQ(remove_completed_wake_directives(settings, c.reports), c.removed);
        std::vector<std::string> left;
        for (const auto& [session, directive] : settings.pending_wake_bindings)
            left.push_back(session);
        EXPECT_EQ(left, c.left);
    }
}

// A data folder with settings.json, the settings access over it, and a router journaling into the
// folder's global log.
struct Host {
    platform_test::TempDir dir;
    std::optional<zerudur_events::writer::EventLog> journal;
    std::shared_ptr<settings_access::SettingsAccess> settings;
    std::shared_ptr<zerudur_router::router::Router> router;

    explicit Host(bool write_file = true)
    {
        Settings initial = Settings::defaults();
        initial.data_dir = dir.path();
        initial.pending_wake_bindings = {{"tester-1", WakePin {binding("a/m")}}, {"tester-2", WakePin {binding("b/m")}}};
        if (write_file) {
            EXPECT_TRUE(initial.save().has_value());
        }
        const auto journal_path = zerudur_events::store::global_log_path(dir.path());
        std::filesystem::create_directories(journal_path.parent_path());
        auto log = zerudur_events::writer::EventLog::open(journal_path, zerudur_events::store::LogScope::global());
        EXPECT_TRUE(log.has_value());
        journal.emplace(std::move(*log));
        auto created = zerudur_router::router::Router::create(
            zerudur_router::router::RouterConfig {.settings = std::make_shared<const Settings>(initial), .journal_writer = journal->writer});
        EXPECT_TRUE(created.has_value());
        router = std::move(*created);
        settings = std::make_shared<settings_access::SettingsAccess>(initial);
    }
    std::vector<std::string> pending_on_disk() const
    {
        std::vector<std::string> sessions;
        const auto loaded = Settings::load(dir.path());
        EXPECT_TRUE(loaded.has_value());
        if (!loaded)
            return sessions;
        for (const auto& [session, directive] : loaded->settings.pending_wake_bindings)
            sessions.push_back(session);
        return sessions;
    }
};

bool wait_until(const std::function<bool()>& done)
{
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WakeDirectiveQueue, AnAppliedDirectiveLeavesTheFileTheSettingsAndTheRoutersSnapshot)
{
    Host host;
    const auto queue = std::make_shared<WakeDirectiveQueue>(host.settings, host.router);
    install_wake_listener(*host.router, queue);
    install_wake_listener(*host.router, std::make_shared<WakeDirectiveQueue>(host.settings, host.router)); // dropped: the first stays

    EXPECT_EQ(host.router->record_wake_binding("tester-1", WakePin {binding("a/m")}), WakeBindingStatus::Recorded);
    queue->join_drain();

    EXPECT_EQ(host.pending_on_disk(), (std::vector<std::string> {"tester-2"}));
    EXPECT_EQ(host.settings->read_settings().pending_wake_bindings.count("tester-1"), 0u);
    EXPECT_EQ(host.router->settings()->pending_wake_bindings.count("tester-1"), 0u);
    EXPECT_FALSE(queue->drain_scheduled());
}

TEST(WakeDirectiveQueue, AReportThatRemovesNothingWritesNoFile)
{
    Host host(false);
    const auto queue = std::make_shared<WakeDirectiveQueue>(host.settings, host.router);
    install_wake_listener(*host.router, queue);
    EXPECT_EQ(host.router->record_wake_binding("nobody-1", WakePin {binding("a/m")}), WakeBindingStatus::Recorded);
    EXPECT_EQ(host.router->record_wake_binding("tester-1", WakePin {binding("z/z")}), WakeBindingStatus::Recorded);
    queue->join_drain();
    EXPECT_FALSE(std::filesystem::exists(host.dir.path() / "settings.json"));
    EXPECT_EQ(host.settings->read_settings().pending_wake_bindings.size(), 2u);
}

// While a settings writer holds the write lock, the drain waits with the first report in hand;
// reports arriving meanwhile wait in the queue for the same drain, which takes them in its next pass.
TEST(WakeDirectiveQueue, ABurstIsTakenByTheDrainThatIsRunning)
{
    Host host;
    const auto queue = std::make_shared<WakeDirectiveQueue>(host.settings, host.router);
    {
        auto held = host.settings->settings_write_lock();
        queue->queue_completed_wake_directive("tester-1", WakePin {binding("a/m")});
        ASSERT_TRUE(wait_until([&] { return queue->queued() == 0; })) << "the drain took the first report";
        queue->queue_completed_wake_directive("tester-2", WakePin {binding("b/m")});
        queue->queue_completed_wake_directive("tester-2", WakePin {binding("b/m")});
        EXPECT_EQ(queue->queued(), 2u);
        EXPECT_TRUE(queue->drain_scheduled());
    }
    ASSERT_TRUE(wait_until([&] { return !queue->drain_scheduled(); }));
    EXPECT_EQ(queue->queued(), 0u);
    EXPECT_TRUE(host.pending_on_disk().empty());

    // With the queue empty and the drain over, a later report starts a new drain.
    host.settings->replace_settings(host.settings->settings_write_lock(), [&] {
        auto s = host.settings->read_settings();
        s.pending_wake_bindings = {{"tester-3", WakePin {binding("c/m")}}};
        return s;
    }());
    queue->queue_completed_wake_directive("tester-3", WakePin {binding("c/m")});
    queue->join_drain();
    EXPECT_TRUE(host.settings->read_settings().pending_wake_bindings.empty());
}

TEST(WakeDirectiveQueue, ADrainEndsQuietlyWhenTheHostIsGone)
{
    const auto queue = std::make_shared<WakeDirectiveQueue>(std::weak_ptr<settings_access::SettingsAccess> {},
                                                            std::weak_ptr<zerudur_router::router::Router> {});
    queue->queue_completed_wake_directive("tester-1", WakePin {binding("a/m")});
    queue->join_drain();
    EXPECT_FALSE(queue->drain_scheduled());
    queue->queue_completed_wake_directive("tester-1", WakePin {binding("a/m")});
    queue->join_drain();
    EXPECT_FALSE(queue->drain_scheduled());
    EXPECT_EQ(queue->queued(), 0u);
}

TEST(WakeDirectiveQueue, TheRoutersListenerRefusesOnceTheQueueIsGone)
{
    Host host;
    {
        const auto queue = std::make_shared<WakeDirectiveQueue>(host.settings, host.router);
        install_wake_listener(*host.router, queue);
    }
    EXPECT_EQ(host.router->record_wake_binding("tester-1", WakePin {binding("a/m")}), WakeBindingStatus::Refused);
    EXPECT_EQ(host.pending_on_disk(), (std::vector<std::string> {"tester-1", "tester-2"}));
}

} // namespace
} // namespace vudivir_iduz::wake_bindings
