// One-shot tasks started per session (a session's live tail, its memory tail) and owned until they
// end. A start first joins the tasks that already ended, so the set does not grow with sessions that
// came and went; `stop_all` stops and joins the rest, and later starts do nothing. Any thread may
// start; the lock only keeps or takes tasks, never across a join.
#pragma once

#include "vudivir_iduz/supervise.h"

#include "platform/task.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vudivir_iduz::supervise {

class TaskSet {
public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet();

    // Joins the tasks that ended; false once the set is stopped (start nothing then).
    [[nodiscard]] bool reap();
    // Runs `body` once on a task of its own (its panic logged as the background task `name`). A set
    // stopped meanwhile stops and joins it at once.
    void spawn(std::string name, LoopBody body);
    void stop_all();
    [[nodiscard]] std::size_t running() const;

private:
    struct Running {
        platform::Task task;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    mutable std::mutex m_mutex;
    bool m_stopped = false;         // guarded by m_mutex
    std::vector<Running> m_tasks {}; // guarded by m_mutex; joined outside it
};

} // namespace vudivir_iduz::supervise
