#include "zerudur_router/cost/background_tasks.h"

#include <vector>

namespace zerudur_router {

BackgroundTasks::BackgroundTasks() = default;

BackgroundTasks::~BackgroundTasks()
{
    shutdown();
}

bool BackgroundTasks::spawn(std::string name, Body body)
{
    reap_finished();
    std::unique_lock lock(m_mutex);
    if (m_closed)
        return false;
    m_entries.emplace_back();
    Entry& entry = m_entries.back();
    ++m_running;
    // The task marks itself finished under the lock as its very last act; the entry stays in the list
    // until a later spawn or the shutdown joins it.
    entry.task.emplace(platform::Task::spawn(std::move(name), [this, &entry, body = std::move(body)](std::stop_token stop) mutable {
        struct MarkFinished {
            BackgroundTasks& tasks;
            Entry& entry;
            ~MarkFinished()
            {
                {
                    std::lock_guard finish_lock(tasks.m_mutex);
                    entry.finished = true;
                    --tasks.m_running;
                }
                tasks.m_changed.notify_all();
            }
        } mark {*this, entry};
        body(std::move(stop));
    }));
    return true;
}

void BackgroundTasks::reap_finished()
{
    std::list<Entry> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            auto next = std::next(it);
            // An entry whose task has not been stored yet is still being spawned.
            if (it->finished && it->task)
                finished.splice(finished.end(), m_entries, it);
            it = next;
        }
    }
    // Joining happens outside the lock: each of these threads is at most returning.
    for (Entry& entry : finished)
        static_cast<void>(entry.task->join());
}

void BackgroundTasks::shutdown()
{
    std::list<Entry> all;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        all.splice(all.end(), m_entries);
    }
    for (Entry& entry : all)
        if (entry.task)
            entry.task->request_stop();
    for (Entry& entry : all)
        if (entry.task)
            static_cast<void>(entry.task->join());
}

std::size_t BackgroundTasks::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

bool BackgroundTasks::wait_idle(std::chrono::nanoseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_running == 0; });
}

} // namespace zerudur_router
