#include "router/aux_retry.h"

#include <algorithm>

namespace zerudur_router::router {

using namespace std::chrono_literals;

namespace {

// 0 to a quarter of `base`, in whole milliseconds, drawn from the clock's sub-second nanoseconds.
std::chrono::nanoseconds jitter_for(std::chrono::nanoseconds base, std::chrono::system_clock::time_point now)
{
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0)
        return 0ns;
    const auto subsecond = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % 1s).count();
    const auto quarter_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base).count() / 4;
    return std::chrono::milliseconds(subsecond % (quarter_ms + 1));
}

} // namespace

std::optional<std::chrono::nanoseconds> aux_retry_delay(const zerudur_core::model::RouterError& error, std::uint32_t attempt,
                                                        std::chrono::system_clock::time_point now)
{
    if (error.kind == zerudur_core::model::RouterErrorKind::RateLimited && error.retry_after.has_value()) {
        if (*error.retry_after > 1s)
            return std::nullopt;
        return *error.retry_after + jitter_for(*error.retry_after, now);
    }
    const auto exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 3);
    const std::chrono::nanoseconds base = std::min<std::chrono::nanoseconds>(250ms * (1u << exponent), 1s);
    return base + jitter_for(base, now);
}

std::optional<std::chrono::nanoseconds> aux_retry_delay(const zerudur_core::model::RouterError& error, std::uint32_t attempt)
{
    return aux_retry_delay(error, attempt, std::chrono::system_clock::now());
}

} // namespace zerudur_router::router
