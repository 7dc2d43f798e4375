// The prepaid-balance baseline a plan engine keeps so that each xAI plan call can be charged with the
// fall of the balance since the previous reading.
//
// One per plan engine, in memory only, absent after every start. Readings settled after a call only
// ever lower it; the usage meter's own readings may raise it (a top-up). Both updates are atomic, so
// concurrent calls never charge one drop twice. Any thread may call it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace zerudur_router::cost {

class PrepaidBaseline {
public:
    // The drop since the baseline for a balance read after a call (see PlanUsageObserver).
    [[nodiscard]] std::optional<std::uint64_t> settle(std::optional<std::uint64_t> balance_micros);
    // A usage meter reading: seats the balance when none is held, else keeps the higher of the two.
    void seat(std::optional<std::uint64_t> balance_micros);
    [[nodiscard]] std::optional<std::uint64_t> current() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::uint64_t> m_baseline {};
};

} // namespace zerudur_router::cost
