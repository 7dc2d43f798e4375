// Call-spend folding and the host's spend cache: what model, embedding and rerank calls have cost,
// in unsigned 64-bit micro-dollars, globally and per project, as the budget caps are checked against.
//
// The router journals every call in its journal log (the current task's log) as call-journal events:
// a start, then a completion, a cancellation or a failure, and for a call priced later the cost
// resolution's pending, resolved or abandoned record. `fold_call_event` turns that stream into one
// settled amount per call (a `SpendDelta`) by the rules in spend_cache.cpp; `apply_call_event` adds a
// settled amount to the totals of a `SpendState`. Both are pure and run on any thread; the usage
// analytics fold with the same rule, so the two can never disagree about what a call cost.
//
// `SpendCache` is the host state's one shared copy of the totals: the budget watcher and the budget
// panel read it; full re-scans of the log replace it (`replace_if_fresher`) and single new events
// are folded into it (`fold_if_newer`), each tagged with the log sequence it reaches, so a stale
// re-scan or an event folded twice changes nothing. One mutex guards the state and its sequence and
// is held only for the in-memory work; the refold flag sits outside it as an atomic. Nothing here
// fails, does I/O or publishes; nothing of it is persisted (a restart folds the log again).
#pragma once

#include "vudivir_iduz/state/budget_config.h"

#include "platform/uuid.h"
#include "zerudur_events/ids.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zerudur_events::schema {
struct EventPayload;
}

namespace vudivir_iduz::spend {

using zerudur_events::ProjectId;

// 40,000 micro-dollars per million plan-credit units.
inline constexpr std::uint64_t kPlanCreditUsdMicrosPerMillion = 40'000;

enum class CallStatus : std::uint8_t { InFlight, Done, Failed };

// The fold state of one call not yet settled, keyed by its call id.
struct CallSpendEntry {
    std::optional<std::uint64_t> reported_cost_usd_micros {}; // the completion's `cost_usd_micros`
    std::optional<std::uint64_t> resolved_cost_usd_micros {}; // from `call.cost.resolved`
    std::optional<std::uint64_t> plan_credits_micros {};      // an LLM completion's plan credits
    std::optional<ProjectId> project {};                      // the first start event's project
    bool pending = false;   // a `call.cost.resolution.pending` was seen
    bool abandoned = false; // a `call.cost.resolution.abandoned` was seen
    CallStatus status = CallStatus::InFlight;

    friend bool operator==(const CallSpendEntry&, const CallSpendEntry&) = default;
};

// How a settled amount was arrived at. The numbers are those the usage analytics report: never
// renumber.
enum class SpendKind : std::uint8_t {
    Exact = 0,           // a reported or resolved cost (or a failed call known to cost nothing)
    FromPlanCredits = 1, // plan credits converted at kPlanCreditUsdMicrosPerMillion
    Unpriced = 2,        // the cost will never be known; the amount is 0 and adds nothing
};

struct SpendDelta {
    SpendKind kind = SpendKind::Exact;
    std::uint64_t amount_usd_micros = 0;
    std::string call_id {};
    std::optional<ProjectId> project {};

    friend bool operator==(const SpendDelta&, const SpendDelta&) = default;
};

using ProjectSpendTotals = std::map<ProjectId, std::uint64_t>;

struct SpendState {
    std::unordered_map<std::string, CallSpendEntry> calls {}; // only calls not yet settled
    ProjectSpendTotals per_project {};
    std::uint64_t global_total_usd_micros = 0;

    friend bool operator==(const SpendState&, const SpendState&) = default;
};

// A copy of the totals, as the budget watcher and the panel read them.
struct SpendTotals {
    ProjectSpendTotals per_project {};
    std::uint64_t global_total_usd_micros = 0;

    friend bool operator==(const SpendTotals&, const SpendTotals&) = default;
};

// Applies one event to the calls of `state` and settles the call it names when its rules allow.
// Events outside the thirteen call-journal kinds yield nothing and change nothing; a settled call
// leaves the calls map. Only `state.calls` changes.
[[nodiscard]] std::optional<SpendDelta> fold_call_event(SpendState& state, const zerudur_events::schema::EventPayload& payload);

// `fold_call_event`, then adds a settled amount (other than unpriced) to the global total and the
// call's project total, both saturating at the largest 64-bit value.
void apply_call_event(SpendState& state, const zerudur_events::schema::EventPayload& payload);

// The thirteen kinds the fold reads, as stored in a log's kind column (a scan's filter).
[[nodiscard]] std::span<const std::string> call_journal_kinds();

class SpendCache {
public:
    SpendCache() = default;
    SpendCache(const SpendCache&) = delete;
    SpendCache& operator=(const SpendCache&) = delete;

    // The log sequence up to which events have been folded (0 before any).
    [[nodiscard]] std::uint64_t folded_seq() const;

    // Whether a full re-fold was asked for: set by a failed or empty re-scan, cleared by the next
    // replacement.
    [[nodiscard]] bool needs_refold() const { return m_refold.load(std::memory_order_acquire); }
    void request_refold() { m_refold.store(true, std::memory_order_release); }

    // Replaces the whole state with a re-scan's result unless the cache has already folded past
    // `snapshot_seq` (an equal sequence replaces); a replacement clears the refold flag. True when
    // it replaced.
    bool replace_if_fresher(SpendState snapshot, std::uint64_t snapshot_seq);

    // Folds one event when `event_seq` is above the folded sequence; an event at or below it was
    // folded already and changes nothing. True when it folded.
    bool fold_if_newer(std::uint64_t event_seq, const zerudur_events::schema::EventPayload& payload);

    [[nodiscard]] SpendTotals totals() const;

    // The caps the current totals have reached, as `BudgetConfig::exceeded_caps` lists them; the
    // totals are copied first and the caps evaluated with the lock released.
    [[nodiscard]] std::vector<state::CapBreach> evaluate_caps(const state::BudgetConfig& config,
                                                              const std::optional<platform::Uuid>& device_id = std::nullopt) const;

private:
    mutable std::mutex m_mutex;
    SpendState m_state;
    std::uint64_t m_folded_seq = 0;
    std::atomic<bool> m_refold {false};
};

} // namespace vudivir_iduz::spend
