// Test parts for the task observer: a feeder clock the test moves, a driver that records the windows
// it is handed, and a bounded wait.
#pragma once

#include "zerudur_runtime/task_observer/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace zerudur_runtime::task_observer::test {

template <typename Check>
bool wait_until(Check check, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return check();
}

// Time moves only when the test says so. A parked feeder wakes on its hub's signal, on its stop, or
// once the test moved the clock past its interval.
class ManualFeederClock final : public FeederClock {
public:
    void park(WakeSignal& wake, std::chrono::milliseconds interval, std::stop_token stop) const override
    {
        const auto start = m_now_ms.load();
        {
            std::lock_guard lock(m_mutex);
            m_parked.insert(&wake);
        }
        m_parks.fetch_add(1);
        static_cast<void>(wake.wait([&] { return m_now_ms.load() - start >= interval.count(); }, platform::Deadline::never(), stop));
        std::lock_guard lock(m_mutex);
        m_parked.erase(&wake);
    }
    // Pokes under the lock: a signal in the set belongs to a feeder still inside `park`.
    void advance(std::chrono::milliseconds by)
    {
        m_now_ms.fetch_add(by.count());
        std::lock_guard lock(m_mutex);
        for (WakeSignal* wake : m_parked)
            wake->poke();
    }
    [[nodiscard]] std::uint64_t parks() const { return m_parks.load(); }

private:
    mutable std::mutex m_mutex;
    mutable std::set<WakeSignal*> m_parked;
    mutable std::atomic<std::uint64_t> m_parks {0};
    std::atomic<std::int64_t> m_now_ms {0};
};

class RecordingDriver final : public ObserverDriver {
public:
    bool observation_enabled() override { return enabled.load(); }
    bool observer_ready(std::string_view) override { return ready.load(); }
    ObservationOutcome observe(std::string_view anchor, std::string window_text, std::stop_token) override
    {
        std::lock_guard lock(mutex);
        windows.emplace_back(std::string(anchor), std::move(window_text));
        return outcome;
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> seen()
    {
        std::lock_guard lock(mutex);
        return windows;
    }

    std::atomic<bool> enabled {true};
    std::atomic<bool> ready {true};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> windows;
    ObservationOutcome outcome {};
};

} // namespace zerudur_runtime::task_observer::test
