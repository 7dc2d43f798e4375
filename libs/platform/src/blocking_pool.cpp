#include "platform/blocking_pool.h"

#include "platform/try.h"

#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>

namespace platform {

struct BlockingPool::Queue {
    std::mutex mutex;
    std::condition_variable has_job;
    std::deque<std::move_only_function<void()>> jobs;
    bool accepting = true;
};

using Job = std::move_only_function<void()>;

void BlockingPool::run_worker(Queue& queue)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queue.mutex);
            queue.has_job.wait(lock, [&] { return !queue.jobs.empty() || !queue.accepting; });
            if (queue.jobs.empty())
                return; // shut down and drained
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        job();
    }
}

BlockingPool::BlockingPool(std::string name, std::size_t threads)
    : m_queue(std::make_unique<Queue>())
{
    if (threads == 0)
        panic("a blocking pool needs at least one worker thread");
    m_workers.reserve(threads);
    for (std::size_t index = 0; index < threads; ++index) {
        // Workers ignore their stop token on purpose: shutdown drains the queue instead of dropping it.
        m_workers.push_back(Task::spawn(fmt::format("{}-{}", name, index),
                                        [queue = m_queue.get()](std::stop_token) { run_worker(*queue); }));
    }
}

BlockingPool::~BlockingPool()
{
    shutdown();
}

void BlockingPool::enqueue(Job job)
{
    {
        std::lock_guard lock(m_queue->mutex);
        if (m_queue->accepting) {
            m_queue->jobs.push_back(std::move(job));
            job = nullptr;
        }
    }
    // A refused job is destroyed here, outside the lock: its reply sender tells the asker Closed.
    if (job == nullptr)
        m_queue->has_job.notify_one();
}

void BlockingPool::shutdown()
{
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->accepting = false;
    }
    m_queue->has_job.notify_all();
    for (auto& worker : m_workers) {
        // Jobs catch their own exceptions, so a worker itself has nothing to report.
        static_cast<void>(worker.join());
    }
}

} // namespace platform
