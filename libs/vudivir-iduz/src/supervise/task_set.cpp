#include "vudivir_iduz/supervise/task_set.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vudivir_iduz::supervise {

TaskSet::~TaskSet() { stop_all(); }

bool TaskSet::reap()
{
    std::vector<Running> ended;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        const auto done = std::stable_partition(m_tasks.begin(), m_tasks.end(), [](const Running& task) { return !task.finished->load(); });
        std::move(done, m_tasks.end(), std::back_inserter(ended));
        m_tasks.erase(done, m_tasks.end());
    }
    // Their threads are already done: the joins return at once.
    for (auto& task : ended)
        static_cast<void>(task.task.join());
    return true;
}

void TaskSet::spawn(std::string name, LoopBody body)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto task = platform::Task::spawn(name, [name, body = std::move(body), flag](std::stop_token stop) mutable {
        run_background_task(name, std::move(body), std::move(stop));
        flag->store(true);
    });
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopped) {
            m_tasks.push_back(Running {.task = std::move(task), .finished = std::move(flag)});
            return;
        }
    }
    // `stop_all` ran meanwhile: this task is stopped and joined by the thread that started it,
    // outside the lock.
    task.request_stop();
    static_cast<void>(task.join());
}

void TaskSet::stop_all()
{
    std::vector<Running> tasks;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks)
        task.task.request_stop();
    for (auto& task : tasks)
        static_cast<void>(task.task.join());
}

std::size_t TaskSet::running() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_tasks.begin(), m_tasks.end(), [](const Running& task) { return !task.finished->load(); }));
}

} // namespace vudivir_iduz::supervise
