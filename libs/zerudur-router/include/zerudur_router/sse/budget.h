// The SSE safety limits: they bound the memory a hostile or broken upstream can make one stream, or
// all live streams together, consume. Every decoder charges each data event before parsing it.
//
// One budget belongs to one decoder (one thread). The process-wide live-bytes counter is shared by
// every stream: raised with compare-and-swap, lowered when a budget is destroyed, so the shared limit
// only counts streams that are still alive.
#pragma once

#include "zerudur_core/model/router_error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>

namespace zerudur_router::sse {

inline constexpr std::uint64_t kMaxEventDataBytes = 262144;
inline constexpr std::uint64_t kMaxEventsPerStream = 1000000;
inline constexpr std::uint64_t kMaxStreamDataBytes = 16777216;
inline constexpr std::uint64_t kMaxLiveDataBytes = 4294967296;

// The counter every live stream of the process charges.
[[nodiscard]] std::atomic<std::uint64_t>& process_live_sse_bytes();

class SseBudget {
public:
    explicit SseBudget(std::atomic<std::uint64_t>& live_bytes = process_live_sse_bytes())
        : m_live_bytes(&live_bytes)
    {
    }
    SseBudget(const SseBudget&) = delete;
    SseBudget& operator=(const SseBudget&) = delete;
    // Returns this stream's bytes to the shared counter.
    ~SseBudget();

    // Charges one data event of `length` bytes, or names the limit it would pass.
    [[nodiscard]] std::expected<void, zerudur_core::model::RouterError> account(std::uint64_t length);

    [[nodiscard]] std::uint64_t events() const { return m_events; }
    [[nodiscard]] std::uint64_t bytes() const { return m_bytes; }

private:
    std::uint64_t m_events = 0;
    std::uint64_t m_bytes = 0;
    std::atomic<std::uint64_t>* m_live_bytes;
};

} // namespace zerudur_router::sse
