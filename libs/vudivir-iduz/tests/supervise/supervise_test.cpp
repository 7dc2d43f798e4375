// The restart policy of the supervised loops and the one-shot wrapper. The policy tests run the
// supervisor on the test thread with a scripted clock: each body "runs" by moving the clock on, and
// the back-off sleep moves it by the delay, so the minute-long scenarios take no time at all.
#include "vudivir_iduz/supervise.h"

#include "platform_test/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vudivir_iduz::supervise {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ScriptedClock {
    Clock::time_point start = Clock::time_point {} + 1000h;
    Clock::duration elapsed {};
    std::vector<std::chrono::nanoseconds> sleeps;
    bool sleep_completes = true;

    SupervisorClock clock()
    {
        return SupervisorClock {
            .now = [this] { return start + elapsed; },
            .sleep = [this](std::chrono::nanoseconds delay, std::stop_token) {
                sleeps.push_back(delay);
                if (sleep_completes)
                    elapsed += delay;
                return sleep_completes;
            },
        };
    }
};

// What one start of the body does: run for `runs` on the scripted clock, then panic or return.
struct Start {
    std::chrono::nanoseconds runs;
    bool panics;
};

TEST(SupervisorBackoff, DoublesFromOneSecondAndGivesUpAboveFive)
{
    struct Case {
        std::uint32_t streak;
        std::optional<std::chrono::seconds> expected;
    };
    const Case cases[] = {{0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, std::nullopt}, {7, std::nullopt}, {4'000'000'000u, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streak);
        EXPECT_EQ(supervisor_backoff_delay(c.streak), c.expected);
    }
}

TEST(RunSupervised, FollowsTheRestartPolicy)
{
    const auto panic_at = [](std::chrono::nanoseconds runs) { return Start {runs, true}; };
    struct Case {
        const char* name;
        std::vector<Start> starts; // a script shorter than the run repeats its last start
        std::size_t expected_starts;
        std::vector<std::chrono::nanoseconds> expected_sleeps;
        bool gives_up;
    };
    const Case cases[] = {
        {"returns at once", {{0s, false}}, 1, {}, false},
        {"panics on every start", {panic_at(0s)}, 6, {1s, 2s, 4s, 8s, 16s}, true},
        // Panics at 15, 31, 48 and 67 s: the fourth is past the window, so the streak starts again.
        {"panics after 15 s every time",
         {panic_at(15s), panic_at(15s), panic_at(15s), panic_at(15s), panic_at(15s), {0s, false}},
         6,
         {1s, 2s, 4s, 1s, 2s},
         false},
        // The window starts with the supervisor: a panic at 59 s, then one at 62 s resets it.
        {"window anchored at the start", {panic_at(59s), panic_at(2s), {0s, false}}, 3, {1s, 1s}, false},
        // A second panic exactly 60 s after the window start stays in the window...
        {"panic at exactly 60 s keeps the window", {panic_at(10s), panic_at(49s), {0s, false}}, 3, {1s, 2s}, false},
        // ...and one a nanosecond later starts a new one.
        {"panic a nanosecond later resets", {panic_at(10s), panic_at(49s + 1ns), {0s, false}}, 3, {1s, 1s}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::LogCapture logs;
        ScriptedClock scripted;
        const SupervisorClock clock = scripted.clock();
        std::size_t starts = 0;
        LoopFactory factory = [&]() -> LoopBody {
            const Start start = c.starts[std::min(starts, c.starts.size() - 1)];
            ++starts;
            return [&scripted, start](std::stop_token) {
                scripted.elapsed += start.runs;
                if (start.panics)
                    throw std::runtime_error("body failed");
            };
        };
        std::stop_source never;
        run_supervised("test_loop", factory, never.get_token(), clock);

        EXPECT_EQ(starts, c.expected_starts);
        EXPECT_EQ(scripted.sleeps, c.expected_sleeps);
        const auto lines = logs.lines();
        std::size_t restarts = 0;
        std::size_t give_ups = 0;
        std::size_t returns = 0;
        for (const auto& line : lines) {
            if (line.find("vudivir_iduz::supervise") == std::string::npos)
                continue;
            EXPECT_NE(line.find("loop_name=test_loop"), std::string::npos) << line;
            EXPECT_EQ(line.find("body failed"), std::string::npos) << "the panic's message is never logged: " << line;
            if (line.find("supervised loop PANICKED; restarting after backoff") != std::string::npos) {
                const auto expected_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.expected_sleeps.at(restarts)).count();
                const auto streak = std::bit_width(static_cast<std::uint64_t>(expected_ms / 1000));
                EXPECT_NE(line.find("streak=" + std::to_string(streak) + " "), std::string::npos) << line;
                EXPECT_NE(line.find("backoff_ms=" + std::to_string(expected_ms)), std::string::npos) << line;
                ++restarts;
            } else if (line.find("supervised loop panicked repeatedly; giving up \u2014 this subsystem is down until the app restarts") != std::string::npos) {
                EXPECT_NE(line.find("streak=6"), std::string::npos) << line;
                ++give_ups;
            } else if (line.find("supervised loop returned cleanly; not restarting (its input closed)") != std::string::npos) {
                ++returns;
            }
        }
        EXPECT_EQ(restarts, c.expected_sleeps.size());
        EXPECT_EQ(give_ups, c.gives_up ? 1u : 0u);
        EXPECT_EQ(returns, c.gives_up ? 0u : 1u);
    }
}

// A body ended by the host's stop is a cancellation: no record and no restart, whether it returned
// or threw on the way out; a stop during the back-off ends the loop as well.
TEST(RunSupervised, EndsSilentlyWhenCancelled)
{
    struct Case {
        const char* name;
        bool body_panics_on_stop;
        bool stop_during_backoff;
        std::size_t expected_starts;
        std::size_t expected_records;
    };
    const Case cases[] = {
        {"body returns on stop", false, false, 1, 0},
        {"body throws on stop", true, false, 1, 0},
        {"stop during the back-off", true, true, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::LogCapture logs;
        ScriptedClock scripted;
        scripted.sleep_completes = !c.stop_during_backoff;
        std::stop_source stop;
        std::size_t starts = 0;
        LoopFactory factory = [&]() -> LoopBody {
            ++starts;
            return [&](std::stop_token) {
                if (!c.stop_during_backoff)
                    stop.request_stop();
                if (c.body_panics_on_stop)
                    throw std::runtime_error("interrupted");
            };
        };
        run_supervised("cancelled_loop", factory, stop.get_token(), scripted.clock());
        EXPECT_EQ(starts, c.expected_starts);
        EXPECT_EQ(logs.matching({"vudivir_iduz::supervise"}).size(), c.expected_records);
    }
}

TEST(RunBackgroundTask, LogsOnlyAPanicAndNeverRestarts)
{
    struct Case {
        const char* name;
        bool panics;
        bool cancelled;
        std::size_t expected_records;
    };
    const Case cases[] = {
        {"panics", true, false, 1},
        {"returns", false, false, 0},
        {"cancelled", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::LogCapture logs;
        std::stop_source stop;
        if (c.cancelled)
            stop.request_stop();
        int runs = 0;
        run_background_task("seed_task", [&](std::stop_token) {
            ++runs;
            if (c.panics)
                throw std::logic_error("broken");
        }, stop.get_token());
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(logs.matching({"ERROR", "vudivir_iduz::supervise", "background task PANICKED and stopped", "task=seed_task"}).size(),
                  c.expected_records);
        EXPECT_EQ(logs.matching({"vudivir_iduz::supervise"}).size(), c.expected_records);
    }
}

// Real threads: each supervisor is a named task the set joins. A loop that panicked once and now
// waits on its input, and a one-shot task that waits the same way, both end when the set stops.
TEST(Supervisors, StopAllCancelsAndJoinsEveryTask)
{
    platform_test::LogCapture logs;
    std::mutex mutex;
    std::condition_variable changed;
    int loop_starts = 0;
    bool task_started = false;
    const auto wait_for_stop = [](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
    };
    {
        // The back-off completes at once: the scripted clock is touched by the supervisor thread only.
        auto scripted = std::make_shared<ScriptedClock>();
        Supervisors supervisors(scripted->clock());
        supervisors.spawn_supervised_loop("waiting_loop", [&, scripted]() -> LoopBody {
            return [&](std::stop_token stop) {
                {
                    std::lock_guard lock(mutex);
                    ++loop_starts;
                }
                changed.notify_all();
                if (loop_starts == 1)
                    throw std::runtime_error("first start fails");
                wait_for_stop(stop);
            };
        });
        supervisors.spawn_background_task("waiting_task", [&](std::stop_token stop) {
            {
                std::lock_guard lock(mutex);
                task_started = true;
            }
            changed.notify_all();
            wait_for_stop(stop);
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return loop_starts == 2 && task_started; }));
        lock.unlock();
        supervisors.stop_all();
        // A set that was stopped starts nothing more.
        supervisors.spawn_background_task("late_task", [&](std::stop_token) { ADD_FAILURE() << "started after stop_all"; });
    }
    EXPECT_EQ(loop_starts, 2);
    EXPECT_EQ(logs.matching({"supervised loop PANICKED; restarting after backoff", "loop_name=waiting_loop", "streak=1 ", "backoff_ms=1000"}).size(), 1u);
    EXPECT_TRUE(logs.matching({"returned cleanly"}).empty());
}

} // namespace
} // namespace vudivir_iduz::supervise
