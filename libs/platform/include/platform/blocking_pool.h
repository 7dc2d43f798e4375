// A fixed pool of named worker threads for blocking work (database transactions, log folding, git,
// file work), so the tasks that ask for it keep their own threads free.
//
// `submit` may be called from any thread and never blocks: it queues the job and hands back a one-shot
// receiver for its outcome. An exception escaping a job becomes that job's TaskPanic, delivered to its
// receiver; the worker carries on with the next job. A job submitted after shutdown is never run and
// its receiver reports Closed.
//
// `shutdown()` (also run by the destructor) stops taking jobs, lets the workers finish everything
// already queued, and joins them. It must not be called from inside a job. Jobs are not cancelled by
// shutdown: a job that can block long should take a stop token or deadline of its own.
#pragma once

#include "platform/oneshot.h"
#include "platform/task.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

class BlockingPool {
public:
    // `threads` workers named after the pool (at least one: zero is a programming error).
    BlockingPool(std::string name, std::size_t threads);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    BlockingPool(BlockingPool&&) = delete;
    BlockingPool& operator=(BlockingPool&&) = delete;
    ~BlockingPool();

    // Queues `job` under `task_name` (the name its panic would carry).
    template <typename F>
    [[nodiscard]] auto submit(std::string task_name, F job)
        -> OneshotReceiver<std::expected<std::invoke_result_t<F&>, TaskPanic>>
    {
        using Result = std::invoke_result_t<F&>;
        using Outcome = std::expected<Result, TaskPanic>;
        auto [reply, outcome] = make_oneshot<Outcome>();
        enqueue([task_name = std::move(task_name), job = std::move(job), reply = std::move(reply)]() mutable {
            // A gone asker is not an error here: the outcome just has nobody to go to.
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                    static_cast<void>(std::move(reply).send(Outcome {}));
                } else {
                    static_cast<void>(std::move(reply).send(Outcome(job())));
                }
            } catch (...) {
                // Only job() throws, so the reply sender is still unsent here.
                static_cast<void>(std::move(reply).send(Outcome(std::unexpect, TaskPanic {.task = std::move(task_name), .message = current_exception_text(), .cause = nullptr})));
            }
        });
        return std::move(outcome);
    }

    void shutdown();

private:
    struct Queue;
    static void run_worker(Queue& queue);
    void enqueue(std::move_only_function<void()> job);

    std::unique_ptr<Queue> m_queue;
    std::vector<Task> m_workers; // last: joined before the queue goes
};

} // namespace platform
