// The claim lease supervisor over real claim tables: the host's own set and a project's tables in a
// real coordinator registry, swept at instants of a scripted clock.
#include "vudivir_iduz/claim_leases/claim_supervisor.h"

#include "support/live_registry.h"

#include "platform_test/temp_dir.h"
#include "zerudur_runtime/registry/registry.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vudivir_iduz::claim_leases {
namespace {

using namespace std::chrono_literals;
namespace claims = zerudur_runtime::claims;
using zerudur_events::ProjectId;

const ProjectId kProject {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-0000000000a1").value()};

// Records every notice in the order it was asked for; each is delivered at once.
class RecordingSink final : public claims::ClaimNoticeSink {
public:
    std::future<void> notify_file_freed(std::optional<ProjectId> project, std::string recipient, std::string path) override
    {
        return record("freed " + label(project) + " " + path + " -> " + recipient);
    }
    std::future<void> notify_claim_contended(std::optional<ProjectId> project, std::string holder, std::string path,
                                             std::string waiter) override
    {
        return record("contended " + label(project) + " " + path + " held by " + holder + " wanted by " + waiter);
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_notices, {});
    }

private:
    static std::string label(const std::optional<ProjectId>& project) { return project ? "project" : "host"; }
    std::future<void> record(std::string notice)
    {
        {
            std::lock_guard lock(m_mutex);
            m_notices.push_back(std::move(notice));
        }
        std::promise<void> done;
        done.set_value();
        return done.get_future();
    }
    std::mutex m_mutex;
    std::vector<std::string> m_notices;
};

// A steady-clock instant the test moves by hand; the host's tables grant on it too.
struct ScriptedTime {
    std::mutex mutex;
    std::condition_variable_any advanced;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

    std::chrono::steady_clock::time_point read()
    {
        std::lock_guard lock(mutex);
        return now;
    }
    void advance(std::chrono::nanoseconds by)
    {
        {
            std::lock_guard lock(mutex);
            now += by;
        }
        advanced.notify_all();
    }
    supervise::LoopClock clock()
    {
        return {
            .now = [this] { return read(); },
            .sleep_until = [this](std::chrono::steady_clock::time_point until, std::stop_token stop) {
                std::unique_lock lock(mutex);
                return advanced.wait(lock, stop, [&] { return now >= until; });
            },
        };
    }
};

// A real registry whose project tables grant and sweep on the scripted time, like the host's tables.
struct Host {
    ScriptedTime time;
    platform_test::TempDir dir;
    zerudur_runtime::registry::OwnedRegistry registry = zerudur_runtime::registry::StandardCoordinatorRegistry::create(
        {std::make_shared<test_support::NoProjects>(), dir.path(), config(), {}, {}});
    std::shared_ptr<claims::ClaimTableSet> host_claims = claims::ClaimTableSet::create([this] { return time.read(); });
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<claims::ClaimTableSet> project_claims = registry->project_claim_tables(kProject);

