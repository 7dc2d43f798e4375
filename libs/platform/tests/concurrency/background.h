// Runs a function on its own thread and hands its result back through a one-shot channel, so a test
// can wait for it with a deadline and fail instead of hanging. The thread gets a stop token; leaving
// the scope requests stop and joins, which unblocks any wait of this layer the thread is still in.
#pragma once

#include "platform/oneshot.h"
#include "platform/sleep.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform_test {

// Long enough never to trip on a loaded CI machine; only reached when the code under test is broken.
inline constexpr std::chrono::seconds kFailAfter {30};

inline platform::Deadline failure_deadline()
{
    return platform::Deadline::after(kFailAfter);
}

template <typename R>
struct Background {
    platform::OneshotReceiver<R> result;
    std::jthread thread; // last: stopped and joined first

    // The thread's result, or nullopt if it did not finish before the failure deadline.
    std::optional<R> wait()
    {
        auto outcome = result.recv_until(failure_deadline(), {});
        if (!outcome.has_value())
            return std::nullopt;
        return std::move(*outcome);
    }
};

template <typename F>
auto run_in_background(F function) -> Background<std::invoke_result_t<F&, std::stop_token>>
{
    using R = std::invoke_result_t<F&, std::stop_token>;
    auto [reply, result] = platform::make_oneshot<R>();
    std::jthread thread([function = std::move(function), reply = std::move(reply)](std::stop_token stop) mutable {
        static_cast<void>(std::move(reply).send(function(std::move(stop))));
    });
    return Background<R> {std::move(result), std::move(thread)};
}

} // namespace platform_test
