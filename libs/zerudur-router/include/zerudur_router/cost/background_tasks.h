// The router's detached work: the cost lookups that outlive their call, the journalling of a dropped
// call, catalog warm-ups started by a caller that does not wait. Each runs on a named thread of its
// own, owned here rather than detached, so shutdown stops and joins every one of them.
//
// The owner (the router) keeps the set alive for as long as anything may spawn into it, and destroys
// it before the state those tasks use. Spawning from inside one of its own tasks is allowed. After
// shutdown began, `spawn` refuses. Any thread may call anything here.
#pragma once

#include "platform/task.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace zerudur_router {

class BackgroundTasks {
public:
    using Body = std::move_only_function<void(std::stop_token)>;

    BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;
    BackgroundTasks(BackgroundTasks&&) = delete;
    BackgroundTasks& operator=(BackgroundTasks&&) = delete;
    ~BackgroundTasks();

    // Starts `body` on a thread of its own; false (and the body dropped unrun) after shutdown began.
    // Tasks that have ended are joined here, so finished threads do not pile up.
    bool spawn(std::string name, Body body);

    // Requests stop on every task and joins them all. Must not be called from one of them.
    void shutdown();

    [[nodiscard]] std::size_t running() const;
    // Waits until no task runs; false when `timeout` passed first.
    [[nodiscard]] bool wait_idle(std::chrono::nanoseconds timeout) const;

private:
    struct Entry {
        std::optional<platform::Task> task {};
        bool finished = false;
    };

    void reap_finished();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_closed = false;
    std::size_t m_running = 0;
    std::list<Entry> m_entries;
};

} // namespace zerudur_router
