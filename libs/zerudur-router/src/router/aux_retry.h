// The re-attempt schedule of the router's auxiliary (non-streaming) calls: at most three
// re-attempts after transient failures, 250 ms, 500 ms and 1 s apart plus a little jitter, or the
// provider's own Retry-After when it asks for at most a second.
#pragma once

#include "zerudur_core/model/router_error.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace zerudur_router::router {

inline constexpr std::uint32_t kMaxAuxReattempts = 3;

// The delay before re-attempt `attempt` (1 to 3), or nothing (give up): a RateLimited error whose
// retry-after is longer than one second is not re-attempted. `now` supplies the jitter's clock.
[[nodiscard]] std::optional<std::chrono::nanoseconds> aux_retry_delay(const zerudur_core::model::RouterError& error, std::uint32_t attempt,
                                                                      std::chrono::system_clock::time_point now);
[[nodiscard]] std::optional<std::chrono::nanoseconds> aux_retry_delay(const zerudur_core::model::RouterError& error, std::uint32_t attempt);

} // namespace zerudur_router::router