    zerudur_runtime::registry::RegistryConfig config()
    {
        auto config = zerudur_runtime::registry::RegistryConfig::standard();
        config.claim_clock = [this] { return time.read(); };
        return config;
    }
    ClaimLeaseSources sources() { return {host_claims, registry.ref(), sink}; }
    void at(std::chrono::seconds offset) { time.advance(offset); }
};

const claims::LiveSet kEveryone {"tav-1", "tav-2", "coder-3", "coder-4"};

TEST(ClaimSupervisor, LapsedLeasesPassToTheirWaitersAndEveryFreedNoticeComesFirst)
{
    Host host;
    const auto& local = host.host_claims->default_table();
    const auto& project = host.project_claims->default_table();
    ASSERT_TRUE(local->claim({"notes.md"}, "tav-1", kEveryone).is_granted());
    ASSERT_FALSE(local->claim({"notes.md"}, "tav-2", kEveryone).is_granted());
    ASSERT_TRUE(local->claim({"alone.md"}, "tav-1", kEveryone).is_granted());
    ASSERT_TRUE(project->claim({"src/a.cpp"}, "coder-3", kEveryone).is_granted());
    ASSERT_FALSE(project->claim({"src/a.cpp"}, "coder-4", kEveryone).is_granted());
    (void)host.sink->taken();

    platform_test::LogCapture log;
    // Four minutes less a second: every lease is still fresh.
    host.at(239s);
    EXPECT_EQ(sweep_lapsed_claim_leases(host.sources(), host.time.read()), 0u);
    EXPECT_TRUE(host.sink->taken().empty());
    EXPECT_EQ(local->holder_of("notes.md"), "tav-1");

    // Four minutes: two handovers and one release.
    host.at(1s);
    const auto count = sweep_lapsed_claim_leases(host.sources(), host.time.read());
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(local->keys_of("tav-2"), std::vector<std::string> {"notes.md"});
    EXPECT_TRUE(local->keys_of("tav-1").empty());
    EXPECT_EQ(project->keys_of("coder-4"), std::vector<std::string> {"src/a.cpp"});
    EXPECT_EQ(host.sink->taken(), (std::vector<std::string> {"freed host notes.md -> tav-2", "freed project src/a.cpp -> coder-4"}));
    EXPECT_EQ(log.matching({"DEBUG", "vudivir_iduz::claim_leases", "reclaimed or transferred lapsed file-claim leases across all coordinators",
                            "count=3"})
                  .size(),
              1u);
}

TEST(ClaimSupervisor, NothingIsSweptOnceTheRegistryIsGone)
{
    Host host;
    const auto& table = host.host_claims->default_table();
    ASSERT_TRUE(table->claim({"x"}, "tav-1", kEveryone).is_granted());
    ASSERT_FALSE(table->claim({"x"}, "tav-2", kEveryone).is_granted());
    auto sources = host.sources();
    sources.registry = {};
    host.at(1h);
    EXPECT_EQ(sweep_lapsed_claim_leases(sources, host.time.read()), 0u);
    EXPECT_TRUE(host.sink->taken().empty());
    // The lease was left for the next sweep that can tell the waiter.
    EXPECT_EQ(sweep_lapsed_claim_leases(host.sources(), host.time.read()), 1u);
    EXPECT_EQ(host.sink->taken(), std::vector<std::string> {"freed host x -> tav-2"});
}

// The loop sweeps at once and then every 30 s of its clock.
TEST(ClaimSupervisor, TheLoopSweepsAtOnceAndThenEveryThirtySeconds)
{
    Host host;
    const auto& local = host.host_claims->default_table();
    ASSERT_TRUE(local->claim({"a"}, "tav-1", kEveryone).is_granted());
    ASSERT_FALSE(local->claim({"a"}, "tav-2", kEveryone).is_granted());
    const auto wait_for = [&](const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 30s; // bounds a hang only
        while (!done() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        return done();
    };

    std::jthread loop([&](std::stop_token stop) { run_claim_supervisor(host.sources(), host.time.clock(), stop); });
    // The first tick comes at once and finds the lease fresh; so do the ticks up to 210 s.
    ASSERT_TRUE(wait_for([&] { return host.registry->is_shutting_down() == false; }));
    host.time.advance(210s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(local->holder_of("a"), std::optional<std::string>("tav-1"));
    EXPECT_TRUE(host.sink->taken().empty());
    // The tick at 240 s hands it on.
    host.time.advance(30s);
    ASSERT_TRUE(wait_for([&] { return local->holder_of("a") == std::optional<std::string>("tav-2"); }));
    std::vector<std::string> notices;
    ASSERT_TRUE(wait_for([&] {
        for (auto& notice : host.sink->taken())
            notices.push_back(std::move(notice));
        return !notices.empty();
    }));
    EXPECT_EQ(notices, std::vector<std::string> {"freed host a -> tav-2"});
    loop.request_stop();
}

} // namespace
} // namespace vudivir_iduz::claim_leases
