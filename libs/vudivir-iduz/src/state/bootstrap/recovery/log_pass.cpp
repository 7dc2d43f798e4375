#include "state/bootstrap/recovery/log_pass.h"

#include "platform/task.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace vudivir_iduz::state::bootstrap::recovery {

namespace {

// Past eight readers the disk, not the processor, is what the pass waits on.
constexpr std::size_t kMaxLogWorkers = 8;
// Fewer logs than this per worker are not worth a thread's start.
constexpr std::size_t kLogsPerWorker = 16;

std::size_t worker_count(std::size_t count)
{
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::min({kMaxLogWorkers, cores, (count + kLogsPerWorker - 1) / kLogsPerWorker});
}

} // namespace

void for_each_log_index(std::size_t count, const std::function<void(std::size_t)>& visit)
{
    const std::size_t workers = worker_count(count);
    if (workers <= 1) {
        for (std::size_t index = 0; index < count; ++index)
            visit(index);
        return;
    }

    // Workers take the next index until none is left; each writes only its own failure slot, read
    // here after the joins.
    std::atomic<std::size_t> next {0};
    std::vector<std::exception_ptr> failures(workers);
    {
        std::vector<platform::Task> tasks;
        tasks.reserve(workers);
        for (std::size_t worker = 0; worker < workers; ++worker) {
            tasks.push_back(platform::Task::spawn("boot_log_read", [&, worker](std::stop_token) {
                try {
                    for (auto index = next.fetch_add(1); index < count; index = next.fetch_add(1))
                        visit(index);
                } catch (...) {
                    failures[worker] = std::current_exception();
                    // The others stop taking logs: the pass is failing anyway.
                    next.store(count);
                }
            }));
        }
        for (auto& task : tasks)
            (void)task.join();
    }
    for (const auto& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

} // namespace vudivir_iduz::state::bootstrap::recovery
