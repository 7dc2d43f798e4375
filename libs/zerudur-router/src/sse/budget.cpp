#include "zerudur_router/sse/budget.h"

#include <fmt/format.h>

#include <limits>

namespace zerudur_router::sse {

namespace {
std::atomic<std::uint64_t> g_live_sse_bytes {0};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
} // namespace

std::atomic<std::uint64_t>& process_live_sse_bytes() { return g_live_sse_bytes; }

SseBudget::~SseBudget()
{
    if (m_bytes > 0)
        m_live_bytes->fetch_sub(m_bytes);
}

std::expected<void, zerudur_core::model::RouterError> SseBudget::account(std::uint64_t length)
{
    using zerudur_core::model::RouterError;
    if (length > kMaxEventDataBytes)
        return std::unexpected(RouterError::sse_safety_limit_exceeded(fmt::format("one data line exceeds {} bytes", kMaxEventDataBytes)));
    m_events = saturating_add(m_events, 1);
    if (m_events > kMaxEventsPerStream)
        return std::unexpected(RouterError::sse_safety_limit_exceeded(fmt::format("stream exceeds {} data lines", kMaxEventsPerStream)));
    const std::uint64_t new_bytes = saturating_add(m_bytes, length);
    if (new_bytes > kMaxStreamDataBytes)
        return std::unexpected(RouterError::sse_safety_limit_exceeded(fmt::format("stream exceeds {} bytes", kMaxStreamDataBytes)));
    std::uint64_t live = m_live_bytes->load();
    while (true) {
        if (live > std::numeric_limits<std::uint64_t>::max() - length || live + length > kMaxLiveDataBytes)
            return std::unexpected(
                RouterError::sse_safety_limit_exceeded(fmt::format("concurrent streams exceed {} bytes", kMaxLiveDataBytes)));
        if (m_live_bytes->compare_exchange_weak(live, live + length))
            break;
    }
    m_bytes = new_bytes;
    return {};
}

} // namespace zerudur_router::sse
