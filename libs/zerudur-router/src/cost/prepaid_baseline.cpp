#include "cost/prepaid_baseline.h"

#include <algorithm>

namespace zerudur_router::cost {

std::optional<std::uint64_t> PrepaidBaseline::settle(std::optional<std::uint64_t> balance_micros)
{
    if (!balance_micros)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (!m_baseline) {
        m_baseline = balance_micros;
        return std::nullopt;
    }
    const std::uint64_t baseline = *m_baseline;
    const std::uint64_t balance = *balance_micros;
    // A reading above the baseline (a top-up, or a reading older than the baseline) is charged
    // nothing and does not raise it: only the usage meter raises it.
    m_baseline = std::min(baseline, balance);
    return baseline >= balance ? baseline - balance : 0;
}

void PrepaidBaseline::seat(std::optional<std::uint64_t> balance_micros)
{
    if (!balance_micros)
        return;
    std::lock_guard lock(m_mutex);
    m_baseline = m_baseline ? std::max(*m_baseline, *balance_micros) : *balance_micros;
}

std::optional<std::uint64_t> PrepaidBaseline::current() const
{
    std::lock_guard lock(m_mutex);
    return m_baseline;
}

} // namespace zerudur_router::cost
