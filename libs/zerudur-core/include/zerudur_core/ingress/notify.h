// A wake-up signal between threads: one side notifies, the other waits until notified. A
// notification given while nobody waits is kept (one, not counted), so a wait that starts just after
// it returns at once instead of missing it. Any thread may use it.
#pragma once

#include "platform/sleep.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace zerudur_core::ingress {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify() = default;

    void notify();
    // Consumes the kept notification, waiting for one until the deadline or the stop. True when a
    // notification was taken.
    [[nodiscard]] bool wait_until(platform::Deadline deadline, std::stop_token stop);
    // Takes a kept notification without waiting.
    [[nodiscard]] bool try_take();
    // How many times notify() has been called; lets a waiter on something else notice a wake-up.
    [[nodiscard]] std::uint64_t generation() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_condition;
    bool m_permit = false;
    std::uint64_t m_generation = 0;
};

} // namespace zerudur_core::ingress
