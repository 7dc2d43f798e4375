// Runs one blocking lookup of a tool on the session's blocking pool and waits for it, stop-aware.
//
// Private to the collaboration tools. The job owns copies of what it reads, so a call that gives up
// on a cancelled wait leaves the job to finish on the pool and drop its result there.
#pragma once

#include "platform/blocking_pool.h"
#include "platform/cancellation.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vaziror_ururu::collab::detail {

struct BlockingCancelled {};
struct BlockingFailed {
    std::string message; // the task failure's own text
};

template <typename F>
using BlockingOutcome = std::variant<std::invoke_result_t<F&>, BlockingCancelled, BlockingFailed>;

template <typename F>
BlockingOutcome<F> run_blocking(platform::BlockingPool* pool, std::string task_name, F job, const platform::CancellationToken& cancel)
{
    if (pool == nullptr)
        return BlockingOutcome<F>(std::in_place_index<0>, job());
    auto receiver = pool->submit(std::move(task_name), std::move(job));
    auto outcome = receiver.recv(cancel.stop_token());
    if (!outcome) {
        if (cancel.is_cancelled())
            return BlockingCancelled {};
        return BlockingFailed {"the blocking pool dropped the task"};
    }
    if (!outcome->has_value())
        return BlockingFailed {outcome->error().to_string()};
    if (cancel.is_cancelled())
        return BlockingCancelled {};
    return BlockingOutcome<F>(std::in_place_index<0>, std::move(**outcome));
}

} // namespace vaziror_ururu::collab::detail
